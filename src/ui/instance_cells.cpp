/*
 * Turns instance records into the texts of a list row, the message for an empty list, and commands
 * for the clipboard. The functions keep no state and take what they need as arguments, including
 * the current time, so equal input gives equal output. The shell commands are built as plain word
 * lists by `session_words` and quoted afterwards by `quoted_line`. The ssh config block takes a
 * separate path through `proxy_word`, because ssh's own parser reads that text before a shell
 * does.
 */
#include "ui/instance_cells.h"

#include "sessions/launcher_scripts.h"
#include "sessions/qt_text.h"
#include "ui/widgets/pill_painter.h"

#include <algorithm>
#include <stdexcept>

namespace velmora::ui
{
namespace
{

bool contains(std::span<const std::string> ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// aws ssm start-session --target ID [--profile P] [--region R], unquoted.
std::vector<std::string> session_words(std::string_view target, const std::optional<std::string>& profile,
                                       const std::optional<std::string>& region)
{
    // The words stay unquoted so that quoting happens once, in `quoted_line`. The options are
    // tested for presence, not for content: an empty string still adds its flag.
    std::vector<std::string> words = {"aws", "ssm", "start-session", "--target", std::string(target)};
    if (profile)
    {
        words.insert(words.end(), {"--profile", *profile});
    }
    if (region)
    {
        words.insert(words.end(), {"--region", *region});
    }
    return words;
}

std::string quoted_line(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words)
    {
        if (!line.empty())
        {
            line += ' ';
        }
        // Quoting comes before joining, so a space inside a profile name stays part of its word
        // while the spaces added here separate words.
        line += sessions::shell_quote(word);
    }
    return line;
}

// The ranges are spelled out so the result does not depend on the locale. Bytes of a non-ASCII
// UTF-8 character fail every test.
bool alias_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// One ProxyCommand word from outside. ssh expands '%' tokens first (an unknown one is fatal), and its config
// parser rejects what it reads as an unclosed quote, which a backslash inside single quotes would be; outside the
// quotes "\\" is one backslash to both. A control character cannot be written on the line at all; no profile or
// region holds one, so it becomes '?', which names none either.
std::string proxy_word(std::string_view value)
{
    // The order matters: '%' and control characters are handled on the raw value, then the result
    // is quoted, and the backslashes are rewritten last, in the quoted text.
    std::string safe;
    for (const char c : value)
    {
        if (c == '%')
        {
            // A profile called "50%" is written as "50%%", which ssh turns back into "50%".
            safe += "%%";
        }
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        {
            // The unsigned cast in the test keeps UTF-8 bytes from 0x80 up out of this branch;
            // where char is signed they would be negative and compare below 0x20.
            safe += '?';
        }
        else
        {
            safe += c;
        }
    }
    std::string word;
    for (const char c : sessions::shell_quote(safe))
    {
        // Closes the single quotes, writes an escaped backslash and opens them again: 'a\b'
        // becomes 'a'\\'b', which the shell reads as a\b.
        word += c == '\\' ? std::string(R"('\\')") : std::string(1, c);
    }
    return word;
}

} // namespace

QString shell_tooltip(aws::Reachability reachability)
{
    switch (reachability)
    {
    case aws::Reachability::ONLINE:
        return QStringLiteral("Open an interactive shell in Terminal");
    case aws::Reachability::OFFLINE:
        return QStringLiteral("This instance is not reporting to SSM, so the session will probably fail — but "
                              "inventory can be stale, so it is worth a try.");
    case aws::Reachability::UNKNOWN:
        // Leaves the switch for the cautious text below, which also serves a value outside the
        // listed ones. There is no default label, so a compiler can warn when a new enumerator is
        // not handled.
        break;
    }
    return QStringLiteral("Discovery could not confirm this instance is reachable. The session may still work.");
}

InstanceCells instance_cells(const aws::Instance& instance, const InstanceRowState& state)
{
    InstanceCells cells;
    const QString id = qt_text(instance.instance_id);
    const QString display_name = qt_text(instance.display_name());
    cells.instance_id = id;

    cells.favorite = state.favorite;
    cells.star = QString::fromUtf8(state.favorite ? STAR_ON : STAR_OFF);
    cells.star_tooltip = state.favorite ? QStringLiteral("Remove from favorites") : QStringLiteral("Add to favorites");
    cells.star_accessible = state.favorite ? QStringLiteral("Favorite") : QStringLiteral("Not a favorite");

    // The mark goes into the visible name alone; the accessible texts further down use
    // `display_name` without it, so they do not contain the symbol.
    cells.name = instance.is_manual() ? QString::fromUtf8(MANUAL_MARK) + u' ' + display_name : display_name;
    cells.name_second_line = {{id, true}};
    if (instance.is_manual())
    {
        cells.name_tooltip = QStringLiteral("Added by hand — not returned by discovery");
    }

    // Stored once and read back for the pill and the Shell tooltip, so they describe the same
    // state.
    cells.reachability = instance.reachability();
    cells.pill_text =
        qt_text(reachability_look(cells.reachability).glyph) + u' ' + reachability_label(cells.reachability);
    cells.pill_tooltip = reachability_tooltip(cells.reachability);
    cells.pill_accessible = QStringLiteral("Reachability: %1").arg(reachability_label(cells.reachability));

    cells.last_used = state.last_used;

    cells.shell_label = QString::fromUtf8(state.launching ? SHELL_BUSY_LABEL : SHELL_LABEL);
    // Only a launch in flight disables the button. An offline or unknown instance stays clickable,
    // and its tooltip carries the warning instead.
    cells.shell_enabled = !state.launching;
    cells.shell_tooltip = shell_tooltip(cells.reachability);
    cells.shell_accessible = QStringLiteral("Open a shell on %1").arg(display_name);

    cells.tunnel_label = QString::fromUtf8(TUNNEL_LABEL);
    cells.tunnel_tooltip = QStringLiteral("Open the tunnel dialog pre-filled with this instance");
    cells.tunnel_accessible = QStringLiteral("New tunnel via %1").arg(display_name);
    return cells;
}

std::unordered_map<std::string, QString> last_used_texts(std::span<const core::RecentAccess> history,
                                                         std::chrono::system_clock::time_point now)
{
    // The history must be sorted newest first, as the loop keeps the first entry it meets for an
    // ID. With i-1 at 10:05 followed by i-1 at 09:00, the text comes from 10:05.
    std::unordered_map<std::string, QString> texts;
    for (const core::RecentAccess& entry : history)
    {
        // Newest first: the first entry of an ID is its last use.
        if (texts.contains(entry.instance_id))
        {
            continue;
        }
        QString text;
        try
        {
            text = qt_text(core::format_ago(entry.at, now));
        }
        catch (const std::invalid_argument&)
        {
            // A loaded history never holds such an entry; a row without a time is the honest rendering.
        }
        // An entry whose time failed to parse is stored with an empty text too. It therefore
        // blocks older entries of the same ID, and the row reads as unused instead of showing an
        // outdated time.
        texts.emplace(entry.instance_id, text);
    }
    return texts;
}

QString instance_empty_message(std::span<const aws::Instance> instances, aws::FilterMode mode,
                               std::span<const std::string> favorites, std::span<const std::string> recent,
                               EmptyCause cause)
{
    // `none_of` is true for an empty range, so the mode checks below would match an empty list as
    // well. The empty cases must come first and return.
    const auto none = [&](auto&& predicate) { return std::none_of(instances.begin(), instances.end(), predicate); };
    // Each says the one thing known to be true: no permission hint where permissions are not the question.
    if (instances.empty() && cause == EmptyCause::NOTHING_FOUND)
    {
        return QStringLiteral("No instances found for this profile.\n\n"
                              "Use “+ Add by ID” above to reach an instance ID you already know.");
    }
    if (instances.empty() && cause == EmptyCause::NOT_SIGNED_IN)
    {
        return QStringLiteral("Instances are listed once this profile is signed in — see the message above.");
    }
    if (instances.empty() && cause == EmptyCause::UNREACHABLE)
    {
        return QStringLiteral("Velmora could not reach AWS, so no instances could be listed.\n\n"
                              "Instances you add with “+ Add by ID” are listed even then.");
    }
    if (instances.empty() && cause == EmptyCause::LOAD_FAILED)
    {
        return QStringLiteral("The instances could not be listed — see the message above.");
    }
    // Reached with UNKNOWN and NO_ACCESS, the causes for which missing permissions are a possible
    // explanation. `cause` has no effect once at least one instance is listed.
    if (instances.empty())
    {
        return QStringLiteral("No instances found for this profile.\n\n"
                              "If you expect to see some, this identity may not have "
                              "ssm:DescribeInstanceInformation or ec2:DescribeInstances.\n\n"
                              "Use “+ Add by ID” above to reach an instance ID you already know — that works even "
                              "when discovery is denied.");
    }
    // What counts is a favorite among the listed instances, not a favorite as such: with i-9 as
    // the favorite and just i-1 listed, this message appears. The recent check below works the
    // same way.
    if (mode == aws::FilterMode::FAVORITES &&
        none([&](const aws::Instance& instance) { return contains(favorites, instance.instance_id); }))
    {
        return QStringLiteral("No favorites for this profile yet — click ☆ on a row.");
    }
    if (mode == aws::FilterMode::RECENT &&
        none([&](const aws::Instance& instance) { return contains(recent, instance.instance_id); }))
    {
        return QStringLiteral("Nothing launched recently in this profile.");
    }
    if (mode == aws::FilterMode::ONLINE &&
        none([](const aws::Instance& instance) { return instance.reachability() == aws::Reachability::ONLINE; }))
    {
        return QStringLiteral("No instance in this profile is reporting to SSM right now.");
    }
    // Here the mode has at least one match or no check of its own, so something else in the filter
    // hid the rows.
    return QStringLiteral("No instances match this filter.");
}

std::string start_session_command(const aws::Instance& instance, const std::optional<std::string>& profile,
                                  const std::optional<std::string>& region)
{
    // An absent profile or region leaves its flag out, and the AWS CLI then falls back on its own
    // configuration.
    return quoted_line(session_words(instance.instance_id, profile, region));
}

std::string ssh_command(const aws::Instance& instance, const std::optional<std::string>& profile,
                        const std::optional<std::string>& region)
{
    // %h and %p are ssh's own tokens, filled in when the user runs the command.
    std::vector<std::string> proxy = session_words("%h", profile, region);
    proxy.insert(proxy.end(), {"--document-name", "AWS-StartSSHSession", "--parameters", "portNumber=%p"});
    // Two layers of quoting for two shells. The inner one, from `quoted_line`, is for the shell
    // ssh starts for the proxy; the outer one makes the whole option a single word for the user's
    // shell. Without the outer layer ssh would receive the proxy's words as separate arguments.
    return "ssh -o " + sessions::shell_quote("ProxyCommand=" + quoted_line(proxy)) + " " +
           sessions::shell_quote(instance.instance_id);
}

std::string ssh_host_alias(const aws::Instance& instance)
{
    std::string alias;
    for (const char c : instance.display_name())
    {
        const char kept = alias_character(c) ? c : '-';
        // Adds a '-' only after some other character, which drops leading ones and collapses runs.
        // "My DB (prod)" becomes "My-DB-prod-" here, and the loop below removes the last '-'. A
        // '-' already in the name is treated the same way.
        if (kept != '-' || (!alias.empty() && alias.back() != '-'))
        {
            alias += kept;
        }
    }
    // Both characters are tested on each pass, so a mixed ending such as "web.-." shrinks to
    // "web".
    while (!alias.empty() && (alias.back() == '-' || alias.back() == '.'))
    {
        alias.pop_back();
    }
    // The build loop lets a leading '.' through, and a '-' may follow it, so the start needs
    // trimming too. The `npos` case is an alias that is already empty; passing `npos` to `substr`
    // would throw.
    const auto first = alias.find_first_not_of("-.");
    alias = first == std::string::npos ? std::string() : alias.substr(first);
    // A name with no usable character, such as "---" or one written wholly in a non-Latin script,
    // ends up empty and takes the ID.
    return alias.empty() ? instance.instance_id : alias;
}

std::string ssh_config_entry(const aws::Instance& instance, const std::optional<std::string>& profile,
                             const std::optional<std::string>& region)
{
    // %h is the HostName below and %p the port ssh asks for: ssh's own tokens, left for it to fill in.
    std::string proxy =
        "aws ssm start-session --target %h --document-name AWS-StartSSHSession --parameters portNumber=%p";
    if (profile)
    {
        // The fixed words above need no quoting; the profile and region come from outside and do.
        // Unlike in `ssh_command` there is no outer layer, because ssh reads this line from its
        // config file and not from a shell.
        proxy += " --profile " + proxy_word(*profile);
    }
    if (region)
    {
        proxy += " --region " + proxy_word(*region);
    }
    // HostName holds the instance ID, so %h expands to the ID that --target needs even though the
    // user types the alias. The final newline ends the block, so more text can follow it in the
    // file.
    return "Host " + ssh_host_alias(instance) + "\n    HostName " + instance.instance_id + "\n    ProxyCommand " +
           proxy + "\n";
}

} // namespace velmora::ui
