/*
 * Checks the text functions behind the instance table: what a row's cells show, how long ago an
 * instance was used, which message explains an empty table, and the commands and ssh config entry
 * built for an instance. Small builders make instances with just the fields a case needs, and
 * table-driven tests compare the returned strings, with no widget or event loop involved.
 * Reachability is not set directly; it follows from the SSM status and state that the builders
 * fill in. The quoting cases are exact because a shell and ssh both read the result.
 */
#include "ui/instance_cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace velmora::ui
{
namespace
{

using aws::FilterMode;
using aws::Instance;
using aws::InstanceSource;
using namespace std::chrono_literals;

Instance instance(std::string id, std::optional<std::string> state = std::nullopt,
                  InstanceSource source = InstanceSource::DISCOVERED, std::optional<std::string> label = std::nullopt)
{
    Instance made;
    made.instance_id = std::move(id);
    made.state = std::move(state);
    made.source = source;
    made.label = std::move(label);
    return made;
}

// The SSM status `Online` is what makes this instance reachable, not its running state. `instance`
// leaves that status unset, so what it builds counts as offline or unknown.
Instance online(std::string id, std::string name)
{
    Instance made = instance(std::move(id), "running");
    made.name = std::move(name);
    made.ssm_status = "Online";
    return made;
}

InstanceRowState row_state(bool favorite, bool launching, QString last_used = {})
{
    return {.favorite = favorite, .launching = launching, .last_used = std::move(last_used)};
}

TEST(InstanceCells, EachCellSaysWhatTheRowIsByReachabilityFavouriteAndLaunch)
{
    struct Case
    {
        Instance instance;
        InstanceRowState state;
        QString star, star_tooltip, star_accessible, name, name_tooltip, pill_accessible, shell_label, shell_tooltip,
            shell_accessible, tunnel_accessible;
        bool shell_enabled;
    };
    // The rows cover online, offline (stopped, no SSM status) and unknown (neither state nor
    // status). The second has no name or label, so its ID stands in, and its launch gives
    // `Opening…` and a disabled button while the tooltip still speaks of reachability. The third
    // shows its label with a flag, but the accessible texts use the plain `bastion`.
    const std::vector<Case> cases = {
        {online("i-0aaa", "web-1"), row_state(true, false, "5m ago"), "★", "Remove from favorites", "Favorite", "web-1",
         "", "Reachability: Online", "Shell", "Open an interactive shell in Terminal", "Open a shell on web-1",
         "New tunnel via web-1", true},
        {instance("i-0bbb", "stopped"), row_state(false, true), "☆", "Add to favorites", "Not a favorite", "i-0bbb", "",
         "Reachability: Offline", "Opening…",
         "This instance is not reporting to SSM, so the session will probably fail — but inventory can be "
         "stale, so it is worth a try.",
         "Open a shell on i-0bbb", "New tunnel via i-0bbb", false},
        {instance("i-0ccc", std::nullopt, InstanceSource::MANUAL, "bastion"), row_state(false, false), "☆",
         "Add to favorites", "Not a favorite", "⚑ bastion", "Added by hand — not returned by discovery",
         "Reachability: Unknown", "Shell",
         "Discovery could not confirm this instance is reachable. The session may still work.",
         "Open a shell on bastion", "New tunnel via bastion", true},
    };
    for (const auto& c : cases)
    {
        const InstanceCells cells = instance_cells(c.instance, c.state);
        const auto id = QString::fromStdString(c.instance.instance_id);
        SCOPED_TRACE(c.instance.instance_id);
        EXPECT_EQ(cells.instance_id, id);
        EXPECT_EQ(cells.star, c.star) << c.instance.instance_id;
        EXPECT_EQ(cells.star_tooltip, c.star_tooltip) << c.instance.instance_id;
        EXPECT_EQ(cells.star_accessible, c.star_accessible) << c.instance.instance_id;
        EXPECT_EQ(cells.name, c.name) << c.instance.instance_id;
        EXPECT_EQ(cells.name_second_line, (Segments{{id, true}})) << "the ID, in monospace";
        EXPECT_EQ(cells.name_tooltip, c.name_tooltip) << c.instance.instance_id;
        EXPECT_EQ(cells.pill_accessible, c.pill_accessible) << c.instance.instance_id;
        EXPECT_EQ(cells.last_used, c.state.last_used);
        EXPECT_EQ(cells.shell_label, c.shell_label) << c.instance.instance_id;
        EXPECT_EQ(cells.shell_enabled, c.shell_enabled) << c.instance.instance_id;
        EXPECT_EQ(cells.shell_tooltip, c.shell_tooltip) << c.instance.instance_id;
        EXPECT_EQ(cells.shell_accessible, c.shell_accessible) << c.instance.instance_id;
        EXPECT_EQ(cells.tunnel_label, "Tunnel");
        EXPECT_EQ(cells.tunnel_tooltip, "Open the tunnel dialog pre-filled with this instance");
        EXPECT_EQ(cells.tunnel_accessible, c.tunnel_accessible) << c.instance.instance_id;
    }
}

// The first entry for an ID decides: i-1 was used at 11:55 and `now` is 12:00, which gives 5m, and
// its April entry is ignored. i-2 is exactly three days back. An unreadable time keeps the ID in
// the map with empty text, while an ID without history has no entry.
TEST(LastUsedTexts, WordsEachInstancesNewestAccessAndSkipsATimeThatDoesNotParse)
{
    const auto now = *core::parse_iso_timestamp("2024-05-01T12:00:00+00:00");
    const std::vector<core::RecentAccess> history = {
        {"i-1", core::AccessKind::SHELL, "2024-05-01T11:55:00+00:00", std::nullopt},
        {"i-2", core::AccessKind::TUNNEL, "2024-04-28T12:00:00+00:00", std::nullopt},
        {"i-1", core::AccessKind::TUNNEL, "2024-04-01T12:00:00+00:00", std::nullopt},
        {"i-3", core::AccessKind::SHELL, "yesterday", std::nullopt},
    };
    const auto texts = last_used_texts(history, now);
    EXPECT_EQ(texts.at("i-1"), "5m ago") << "the first entry is the newest";
    EXPECT_EQ(texts.at("i-2"), "3d ago");
    EXPECT_EQ(texts.at("i-3"), "");
    EXPECT_FALSE(texts.contains("i-4"));
}

TEST(InstanceEmptyMessage, PicksTheFirstReasonThatHolds)
{
    const QString no_instances =
        "No instances found for this profile.\n\nIf you expect to see some, this identity may not have "
        "ssm:DescribeInstanceInformation or ec2:DescribeInstances.\n\nUse “+ Add by ID” above to reach an "
        "instance ID you already know — that works even when discovery is denied.";
    const QString no_match = "No instances match this filter.";
    // i-1 is online and i-2 is not known to be, so a segment can be given rows that match it or
    // none. The cases hold spans into these vectors, which therefore have to outlive the table.
    const std::vector<Instance> rows = {online("i-1", "web"), instance("i-2")};
    const std::vector<Instance> offline_rows = {instance("i-2", "stopped")};
    const std::vector<std::string> favourite_i1 = {"i-1"};
    const std::vector<std::string> favourite_elsewhere = {"i-9"};
    const std::vector<std::string> recent_i2 = {"i-2"};
    struct Case
    {
        std::span<const Instance> instances;
        FilterMode mode;
        std::span<const std::string> favorites;
        std::span<const std::string> recent;
        QString expected;
    };
    // With no instances at all the segment makes no difference. Otherwise a segment is blamed only
    // if none of the rows belong to it: the favourite i-9 is not among them, so FAVORITES explains
    // itself, whereas i-1 is, so the filter text is to blame. RECENT and ONLINE follow the same
    // rule, and ALL has no reason of its own.
    const std::vector<Case> cases = {
        {{}, FilterMode::ALL, {}, {}, no_instances},
        {{}, FilterMode::FAVORITES, {}, {}, no_instances},
        {{}, FilterMode::RECENT, {}, {}, no_instances},
        {{}, FilterMode::ONLINE, {}, {}, no_instances},
        {rows, FilterMode::FAVORITES, favourite_elsewhere, {}, "No favorites for this profile yet — click ☆ on a row."},
        // A favourite among the rows, hidden by the filter text: the filter is what to blame.
        {rows, FilterMode::FAVORITES, favourite_i1, {}, no_match},
        {rows, FilterMode::RECENT, {}, favourite_elsewhere, "Nothing launched recently in this profile."},
        {rows, FilterMode::RECENT, {}, recent_i2, no_match},
        {offline_rows, FilterMode::ONLINE, {}, {}, "No instance in this profile is reporting to SSM right now."},
        {rows, FilterMode::ONLINE, {}, {}, no_match},
        {rows, FilterMode::ALL, {}, {}, no_match},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        EXPECT_EQ(instance_empty_message(c.instances, c.mode, c.favorites, c.recent), c.expected) << "case " << i;
    }
}

TEST(InstanceEmptyState, NothingListedSaysTheOneThingKnownToBeTrue)
{
    struct Case
    {
        EmptyCause cause;
        QString starts;
        bool mentions_permissions;
    };
    // The list and segment stay the same and only the cause varies. The first three causes share
    // an opening, so the second check tells them apart: the permission hint belongs to UNKNOWN and
    // NO_ACCESS, not to NOTHING_FOUND.
    const std::vector<Case> cases = {
        {EmptyCause::UNKNOWN, "No instances found for this profile.", true},
        {EmptyCause::NO_ACCESS, "No instances found for this profile.", true},
        {EmptyCause::NOTHING_FOUND, "No instances found for this profile.", false},
        {EmptyCause::NOT_SIGNED_IN, "Instances are listed once this profile is signed in", false},
        {EmptyCause::UNREACHABLE, "Velmora could not reach AWS", false},
        {EmptyCause::LOAD_FAILED, "The instances could not be listed", false},
    };
    for (const Case& c : cases)
    {
        const QString text = instance_empty_message({}, FilterMode::ALL, {}, {}, c.cause);
        EXPECT_TRUE(text.startsWith(c.starts)) << text.toStdString();
        EXPECT_EQ(text.contains("ssm:DescribeInstanceInformation"), c.mentions_permissions) << text.toStdString();
    }
    const std::vector<Instance> rows = {instance("i-2")};
    EXPECT_EQ(instance_empty_message(rows, FilterMode::ALL, {}, {}, EmptyCause::NOT_SIGNED_IN),
              "No instances match this filter.")
        << "the cause speaks only for an empty list";
}

TEST(ClipboardCommands, QuoteEveryWordForAPosixShell)
{
    const Instance instance = online("i-0abc", "web");
    // The profile and region options are left out when unset. In the next case `dev admin` needs
    // quotes because of its space, while `eu-west-1` has nothing special to a shell and stays
    // bare.
    EXPECT_EQ(start_session_command(instance, std::nullopt, std::nullopt), "aws ssm start-session --target i-0abc");
    EXPECT_EQ(start_session_command(instance, "dev admin", "eu-west-1"),
              "aws ssm start-session --target i-0abc --profile 'dev admin' --region eu-west-1");
    // The whole ProxyCommand option is one shell word, and ssh fills in %h and %p with host and
    // port. With a profile the quoting is nested: each quote around 'dev admin' becomes '"'"' in
    // the outer word, which ends the quoted part, adds a double-quoted single quote and starts
    // quoting again.
    EXPECT_EQ(ssh_command(instance, std::nullopt, std::nullopt),
              "ssh -o 'ProxyCommand=aws ssm start-session --target %h --document-name AWS-StartSSHSession "
              "--parameters portNumber=%p' i-0abc");
    // The profile is quoted inside the proxy command, and those quotes again inside the option.
    EXPECT_EQ(ssh_command(instance, "dev admin", "eu-west-1"),
              "ssh -o 'ProxyCommand=aws ssm start-session --target %h --profile '\"'\"'dev admin'\"'\"' --region "
              "eu-west-1 --document-name AWS-StartSSHSession --parameters portNumber=%p' i-0abc");
}

TEST(SshConfigEntry, IsAHostBlockThroughTheSshDocumentWithTheProfileAndRegionAndNoUser)
{
    // The alias goes on the Host line and the ID on HostName, so %h expands to the ID that aws
    // needs as its target. The proxy command runs to the end of its line and is not wrapped in
    // quotes as in the copied ssh command.
    EXPECT_EQ(ssh_config_entry(online("i-0abc", "web-1"), "dev-admin", "eu-west-1"),
              "Host web-1\n"
              "    HostName i-0abc\n"
              "    ProxyCommand aws ssm start-session --target %h --document-name AWS-StartSSHSession --parameters "
              "portNumber=%p --profile dev-admin --region eu-west-1\n");
    EXPECT_EQ(ssh_config_entry(online("i-0abc", "web-1"), std::nullopt, std::nullopt),
              "Host web-1\n"
              "    HostName i-0abc\n"
              "    ProxyCommand aws ssm start-session --target %h --document-name AWS-StartSSHSession --parameters "
              "portNumber=%p\n");
}

TEST(SshConfigEntry, TheHostAliasIsTheNameWithNothingSshReadsAsAPatternOrASeparator)
{
    // A run of characters other than ASCII letters, digits, `.`, `_` and `-` becomes one hyphen,
    // and dots and hyphens are trimmed from the ends: `orders db (blue)` loses the hyphen that `)`
    // would leave. The two bytes of é give a single hyphen. A name with nothing left falls back to
    // the ID. The literal with é is split because the hex escape would otherwise take the
    // following `e` as a digit.
    const std::pair<std::string, std::string> cases[] = {
        {"web-1", "web-1"},
        {"Web_1.eu", "Web_1.eu"},
        {"orders db (blue)", "orders-db-blue"},
        {"prod-*", "prod"},
        {"a,b !c ?d", "a-b-c-d"},
        {"--.leading and trailing.--", "leading-and-trailing"},
        {"Base de donn\xC3\xA9"
         "es",
         "Base-de-donn-es"},
        {"rm -rf $(x); `y`", "rm-rf-x-y"},
        {"line\nbreak", "line-break"},
        {"***", "i-0abc"},
        {"", "i-0abc"},
    };
    for (const auto& [name, alias] : cases)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(ssh_host_alias(online("i-0abc", name)), alias);
    }
    // This instance has a label and no name, so the alias comes from the label by the same rules.
    EXPECT_EQ(ssh_host_alias(instance("i-0abc", std::nullopt, InstanceSource::MANUAL, "legacy batch (by hand)")),
              "legacy-batch-by-hand");
}

// Whatever a profile or region holds reaches aws as that one word: quoted for the shell ssh runs the proxy in,
// balanced for ssh's config parser, '%' doubled for its token expansion, and never a second line.
TEST(SshConfigEntry, QuotesEveryOutsideValueForTheShellAndForSshsOwnParser)
{
    struct Case
    {
        std::string profile;
        std::string quoted;
    };
    // A single quote ends the quoted part, is added in double quotes, and quoting starts again. A
    // backslash is likewise moved outside the quotes as an escaped pair. A percent sign is doubled
    // but needs no quotes by itself. A newline becomes `?`, as it would end the config line, and
    // an empty value becomes '' so that the option still has an argument.
    const std::vector<Case> cases = {
        {"dev-admin", "dev-admin"},
        {"dev admin", "'dev admin'"},
        {"it's", R"('it'"'"'s')"},
        {"a%h", "a%%h"},
        {"x;rm -rf ~", "'x;rm -rf ~'"},
        {"$(id)`id`", "'$(id)`id`'"},
        {R"(back\slash)", R"('back'\\'slash')"},
        {R"(q"uote)", R"('q"uote')"},
        {"# comment", "'# comment'"},
        {"two\nlines", "'two?lines'"},
        {"", "''"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.profile);
        const std::string entry = ssh_config_entry(online("i-0abc", "web"), c.profile, c.profile);
        // One value serves as both profile and region, so both positions are checked at once. The
        // newline closing the searched text shows that nothing follows the region on that line.
        EXPECT_NE(entry.find(" --profile " + c.quoted + " --region " + c.quoted + "\n"), std::string::npos) << entry;
        // The three newlines end the Host, HostName and ProxyCommand lines; a fourth would mean
        // that a value had started a line of its own.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 3);
    }
}

} // namespace
} // namespace velmora::ui
