/*
 * Checks that what the application shows, stores and runs agrees, and returns each disagreement as
 * a Violation. ViewCheck reads the widgets against the tunnel manager and the configuration at one
 * moment; Invariants adds files, processes, notifications and time limits. The application works
 * asynchronously, so most mismatches get time to clear: views are polled, process faults must
 * persist, and transitional states have a limit. after_start, after_step and at_rest combine the
 * checks, and faults the caller chose to skip are filtered out. Several checks remember state
 * between calls, so they have to be called regularly through the run.
 */
#include "explorer_invariants.h"
#include "explorer_world.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/runtime_file.h"
#include "core/ui_state.h"
#include "sessions/manager.h"
#include "sessions/tunnel_rows.h"
#include "ui/action_sheet.h"
#include "ui/command_palette.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/hover_table.h"
#include "ui/widgets/status_dot.h"
#include "ui/workers.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace velmora::app::explore
{

using namespace std::chrono_literals;
using sessions::SessionState;

namespace
{

std::string text_of(const QString& text)
{
    return text.toStdString();
}

// Names a row in messages with all that same_row compares except the rest of the definition; a
// dash stands for a missing session or process.
std::string describe(const sessions::TunnelRow& row)
{
    return fmt::format("{} ({}) of {} {} pid={} port={}", row.definition.id, row.definition.name, row.profile,
                       sessions::state_name(row.state()),
                       row.session && row.session->process ? std::to_string(*row.session->process) : "-",
                       row.local_port());
}

bool same_row(const sessions::TunnelRow& a, const sessions::TunnelRow& b)
{
    // A row without a session and one whose session has no process both give an empty value and
    // count as equal here.
    const auto pid = [](const sessions::TunnelRow& row) {
        return row.session ? row.session->process : std::optional<pid_t>();
    };
    return a.definition == b.definition && a.profile == b.profile && a.state() == b.state() && pid(a) == pid(b) &&
           a.local_port() == b.local_port();
}

// The first member where two configurations differ, for the message.
std::string first_difference(const core::AppConfig& disk, const core::AppConfig& memory)
{
    const core::Json a = core::config::to_dict(disk);
    const core::Json b = core::config::to_dict(memory);
    for (const auto& [key, value] : b.items())
    {
        if (!a.contains(key) || a[key] != value)
        {
            // Narrows a difference in the profiles down to one profile, to keep the message short.
            // If the loop finds none, the profiles differ by one that exists only on disk, and the
            // whole member is printed below.
            if (key == "profiles" && a.contains(key))
            {
                for (const auto& [profile, config] : value.items())
                {
                    if (!a[key].contains(profile) || a[key][profile] != config)
                    {
                        return fmt::format("profiles.{}: on disk {} in memory {}", profile,
                                           a[key].contains(profile) ? a[key][profile].dump() : "nothing",
                                           config.dump());
                    }
                }
            }
            return fmt::format("{}: on disk {} in memory {}", key, a.contains(key) ? a[key].dump() : "nothing",
                               value.dump());
        }
    }
    return "members only on disk";
}

// The views against the model at one moment, one part per function; the parts share what they read.
struct ViewCheck
{
    // Members are initialised in the order of their declaration, not of this list, so panel has to
    // stay declared before rows and table, and list before instances. rows refers to the panel's
    // own vector, whereas instances is a copy.
    explicit ViewCheck(World& world)
        : world_(world), controller(world.controller()), manager(*controller.tunnels()), view(world.view()),
          panel(world.panel()), rows(panel.rows()), profile(world.current_profile()), table(*panel.table()),
          list(world.instances()), instances(list.instances())
    {}

    // A known fault is recorded like any other; whether it is dropped is decided later in
    // without_skipped.
    void add(const char* name, std::string detail, std::optional<KnownFault> known = std::nullopt)
    {
        found.push_back({name, std::move(detail), known});
    }
    // Searches all rows of the panel, including those that panel_rows sets aside as stale.
    bool listed_id(const std::string& id) const
    {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const sessions::TunnelRow& row) { return row.definition.id == id; });
    }

    void panel_rows();
    void panel_cells();
    void listed();
    void tray_rows();
    void counts();
    void favorites();
    void overlays();
    void selections();
    void activity();

    World& world_;
    AppController& controller;
    const sessions::TunnelManager& manager;
    ui::MainView& view;
    ui::TunnelPanel& panel;
    const std::vector<sessions::TunnelRow>& rows;
    const std::optional<aws::Profile> profile;
    ui::HoverTable& table;
    const ui::InstanceList& list;
    const std::vector<aws::Instance> instances;
    // The panel's rows but those nothing refreshed.
    std::vector<sessions::TunnelRow> shown_rows;
    // Filled by listed() and read by counts(), which would otherwise compare with 0.
    int running_sessions = 0;
    std::vector<Violation> found;
};

