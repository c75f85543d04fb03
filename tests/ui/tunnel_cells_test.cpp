/*
 * Checks how one tunnel row becomes the texts and flags shown in its table cells, and how a typed
 * filter is matched against such a row. Small builders make a row from a definition and, where a
 * case needs it, lay a session over it; the row then goes through tunnel_cells or tunnel_matches
 * and the outcome is compared with a table of expected values. The cell functions receive the
 * current time as an argument, so the tests pass a fixed NOW and write start, check and restart
 * times as offsets from it. That makes uptimes, ages and countdowns exact, whatever the clock
 * says.
 */
#include "ui/tunnel_cells.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using core::Environment;
using sessions::SessionState;
using sessions::TunnelRow;
using namespace std::chrono_literals;

// The literal must stay in a form the parser accepts, because the result is dereferenced without a
// check during static initialization, before a test could report anything.
const core::LocalDateTime NOW = *core::parse_local_date_time("2024-05-01T12:00:00");

// Gives a row without a session; the toggle test expects the same Start label for it as for a
// session that is IDLE. The local port 15432 contains the remote port 5432 as digits, which the
// filter test has to work around when it wants to tell the two apart.
TunnelRow row_of(std::string name, std::optional<Environment> environment = std::nullopt,
                 std::optional<std::string> host = std::nullopt)
{
    TunnelRow row;
    // Has to come before the name is moved on the next line; the other way round the id would be
    // built from a moved-from string.
    row.definition.id = "t-" + name;
    row.definition.name = std::move(name);
    row.definition.target_instance = "i-0abc";
    row.definition.remote_port = 5432;
    row.definition.local_port = 15432;
    row.definition.remote_host = std::move(host);
    row.definition.environment = environment;
    row.profile = "dev";
    return row;
}

// Takes the row by value and returns the changed copy, so a row passed in as a variable keeps its
// old session. Leaving out the start time or the error leaves that optional empty, which several
// cases depend on.
TunnelRow with_session(TunnelRow row, SessionState state, std::optional<core::LocalDateTime> started = std::nullopt,
                       std::optional<std::string> error = std::nullopt)
{
    sessions::ActiveSession session;
    session.key = row.definition.id;
    session.state = state;
    session.started_at = started;
    session.last_error = std::move(error);
    row.session = session;
    return row;
}