// The panel lists what the definitions and the manager hold. A failed tunnel of another profile whose restart
// no longer waits is not listed; one still shown is a row nothing refreshed.
void ViewCheck::panel_rows()
{
    // Without a selected profile there is nothing to expect, and shown_rows stays empty. tray_rows
    // depends on that vector, so this part has to run before it.
    if (profile)
    {
        // Computes the expected rows afresh from the configuration, the sessions and the pending
        // restarts, independently of when the panel was last refreshed.
        const std::vector<sessions::TunnelRow> expected = sessions::visible_tunnels(
            profile->name, controller.config().profiles, manager.sessions(), world_.restarts_pending());
        const auto expects = [&](const std::string& id) {
            return std::any_of(expected.begin(), expected.end(),
                               [&](const sessions::TunnelRow& row) { return row.definition.id == id; });
        };
        std::string stale;
        for (const sessions::TunnelRow& row : rows)
        {
            const sessions::ActiveSession* now = manager.session(row.definition.id);
            // A row is stale only if all of this holds: not expected, of another profile, its
            // session failed, and no restart pending. An unexpected row that misses one condition
            // stays in shown_rows and is reported as listed without cause.
            if (!expects(row.definition.id) && row.profile != profile->name && now != nullptr &&
                now->state == SessionState::FAILED && !world_.restart_pending(row.definition.id))
            {
                stale += " " + describe(row);
                continue;
            }
            shown_rows.push_back(row);
        }
        if (!stale.empty())
        {
            add("panel-rows", "listed as waiting for a restart that no longer waits:" + stale,
                KnownFault::STALE_RESTART_ROW);
        }
        // Rows are compared by position, so a wrong order is found too. With a, c shown and a, b,
        // c expected, row 1 is reported as c instead of b, and the size check below then names b
        // as missing.
        const std::size_t common = std::min(expected.size(), shown_rows.size());
        for (std::size_t i = 0; i < common; ++i)
        {
            if (!same_row(shown_rows[i], expected[i]))
            {
                add("panel-rows", fmt::format("row {} shows {}, the manager and the definitions say {}", i,
                                              describe(shown_rows[i]), describe(expected[i])));
                // One missing or extra row shifts all that follow, so further reports would only
                // repeat the first.
                break;
            }
        }
        if (expected.size() != shown_rows.size())
        {
            std::string extra;
            std::string missing;
            for (const sessions::TunnelRow& row : shown_rows)
            {
                // The two lists are told apart by id alone: a row with the right id but a wrong
                // state belongs to the comparison above, not here.
                extra += expects(row.definition.id) ? "" : " " + describe(row);
            }
            for (const sessions::TunnelRow& row : expected)
            {
                const bool listed_now = std::any_of(shown_rows.begin(), shown_rows.end(), [&](const auto& shown) {
                    return shown.definition.id == row.definition.id;
                });
                missing += listed_now ? "" : " " + describe(row);
            }
            add("panel-rows",
                fmt::format("{} rows listed, {} expected; listed without cause:{}; missing:{}", shown_rows.size(),
                            expected.size(), extra.empty() ? " none" : extra, missing.empty() ? " none" : missing));
        }
    }
}

// Each row in view renders its record.
void ViewCheck::panel_cells()
{
    for (const sessions::TunnelRow& row : rows)
    {
        // The table's order can differ from that of the rows, so the position is asked for each
        // id. A row without a position has no cells to compare.
        const std::optional<int> visual = panel.visual_row_for(row.definition.id);
        if (!visual)
        {
            continue;
        }
        const QTableWidgetItem* name = table.item(*visual, ui::TunnelPanel::COLUMN_NAME);
        if (name == nullptr)
        {
            continue; // not in view
        }
        // The id is kept in the name cell's user data. If it or the name is wrong, the other cells
        // of the line probably belong to another tunnel as well, so they are skipped.
        if (name->data(Qt::UserRole).toString().toStdString() != row.definition.id ||
            name->text().toStdString() != row.definition.name)
        {
            add("panel-cells", fmt::format("the row of {} shows {} ({})", describe(row), text_of(name->text()),
                                           text_of(name->data(Qt::UserRole).toString())));
            continue;
        }
        // An active tunnel shows the port it listens on, an idle one the port its next start takes.
        if (const QTableWidgetItem* source = table.item(*visual, ui::TunnelPanel::COLUMN_SOURCE))
        {
            const QString shown = source->text();
            const std::int64_t port = row.is_active() ? row.local_port() : row.definition.local_port;
            if (shown != QString::number(port))
            {
                // Example: a tunnel listens on 5432 and its definition is edited to 5433. A cell
                // that shows 5433 is the known fault; one that shows 6000 is a new one. An idle
                // tunnel is never excused.
                const bool edited = row.is_active() && shown == QString::number(row.definition.local_port);
                add("panel-cells",
                    fmt::format("{} shows port {} while it {} {}", describe(row), text_of(shown),
                                row.is_active() ? "listens on" : "is saved with", port),
                    edited ? std::optional(KnownFault::EDITED_PORT_SHOWN) : std::nullopt);
            }
        }
        if (QWidget* cell = table.cellWidget(*visual, ui::TunnelPanel::COLUMN_ACTIONS))
        {
            // Both the label and whether the button can be pressed must follow the row, since a
            // right label on a button in the wrong state would still mislead.
            const auto* toggle = cell->findChild<QPushButton*>(QStringLiteral("toggleButton"));
            if (toggle != nullptr &&
                (toggle->text().toStdString() != row.toggle_label() || toggle->isEnabled() != row.can_toggle()))
            {
                add("panel-cells", fmt::format("{} has a {} {} button", describe(row),
                                               toggle->isEnabled() ? "enabled" : "disabled", text_of(toggle->text())));
            }
        }
        // The cast gives nullptr for an absent or different widget, so only a real dot is
        // compared.
        if (const auto* dot = qobject_cast<ui::StatusDot*>(table.cellWidget(*visual, ui::TunnelPanel::COLUMN_DOT));
            dot != nullptr && dot->state() != row.state())
        {
            add("panel-cells", fmt::format("{} has a {} dot", describe(row), sessions::state_name(dot->state())));
        }
    }
}

// A tunnel the app still manages is listed: active, or failed with a restart on its way.
void ViewCheck::listed()
{
    // Goes the other way round from panel_rows: from the sessions of all profiles to the list.
    // Running sessions are counted even when no profile is selected.
    for (const sessions::ActiveSession& session : manager.sessions())
    {
        running_sessions += session.state == SessionState::RUNNING ? 1 : 0;
        if (profile && sessions::is_active_state(session.state) && !listed_id(session.key))
        {
            add("listed", fmt::format("{} of {} is {} but not listed", session.key, session.profile,
                                      sessions::state_name(session.state)));
        }
        if (profile && world_.restart_pending(session.key) && !listed_id(session.key))
        {
            // Known only for a failed tunnel of another profile; a tunnel of the selected profile
            // that waits for its restart and is missing from the list is always a new fault.
            add("listed", fmt::format("{} of {} waits for its restart but is not listed", session.key, session.profile),
                session.state == SessionState::FAILED && session.profile != profile->name
                    ? std::optional(KnownFault::RESTART_UNLISTED)
                    : std::nullopt);
        }
    }
}

// The tray shows the panel's rows (stale ones apart: the two are not always refreshed together).
void ViewCheck::tray_rows()
{
    std::vector<sessions::TunnelRow> tray = controller.tray()->rows();
    // Removes from the copy the rows that the panel lists too but that panel_rows judged stale. A
    // tray row that the panel does not have at all stays in and makes the comparison fail.
    std::erase_if(tray, [&](const sessions::TunnelRow& row) {
        return std::none_of(shown_rows.begin(), shown_rows.end(),
                            [&](const auto& shown) { return shown.definition.id == row.definition.id; }) &&
               std::any_of(rows.begin(), rows.end(),
                           [&](const auto& in_panel) { return in_panel.definition.id == row.definition.id; });
    });
    if (profile &&
        (tray.size() != shown_rows.size() || !std::equal(tray.begin(), tray.end(), shown_rows.begin(),
                                                         [](const auto& a, const auto& b) { return same_row(a, b); })))
    {
        add("tray-rows", fmt::format("the tray lists {} rows, the panel {}", tray.size(), shown_rows.size()));
    }
}

// Counts in the sidebar and the status bar.
void ViewCheck::counts()
{
    const int running = static_cast<int>(std::count_if(
        rows.begin(), rows.end(), [](const sessions::TunnelRow& row) { return row.state() == SessionState::RUNNING; }));
    const int online = static_cast<int>(std::count_if(instances.begin(), instances.end(), [](const aws::Instance& i) {
        return i.reachability() == aws::Reachability::ONLINE;
    }));
    if (profile && running != running_sessions)
    {
        // Compares the rows listed as running with the number listed() took from the manager, so a
        // running session without a row shows up here as well.
        add("listed", fmt::format("{} running tunnels listed, the manager runs {}", running, running_sessions));
    }
    const auto nav = [&](ui::Page page, std::size_t count) {
        // The label is the page's text, three spaces and the number. A count of zero is expected
        // as a written 0, not left out.
        const QString expected = QString::fromUtf8(ui::to_text(page).data()) + QStringLiteral("   ") +
                                 QString::number(static_cast<qulonglong>(count));
        if (view.nav_text(page) != expected)
        {
            add("sidebar", fmt::format("the navigation shows \"{}\", the lists hold \"{}\"",
                                       text_of(view.nav_text(page)), text_of(expected)));
        }
    };
    nav(ui::Page::INSTANCES, instances.size());
    nav(ui::Page::TUNNELS, rows.size());
    // The Activity count is what arrived out of sight: none while the page is on screen, never more than it holds.
    const std::size_t unseen = view.activity()->unseen_count();
    nav(ui::Page::ACTIVITY, unseen);
    // The label was just compared with the view's own counter, which says nothing about whether
    // that counter is right, so the counter is also held against the page.
    if (unseen > view.activity()->entry_count() || (unseen != 0 && view.activity()->isVisible()))
    {
        add("sidebar",
            fmt::format("Activity counts {} unseen of {} lines while the page is {}", unseen,
                        view.activity()->entry_count(), view.activity()->isVisible() ? "on screen" : "out of sight"));
    }
    QStringList running_expected;
    for (const sessions::TunnelRow& row : rows)
    {
        if (row.state() == SessionState::RUNNING)
        {
            // The owner is named only when another profile is selected: a tunnel db of staging on
            // port 5432 reads "db (staging)   :5432" under dev and "db   :5432" under staging.
            const auto selected = view.current_profile();
            const QString owner = selected && row.profile != *selected
                                      ? QStringLiteral(" (%1)").arg(QString::fromStdString(row.profile))
                                      : QString();
            running_expected.push_back(QString::fromStdString(row.definition.name) + owner + QStringLiteral("   :") +
                                       QString::number(row.local_port()));
        }
    }
    if (view.running_entries() != running_expected)
    {
        add("sidebar", fmt::format("running tunnels shown: [{}], running: [{}]",
                                   text_of(view.running_entries().join(u',')), text_of(running_expected.join(u','))));
    }
    // The instance count is the rows the list shows, of all it holds.
    const auto shown = static_cast<std::size_t>(list.showing_empty_state() ? 0 : list.table()->rowCount());
    // Unfiltered, 12 instances read "12"; with 3 of them in view the text is "3 of 12". The online
    // count further on always covers all instances, filtered or not.
    const QString count = shown == instances.size() ? QString::number(instances.size())
                                                    : QStringLiteral("%1 of %2").arg(shown).arg(instances.size());
    // A list shown from the cache says how old it is ("Updated 4 min ago", "· could not refresh" after a failure).
    QString summary =
        QStringLiteral("%1 instances · %2 online · %3 tunnels running").arg(count).arg(online).arg(running);
    if (!view.freshness().isEmpty())
    {
        summary += QStringLiteral(" · ") + view.freshness();
        // The age is taken from the view itself when the expected summary is built, so a malformed
        // one would match; its beginning is therefore checked separately.
        if (!view.freshness().startsWith(QStringLiteral("Updated ")))
        {
            add("status-bar", fmt::format("the list's age reads \"{}\"", text_of(view.freshness())));
        }
    }
    if (view.summary() != nullptr && view.summary()->text() != summary)
    {
        add("status-bar",
            fmt::format("\"{}\", the lists hold \"{}\"", text_of(view.summary()->text()), text_of(summary)));
    }
}