TEST(FormatUptime, ShowsHoursMinutesAndSecondsWithTwoDigitsEachAndNoCapOnHours)
{
    // 3725 s is 1 h (3600), 2 min (120) and 5 s, hence 01:02:05. 360000 s is exactly 100 h and
    // widens the hours field instead of wrapping into days. A negative span, possible when the
    // clock is set back after a start, counts as zero.
    for (const auto& [seconds, text] : std::vector<std::pair<long long, QString>>{
             {0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {360000, "100:00:00"}, {-5, "00:00:00"}})
    {
        EXPECT_EQ(format_uptime(std::chrono::seconds(seconds)), text) << seconds;
    }
}

TEST(TunnelCells, SecondLineShowsTheTargetAndTheUptimeOnlyWhileRunningWithAStartTime)
{
    // The flag beside each text is set for the instance id and not for the words around it. The
    // flag left out here takes its default; the failure texts further down set it.
    const Segments via = {{"via ", false}, {"i-0abc", true}};
    struct Case
    {
        TunnelRow row;
        Segments second_line;
    };
    // The "fraction" row started 3725.9 s ago and still shows 01:02:05, so part seconds are cut
    // off, not rounded. The "starting" row has a start time and shows no uptime, which proves that
    // the state counts as well as the time.
    const std::vector<Case> cases = {
        {row_of("idle"), via},
        {with_session(row_of("up"), SessionState::RUNNING, NOW - 59s), via + Segments{{" · up 00:00:59", false}}},
        {with_session(row_of("fraction"), SessionState::RUNNING, NOW - 3725'900ms),
         via + Segments{{" · up 01:02:05", false}}},
        {with_session(row_of("no-start"), SessionState::RUNNING), via},
        {with_session(row_of("starting"), SessionState::STARTING, NOW - 10s), via},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(tunnel_cells(c.row, NOW).name_second_line, c.second_line) << c.row.definition.name;
    }
}

TEST(TunnelCells, ARunningTunnelsTooltipSaysWhenItsDestinationLastAnswered)
{
    TunnelRow checked = with_session(row_of("checked", Environment::DEV), SessionState::RUNNING, NOW - 5min);
    checked.session->last_checked = NOW - 12s;
    EXPECT_EQ(tunnel_cells(checked, NOW).name_tooltip,
              "Environment: dev\nChecked 12 s ago: the destination answered through the tunnel.");
    // 185 s is 3 min 5 s, and the remainder is dropped. With the environment removed in the same
    // step, the check sentence must become the first line, without an empty line or a line break
    // before it.
    checked.session->last_checked = NOW - 185s;
    checked.definition.environment.reset();
    EXPECT_EQ(tunnel_cells(checked, NOW).name_tooltip,
              "Checked 3 min ago: the destination answered through the tunnel.");
    // The check time stays set, so the state alone has to make the sentence disappear.
    checked.session->state = SessionState::FAILED;
    EXPECT_EQ(tunnel_cells(checked, NOW).name_tooltip, "") << "only while it runs";
    // The values sit on both sides of the unit changes: 59 is still seconds and 60 becomes one
    // minute, 3599 / 60 gives 59 whole minutes, and 7300 / 3600 gives 2 hours. A time in the
    // future, here -4, reads as zero seconds.
    for (const auto& [seconds, text] : std::vector<std::pair<long long, QString>>{{0, "0 s ago"},
                                                                                  {59, "59 s ago"},
                                                                                  {60, "1 min ago"},
                                                                                  {3599, "59 min ago"},
                                                                                  {7300, "2 h ago"},
                                                                                  {-4, "0 s ago"}})
    {
        EXPECT_EQ(format_ago(std::chrono::seconds(seconds)), text) << seconds;
    }
}

TEST(TunnelCells, AFailedRowSaysWhyInItsSecondLineAndWhenItIsRetried)
{
    const std::string reason = "The SSM agent on this instance isn't reporting.";
    struct Case
    {
        const char* what;
        TunnelRow row;
        Segments second_line;
    };
    // The restart lies 17.2 s ahead and the expected text says 18 s: the countdown rounds up,
    // unlike the uptime and the age, which round down. The 3 and 6 come back as "attempt 3/6".
    TunnelRow waiting = with_session(row_of("waiting"), SessionState::FAILED, std::nullopt, reason);
    waiting.restart_pending = true;
    waiting.restart_wait = sessions::RestartWait{NOW + 17'200ms, 3, 6};
    const std::vector<Case> cases = {
        {"failed",
         with_session(row_of("failed"), SessionState::FAILED, std::nullopt, reason),
         {{QString::fromStdString(reason), false, true}}},
        {"waiting for its restart",
         waiting,
         {{"retrying in 18 s, attempt 3/6", false, true}, {QString::fromStdString(" · " + reason), false, true}}},
        {"failed without a reason",
         with_session(row_of("bare"), SessionState::FAILED),
         {{"via ", false}, {"i-0abc", true}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const TunnelCells cells = tunnel_cells(c.row, NOW);
        EXPECT_EQ(cells.name_second_line, c.second_line);
        // A failure without an error text gets no tooltip, and its second line falls back to the
        // target like that of an idle row.
        EXPECT_EQ(cells.name_tooltip, c.row.session->last_error ? QString::fromStdString("Failed: " + reason) : "");
    }
    // The table holds its own copy of this row, so the change affects just the check below. A
    // restart time 2 s in the past is held at 0 and does not turn into a negative count.
    waiting.restart_wait->at = NOW - 2s;
    EXPECT_EQ(tunnel_cells(waiting, NOW).name_second_line.front().text, "retrying in 0 s, attempt 3/6")
        << "a restart that is due counts no further";
}

TEST(TunnelCells, ToggleFollowsTheStateAndAFailedDotCarriesItsError)
{
    struct Case
    {
        TunnelRow row;
        QString label;
        bool enabled;
        std::optional<std::string> error;
    };
    // A stopping tunnel keeps the Stop label but can't be clicked, while a failed one stays
    // clickable as Retry. An error is expected just for the row whose session carries one.
    const std::vector<Case> cases = {
        {row_of("idle"), "Start", true, std::nullopt},
        {with_session(row_of("running"), SessionState::RUNNING), "Stop", true, std::nullopt},
        {with_session(row_of("stopping"), SessionState::STOPPING), "Stop", false, std::nullopt},
        {with_session(row_of("failed"), SessionState::FAILED, std::nullopt, "Port 15432 is in use"), "Retry", true,
         "Port 15432 is in use"},
        {with_session(row_of("stopped"), SessionState::IDLE), "Start", true, std::nullopt},
    };
    for (const auto& c : cases)
    {
        const TunnelCells cells = tunnel_cells(c.row, NOW);
        EXPECT_EQ(cells.toggle_label, c.label) << c.row.definition.name;
        EXPECT_EQ(cells.toggle_enabled, c.enabled) << c.row.definition.name;
        EXPECT_EQ(cells.error, c.error) << c.row.definition.name;
        EXPECT_EQ(cells.state, c.row.state()) << c.row.definition.name;
    }
}

// The first row has a remote host, so the destination is that host with the remote port; the
// second has none and falls back to the target instance with the same port. The source is the
// local port alone in both layouts.
TEST(TunnelCells, ATaggedTunnelNamesItsEnvironmentAndOnlyProdGetsTheRedEdge)
{
    const TunnelCells prod = tunnel_cells(row_of("orders-db", Environment::PROD, "orders.rds.amazonaws.com"), NOW);
    EXPECT_TRUE(prod.prod_edge);
    EXPECT_EQ(prod.environment, Environment::PROD);
    EXPECT_EQ(prod.name_accessible, "orders-db, prod");
    EXPECT_EQ(prod.name_tooltip, "Environment: prod");
    EXPECT_EQ(prod.source, "15432");
    EXPECT_EQ(prod.destination, "orders.rds.amazonaws.com:5432");

    const TunnelCells dev = tunnel_cells(row_of("grafana", Environment::DEV), NOW);
    EXPECT_FALSE(dev.prod_edge);
    EXPECT_EQ(dev.name_tooltip, "Environment: dev");
    EXPECT_EQ(dev.destination, "i-0abc:5432") << "the target when there is no remote host";

    // Without an environment there is nothing to add to the visible name, so the accessible name
    // and the tooltip stay empty instead of repeating it.
    const TunnelCells untagged = tunnel_cells(row_of("plain"), NOW);
    EXPECT_FALSE(untagged.environment);
    EXPECT_TRUE(untagged.name_accessible.isEmpty());
    EXPECT_TRUE(untagged.name_tooltip.isEmpty());
}

TEST(TunnelMatches, LooksAtNameHostOrTargetLocalPortAndEnvironmentWithTheSharedCaseFolding)
{
    const TunnelRow prod_db = row_of("orders-db", Environment::PROD, "orders.rds.amazonaws.com");
    // Has no environment, so a hit for "PROD" can come from its name alone, through case folding.
    const TunnelRow named_prod = row_of("Produktion-ÖL");
    const TunnelRow greek = row_of("ΣΥΣΤΗΜΑ", Environment::STAGING);
    const TunnelRow on_target = row_of("grafana", Environment::DEV);
    struct Case
    {
        std::string filter;
        // A reference, so the rows above have to be named variables that outlive the table; a
        // temporary put here would be gone before the loop reads it.
        const TunnelRow& row;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"", prod_db, true},
        {"   ", prod_db, true},
        {"15432", prod_db, true},
        {"154", on_target, true},
        {"5432", prod_db, true}, // part of the local port 15432
        {"prod", prod_db, true},
        {"PROD", named_prod, true},
        {"  öl ", named_prod, true},
        {"σύστημα", greek, false}, // the accent is a different letter
        {"συστημα", greek, true},
        {"staging", greek, true},
        {"orders.RDS", prod_db, true},
        {"i-0abc", prod_db, false}, // the target is searched only without a remote host
        {"i-0ABC", on_target, true},
        {"dev grafana", on_target, false}, // one piece, never across two fields
        {"prod", on_target, false},
        {"\u00a0grafana\u3000", on_target, true},
        {"\u00a0\u00a0", prod_db, true}, // Unicode white space
    };
    for (const auto& c : cases)
    {
        // The filter is first turned into a needle and then compared with the row. Blanks around
        // the text are dropped on the way, and a filter of nothing but blanks matches like an
        // empty one.
        EXPECT_EQ(tunnel_matches(c.row, tunnel_needle(c.filter)), c.expected)
            << "'" << c.filter << "' on " << c.row.definition.name;
    }
    TunnelRow remote_port_only = row_of("cache", std::nullopt, "cache.local");
    // Both ports are replaced because the default pair would prove nothing: 5432 is found inside
    // the local port 15432. Here "6379" occurs neither in 16000 nor in the name or the host, so a
    // match could come from the remote port alone.
    remote_port_only.definition.remote_port = 6379;
    remote_port_only.definition.local_port = 16000;
    EXPECT_FALSE(tunnel_matches(remote_port_only, tunnel_needle("6379"))) << "the remote port is not searched";
}

} // namespace
} // namespace velmora::ui