// Favourites: the stars, the sidebar and ui-state agree. While a load runs the list already holds the
// selected profile's stars over the rows of the one before.
void ViewCheck::favorites()
{
    // During a load the context of the list may still be the previous profile, so the stars are
    // looked up under the selected one. With neither available there is nothing to compare.
    const std::optional<std::string> starred_for =
        view.is_busy() && profile ? std::optional<std::string>(profile->name) : list.context().profile;
    if (const auto& context = starred_for)
    {
        const auto stored = world_.ui_state().favorites.find(*context);
        // A profile without an entry has no favourites, which is the same as an empty set. As
        // sets, the two sides are compared regardless of order and repeats.
        const std::set<std::string> saved = stored == world_.ui_state().favorites.end()
                                                ? std::set<std::string>{}
                                                : std::set<std::string>(stored->second.begin(), stored->second.end());
        if (list.favorites() != saved)
        {
            add("favorites", fmt::format("the list stars {} ids, {} are saved for {}", list.favorites().size(),
                                         saved.size(), *context));
        }
        QStringList shown;
        // The expected entries follow the order of the instance list, not of the saved ids. A
        // saved id whose instance is not in the list is not expected in the sidebar, and an
        // instance with no name or an empty one goes by its id.
        for (const aws::Instance& instance : instances)
        {
            if (saved.count(instance.instance_id) > 0)
            {
                shown.push_back(instance.name && !instance.name->empty()
                                    ? QString::fromStdString(*instance.name)
                                    : QString::fromStdString(instance.instance_id));
            }
        }
        if (view.favorite_entries() != shown)
        {
            add("favorites", fmt::format("the sidebar shows [{}], the favourites listed are [{}]",
                                         text_of(view.favorite_entries().join(u',')), text_of(shown.join(u','))));
        }
    }
}

// One overlay at a time, and an open sheet shows its subject as it is now.
void ViewCheck::overlays()
{
    const auto sheets = view.findChildren<ui::ActionSheet*>();
    const auto palettes = view.findChildren<ui::CommandPalette*>();
    // A closed overlay can remain a child of the view for a while, so only visible ones count.
    const auto visible = std::count_if(sheets.begin(), sheets.end(), [](QWidget* w) { return w->isVisible(); }) +
                         std::count_if(palettes.begin(), palettes.end(), [](QWidget* w) { return w->isVisible(); });
    if (visible > 1)
    {
        add("overlays", fmt::format("{} sheets and palettes open at once", visible));
    }
    // With no sheet open, or one of another kind, the cast gives nullptr and the check is passed
    // over.
    if (const auto* sheet = qobject_cast<ui::TunnelSheet*>(view.sheet()))
    {
        const auto row = panel.row_at(sheet->tunnel_id().toStdString());
        if (!row)
        {
            add("overlays",
                fmt::format("the sheet of {} is open but the tunnel is not listed", text_of(sheet->tunnel_id())));
        }
        else if (sheet->title_label()->text().toStdString() != row->definition.name ||
                 sheet->button(QStringLiteral("toggle"))->text().toStdString() != row->toggle_label())
        {
            add("overlays", fmt::format("the sheet of {} shows \"{}\" with {}", describe(*row),
                                        text_of(sheet->title_label()->text()),
                                        text_of(sheet->button(QStringLiteral("toggle"))->text())));
        }
    }
    if (const auto* sheet = qobject_cast<ui::InstanceSheet*>(view.sheet());
        sheet != nullptr && !list.instance_by_id(sheet->instance_id().toStdString()))
    {
        add("overlays",
            fmt::format("the sheet of {} is open but the instance is not listed", text_of(sheet->instance_id())));
    }
}

// Selections name rows that exist.
void ViewCheck::selections()
{
    const auto selected = table.selectionModel()->selectedRows();
    if (!selected.isEmpty())
    {
        const std::optional<std::string> id = panel.selected_tunnel_id();
        // The id must exist before it is used, must belong to a listed tunnel and must lead back
        // to the selected line. An id without a position also fails, because an empty optional
        // equals no row number.
        if (!id || !listed_id(*id) || panel.visual_row_for(*id) != selected.front().row())
        {
            add("selection", fmt::format("table row {} is selected, which shows {}", selected.front().row(),
                                         id.value_or("no tunnel")));
        }
    }
    if (const auto id = list.selected_instance_id())
    {
        // Compared with the ids in view rather than all instances, so a selection that a filter
        // has hidden is reported.
        const std::vector<std::string> ids = list.visible_ids();
        if (std::find(ids.begin(), ids.end(), *id) == ids.end())
        {
            add("selection", fmt::format("instance {} is selected but not shown", *id));
        }
    }
}

// Tunnel output on the Activity page is never a bare name; with times on every line starts with one; the find
// row counts what the log shows.
void ViewCheck::activity()
{
    // Matches a bracketed name with nothing but blanks behind it: "[db] " is caught, "[db] ready"
    // is not.
    static const QRegularExpression bare(QStringLiteral("^\\[[^\\]]*\\]\\s*$"));
    static const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
    ui::ActivityView& log = *view.activity();
    // Flushed first: the count follows every flush.
    const QStringList lines = log.text().split(u'\n');
    const QString needle = log.search_field()->text();
    // These two flags limit each kind of fault to one report per pass; a log with many such lines
    // would otherwise flood the result.
    bool blank = false;
    bool untimed = false;
    std::size_t count = 0;
    std::size_t holding = 0;
    for (const QString& line : lines)
    {
        if (!blank && bare.match(line).hasMatch())
        {
            blank = true;
            add("activity", fmt::format("a blank output line shows as \"{}\"", text_of(line)),
                KnownFault::BLANK_OUTPUT_LINE);
        }
        // Empty lines are exempt, among them the one that split gives for an empty log or after a
        // final line break.
        if (log.shows_times() && !line.isEmpty() && !untimed && !timed.match(line).hasMatch())
        {
            untimed = true;
            add("activity-times", fmt::format("with times on, \"{}\" starts without one", text_of(line)));
        }
        // An empty needle would match at every position without moving on, and the loop below
        // would not end.
        if (needle.isEmpty())
        {
            continue;
        }
        const std::size_t before = count;
        // Counts without regard to case and without overlap, continuing behind each match: "aa" in
        // "AAaa" is found at 0 and 2, which makes 2 and not 3. Matches never reach across a line
        // break.
        for (qsizetype at = line.indexOf(needle, 0, Qt::CaseInsensitive); at >= 0;
             at = line.indexOf(needle, at + needle.size(), Qt::CaseInsensitive))
        {
            ++count;
        }
        holding += count > before ? 1 : 0;
    }
    if (log.times_switch()->isChecked() != log.shows_times())
    {
        add("activity-times", "the Show times switch and the log disagree");
    }
    if (needle.isEmpty())
    {
        return;
    }
    // "3 matches" fills the first group, "2 of 7" the second with the total 7, and "No matches"
    // neither, which is read as 0 below. Any other text is itself a violation.
    static const QRegularExpression status(QStringLiteral("^(?:No matches|(\\d+) match(?:es)?|\\d+ of (\\d+).*)$"));
    const QString shown = log.find_status()->text();
    const QRegularExpressionMatch match = status.match(shown);
    if (!match.hasMatch())
    {
        add("activity-find", fmt::format("searching \"{}\" shows \"{}\"", text_of(needle), text_of(shown)));
        return;
    }
    const QString number = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    const std::size_t said = number.isEmpty() ? 0 : number.toULongLong();
    if (said != count)
    {
        add("activity-find", fmt::format("searching \"{}\" shows \"{}\"; the log holds it {} times, on {} lines",
                                         text_of(needle), text_of(shown), count, holding));
    }
}

} // namespace

std::string Violation::text() const
{
    return fmt::format("{}: {}{}", invariant, detail, known ? " [known: " + to_text(*known) + "]" : std::string());
}

// The signal lets note_spawns see processes that begin and end within a step, which a check after
// the step would miss. hook_ is the context object, so the connection ends with it. The controller
// is used at once, so the world must already have one.
Invariants::Invariants(World& world, KnownFaults skip) : world_(world), skip_(std::move(skip))
{
    QObject::connect(world_.controller().tunnels(), &sessions::TunnelManager::state_changed, &hook_,
                     [this] { note_spawns(); });
}

std::vector<Violation> Invariants::without_skipped(std::vector<Violation> found) const
{
    // Violations without a known fault are never removed, whatever the skip set contains.
    std::erase_if(found, [&](const Violation& v) { return v.known && skip_.count(*v.known) > 0; });
    return found;
}

std::vector<Violation> Invariants::views()
{
    // The setup screen is up instead of the main view, so there is nothing to compare.
    if (world_.window().showing_setup())
    {
        return {};
    }
    ViewCheck check(world_);
    // The order matters twice: panel_rows fills shown_rows for tray_rows, and listed counts the
    // running sessions for counts. The object is made anew for each pass, so nothing is left over
    // from an earlier one.
    check.panel_rows();
    check.panel_cells();
    check.listed();
    check.tray_rows();
    check.counts();
    check.favorites();
    check.overlays();
    check.selections();
    check.activity();
    return check.found;
}

std::vector<Violation> Invariants::files()
{
    std::vector<Violation> found;
    AppController& controller = world_.controller();
    // An unreadable file is a finding, not the end of the run, so the application's error is
    // caught and reported. Other exceptions pass through.
    try
    {
        const core::AppConfig on_disk = core::config::import_from(world_.config_file());
        if (on_disk != controller.config())
        {
            // Once an import has taken place, a difference is put down to the known fault; before
            // that it is always a new one.
            found.push_back({"config-file", first_difference(on_disk, controller.config()),
                             imported_ ? std::optional(KnownFault::IMPORT_LOST) : std::nullopt});
        }
    }
    catch (const core::TarnlinkError& e)
    {
        found.push_back({"config-file", "config.json cannot be read back: " + e.message()});
    }
    // A missing file is accepted, as one may not have been written yet. Only the favourites are
    // compared, not the rest of the stored state.
    if (std::filesystem::exists(world_.ui_state_file()))
    {
        const core::UIState on_disk = core::ui_state::load(world_.ui_state_file());
        if (on_disk.favorites != world_.ui_state().favorites)
        {
            found.push_back({"ui-state-file", "the favourites in ui-state.json differ from those in memory"});
        }
    }
    return found;
}

// Compares three views of the running tunnels: the manager's sessions, the runtime file and the
// live process groups. They change one after another during a start or stop, so a single result
// can be a passing state; callers therefore report it only if it lasts.
std::vector<Violation> Invariants::processes()
{
    std::vector<Violation> found;
    world_.note_sessions();
    const sessions::TunnelManager& manager = *world_.controller().tunnels();
    std::map<std::string, std::pair<long, std::int64_t>> holding;
    for (const sessions::ActiveSession& session : manager.sessions())
    {
        // Sessions without a process are left out, since the file has nothing to record for them.
        // A process without a port yet is held with 0.
        if (session.process)
        {
            holding[session.key] = {*session.process, session.local_port.value_or(0)};
        }
    }
    // Taken once, so that every comparison below refers to the same moment.
    const std::set<long> live = live_process_groups();
    std::map<std::string, std::pair<long, std::int64_t>> recorded;
    for (const auto& [id, entry] : core::read_runtime_file(world_.runtime_file()))
    {
        recorded[id] = {static_cast<long>(entry.pid), entry.local_port};
        if (live.count(static_cast<long>(entry.pid)) == 0)
        {
            found.push_back({"runtime-file", fmt::format("{} pid={} is recorded but not running", id, entry.pid)});
        }
    }
    for (const auto& [id, held] : holding)
    {
        const auto entry = recorded.find(id);
        // Pid and port are compared as a pair: a record with the right pid but an old port is
        // wrong too.
        if (entry == recorded.end() || entry->second != held)
        {
            found.push_back({"runtime-file",
                             fmt::format("{} pid={} port={} runs but the file records {}", id, held.first, held.second,
                                         entry == recorded.end() ? std::string("nothing")
                                                                 : fmt::format("pid={} port={}", entry->second.first,
                                                                               entry->second.second))});
        }
    }
    for (const auto& [id, entry] : recorded)
    {
        if (holding.count(id) == 0)
        {
            found.push_back(
                {"runtime-file", fmt::format("{} pid={} is recorded without a session process", id, entry.first)});
        }
    }
    for (const auto& [pid, id] : world_.seen_processes())
    {
        const auto held = holding.find(id);
        // Finds processes left behind. If a tunnel was restarted from pid 100 to 200, the session
        // holds 200; should group 100 still be alive, it is reported, although the tunnel itself
        // runs normally.
        if ((held == holding.end() || held->second.first != pid) && live.count(pid) > 0)
        {
            found.push_back({"processes", fmt::format("the group of pid {} ({}) runs without its session", pid, id)});
        }
    }
    for (const sessions::ActiveSession& session : manager.sessions())
    {
        if (session.state == SessionState::RUNNING && session.local_port &&
            test::port_bindable(static_cast<int>(*session.local_port)))
        {
            found.push_back({"listening", fmt::format("{} pid={} is running but nothing listens on {}", session.key,
                                                      session.process.value_or(-1), *session.local_port)});
        }
    }
    return found;
}

// Measures how long a state has lasted across calls. The clock starts when a call first sees the
// state, not when the state began, so the real duration is never shorter than the one compared.
std::vector<Violation> Invariants::stuck()
{
    std::vector<Violation> found;
    const auto now = Clock::now();
    const sessions::TunnelTimings& timings = world_.controller().tunnels()->timings();
    std::set<std::string> current;
    for (const sessions::ActiveSession& session : world_.controller().tunnels()->sessions())
    {
        if (session.state != SessionState::STARTING && session.state != SessionState::STOPPING)
        {
            continue;
        }
        // The pid and the state are part of the key, so a restart with a new pid or the move from
        // starting to stopping gets a fresh clock.
        const std::string key =
            fmt::format("{} pid={} {}", session.key, session.process.value_or(-1), sessions::state_name(session.state));
        current.insert(key);
        // emplace leaves an existing entry alone, so the first sighting is kept and later calls
        // measure from it.
        const auto since = transitional_since_.emplace(key, now).first->second;
        // A stop may go through all of its waits in turn, so they are added up. The scaled margin
        // comes on top: with a startup timeout of 10 s and an unscaled margin of 3 s, starting may
        // take 13 s.
        const auto limit = session.state == SessionState::STARTING ? timings.startup_timeout_ms + world_.scaled(3s)
                                                                   : timings.sigint_wait_ms + timings.sigterm_wait_ms +
                                                                         timings.force_stop_wait_ms + world_.scaled(3s);
        if (now - since > limit)
        {
            found.push_back({"stuck", key + " for longer than it may take"});
        }
    }
    if (!world_.window().showing_setup() && world_.view().is_busy())
    {
        const std::string key = "loading";
        current.insert(key);
        if (now - transitional_since_.emplace(key, now).first->second > world_.scaled(20s))
        {
            found.push_back({"stuck", "the instance list has been loading for longer than 20 s"});
        }
    }
    // Forgets what is over. Without this, the next load would reuse the old "loading" entry and
    // seem stuck at once.
    std::erase_if(transitional_since_, [&](const auto& entry) { return current.count(entry.first) == 0; });
    return found;
}

void Invariants::note_spawns()
{
    for (const sessions::ActiveSession& session : world_.controller().tunnels()->sessions())
    {
        // The order of the conditions carries the rule: a pid is looked up only the first time it
        // is seen. If its definition disappears later, the pid is already in spawned_ and no
        // violation follows.
        if (session.process && spawned_.insert(*session.process).second && !world_.tunnel_name(session.key))
        {
            // An import may take a definition from under a running tunnel, never before its process starts.
            spawn_violations_.push_back({"spawn", fmt::format("{} pid={} was started although no profile saves it",
                                                              session.key, *session.process)});
        }
    }
}

std::vector<Violation> Invariants::spawns()
{
    // Also looks right now, in case a process has appeared since the last signal; then it hands
    // over what was collected and leaves the list empty, so each violation is reported once.
    note_spawns();
    return std::exchange(spawn_violations_, {});
}

std::vector<Violation> Invariants::notifications()
{
    std::vector<Violation> found;
    const bool notifying = world_.controller().config().preferences.desktop_notifications;
    const int sent = world_.notifications_sent();
    // Notifications must have been off at the previous check and at this one. If the setting
    // changed in between, those sent while it was on would be blamed wrongly. With 4 seen before
    // and 6 sent now, the message says 2.
    if (!notifying_ && !notifying && sent != notifications_seen_)
    {
        found.push_back({"notifications", fmt::format("{} desktop notifications went out while they were turned off",
                                                      sent - notifications_seen_)});
    }
    // Updated on every call, so notifications sent while they were allowed become part of the new
    // baseline.
    notifying_ = notifying;
    notifications_seen_ = sent;
    return found;
}

// Repeats the view checks until a pass is clean or the time is up, and returns the last pass.
// qWait runs the event loop, without which pending refreshes could not arrive. Skipped faults are
// removed in each pass, as they would otherwise use up the whole time.
std::vector<Violation> Invariants::views_within(std::chrono::milliseconds limit)
{
    std::vector<Violation> found = without_skipped(views());
    const auto deadline = Clock::now() + limit;
    while (!found.empty() && Clock::now() < deadline)
    {
        QTest::qWait(10);
        found = without_skipped(views());
    }
    return found;
}

// Returns only what has been seen for longer than the grace time across calls. With 3 s, a fault
// first seen at 0 s is held back at 2 s and returned at 4 s. failing_since_ drops what is not in
// the given list, so passing in the results of a second check would reset the clocks of the first.
std::vector<Violation> Invariants::persistent(const std::vector<Violation>& found, std::chrono::milliseconds grace)
{
    const auto now = Clock::now();
    std::vector<Violation> lasting;
    std::set<std::string> current;
    for (const Violation& violation : found)
    {
        // The detail is part of the key: the same fault with another pid or port is a new one and
        // waits out its own grace time.
        const std::string key = violation.invariant + ":" + violation.detail;
        current.insert(key);
        if (now - failing_since_.emplace(key, now).first->second > grace)
        {
            lasting.push_back(violation);
        }
    }
    std::erase_if(failing_since_, [&](const auto& entry) { return current.count(entry.first) == 0; });
    return lasting;
}

// True when nothing is in progress: no session starting or stopping, no start queued, no
// background work pending and no load running. A failed tunnel waiting for its restart does not
// count as activity.
bool Invariants::quiet()
{
    const sessions::TunnelManager& manager = *world_.controller().tunnels();
    for (const sessions::ActiveSession& session : manager.sessions())
    {
        if (session.state == SessionState::STARTING || session.state == SessionState::STOPPING)
        {
            return false;
        }
    }
    return manager.queued_starts() == 0 && world_.controller().work().pending() == 0 &&
           (world_.window().showing_setup() || !world_.view().is_busy());
}

std::vector<Violation> Invariants::after_start()
{
    // The outcome of the wait is ignored on purpose of the checks that follow: they run either way
    // and report what is still wrong.
    static_cast<void>(QTest::qWaitFor([&] { return quiet(); }, static_cast<int>(world_.scaled(10s).count())));
    const std::string key = *World::access_key_of(FIRST_PROFILE_SELECTED);
    int discoveries = 0;
    int identities = 0;
    for (const fake_aws::RequestRecord& request : world_.server().requests())
    {
        // The server's log holds the requests of every profile; the access key picks out those of
        // the profile selected first.
        if (request.access_key_id != key)
        {
            continue;
        }
        discoveries += request.operation == "DescribeInstanceInformation" ? 1 : 0;
        identities += request.operation == "GetCallerIdentity" ? 1 : 0;
    }
    // One identity call for the load and one for the auto-start tunnels' check, and one for each restart since.
    int restarts = 0;
    for (const QString& line : world_.view().activity()->text().split(u'\n'))
    {
        // Restarts are counted by their lines in the Activity log, because each one allows a
        // further identity call.
        restarts += line.contains(QStringLiteral("Auto-restart: retrying")) ? 1 : 0;
    }
    std::vector<Violation> found;
    // The list must be fetched exactly once, while identity calls have only an upper limit: with
    // one restart 3 are accepted and a fourth is reported.
    if (discoveries != 1 || identities > 2 + restarts)
    {
        found.push_back({"start-load",
                         fmt::format("the first load of {} listed instances {} times and asked who the caller is {} "
                                     "times ({} restarts)",
                                     FIRST_PROFILE_SELECTED, discoveries, identities, restarts),
                         KnownFault::DOUBLE_START_LOAD});
    }
    std::vector<Violation> rest = after_step();
    found.insert(found.end(), rest.begin(), rest.end());
    // after_step has already filtered its own part; this pass is for the start-load violation
    // added above.
    return without_skipped(found);
}

// Spawns are collected first and the views next, whose polling also gives saves and refreshes time
// to finish before the files are read. Process faults may span several steps, so persistent keeps
// them back instead of waiting here.
std::vector<Violation> Invariants::after_step()
{
    if (!world_.started())
    {
        return {};
    }
    std::vector<Violation> found = spawns();
    const std::vector<Violation> shown = views_within(world_.scaled(300ms));
    found.insert(found.end(), shown.begin(), shown.end());
    const std::vector<Violation> on_disk = files();
    found.insert(found.end(), on_disk.begin(), on_disk.end());
    const std::vector<Violation> told = notifications();
    found.insert(found.end(), told.begin(), told.end());
    const std::vector<Violation> lasting = persistent(processes(), world_.scaled(3s));
    found.insert(found.end(), lasting.begin(), lasting.end());
    const std::vector<Violation> hung = stuck();
    found.insert(found.end(), hung.begin(), hung.end());
    return without_skipped(found);
}

// Waits for the application to settle and then applies longer limits than after_step. It does not
// test whether the world is started, so the caller has to make sure of that.
std::vector<Violation> Invariants::at_rest()
{
    static_cast<void>(QTest::qWaitFor([&] { return quiet(); }, static_cast<int>(world_.scaled(15s).count())));
    std::vector<Violation> found = spawns();
    const std::vector<Violation> shown = views_within(world_.scaled(1s));
    found.insert(found.end(), shown.begin(), shown.end());
    const std::vector<Violation> on_disk = files();
    found.insert(found.end(), on_disk.begin(), on_disk.end());
    // Polls the processes on the spot for up to the scaled 3 s, where after_step relies on a later
    // call to see whether a fault lasts. The first clean pass ends the wait.
    std::vector<Violation> running = without_skipped(processes());
    const auto deadline = Clock::now() + world_.scaled(3s);
    while (!running.empty() && Clock::now() < deadline)
    {
        QTest::qWait(20);
        running = without_skipped(processes());
    }
    found.insert(found.end(), running.begin(), running.end());
    // Comes last, so a state that outlived the waits above is measured with that time included.
    const std::vector<Violation> hung = stuck();
    found.insert(found.end(), hung.begin(), hung.end());
    return without_skipped(found);
}

} // namespace velmora::app::explore
