/*
 * Plays steps on the Activity page and the tray through the real widgets, and judges what other
 * steps left behind. A step method returns false when it could not be carried out and true
 * otherwise; wrong behaviour goes to found_ instead. The checks compare two moments: the caller
 * takes prod_before, the number of questions asked, the clipboard and the number of opened URLs
 * before a step and passes them in afterwards. prod_confirmed_ carries over from step to step and
 * remembers for which definition a production start was agreed to.
 */
#include "explorer_actions.h"
#include "explorer_world.h"

// The steps of the Activity page's find row, times and tunnel filter, and of the tray's window items; and the
// checks that ride along with other steps: production start questions, connection commands, discarded dialogs.

#include "app/quit_flow.h"
#include "sessions/manager.h"
#include "support/controller_parts.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTest>

#include <fmt/format.h>

namespace velmora::app::explore
{

namespace
{

const QString PROD_QUESTION = QStringLiteral("Start a production tunnel?");
const QString QUIT_QUESTION = QStringLiteral("Quit with active tunnels?");

// Finds the item by its exact visible text; nullptr when the menu does not offer it at the moment.
QAction* tray_item(QMenu& menu, const char* text)
{
    for (QAction* action : menu.actions())
    {
        if (action->text() == QString::fromUtf8(text))
        {
            return action;
        }
    }
    return nullptr;
}

// A start questions only where the tunnel leads; a moved local port (Use port) is the same destination.
bool same_destination(core::TunnelDef a, const core::TunnelDef& b)
{
    // The first definition is a copy, so its port can be overwritten to leave it out of the
    // comparison. Ports 5432 and 5433 with all else equal are the same destination; any other
    // changed member makes a different one.
    a.local_port = b.local_port;
    return a == b;
}

// The tunnel a production question names: “name” is tagged Prod.
std::optional<std::string> questioned_name(const QString& text)
{
    // Anchored at the start and greedy, so a name that itself contains a closing quote is captured
    // whole, up to the last quote followed by the tag text.
    static const QRegularExpression quoted(QStringLiteral("^“(.*)” is tagged Prod"));
    const QRegularExpressionMatch match = quoted.match(text);
    return match.hasMatch() ? std::optional(match.captured(1).toStdString()) : std::nullopt;
}

} // namespace

// The Activity page ---------------------------------------------------------------------------------------------

bool Driver::activity_find(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    go_to(ui::Page::ACTIVITY);
    ui::ActivityView& activity = *world_.view().activity();
    // Ctrl+F on the page goes to its search field, its text selected, so typing replaces it.
    press_in_window(Qt::Key_F, Qt::ControlModifier);
    QLineEdit* field = activity.search_field();
    // Keys are sent to the field directly and would arrive even without focus, so a shortcut that
    // failed to move the focus has to be caught here.
    if (QApplication::focusWidget() != field)
    {
        return false;
    }
    // A dash keeps the text already in the field, which lets a step move through the matches of an
    // earlier search.
    if (const std::string word = arg(args, 0); word != "-")
    {
        QTest::keyClicks(field, QString::fromStdString(word));
    }
    const std::string keys = arg(args, 1, "-");
    std::size_t from = 0;
    while (from < keys.size())
    {
        // A missing comma gives npos, which min turns into the end of the string. For "f3,next"
        // the first key ends at 2 and the next starts at 3; the second ends at 7, so from becomes
        // 8 and the loop stops. Words that are no known key, the default dash among them, press
        // nothing.
        const std::size_t comma = std::min(keys.find(',', from), keys.size());
        const std::string key = keys.substr(from, comma - from);
        from = comma + 1;
        if (key == "next")
        {
            press(field, Qt::Key_Return);
        }
        else if (key == "prev")
        {
            press(field, Qt::Key_Return, Qt::ShiftModifier);
        }
        else if (key == "f3")
        {
            press(field, Qt::Key_F3);
        }
        else if (key == "shift-f3")
        {
            press(field, Qt::Key_F3, Qt::ShiftModifier);
        }
        else if (key == "esc")
        {
            press(field, Qt::Key_Escape);
            if (!field->text().isEmpty() && found_ != nullptr)
            {
                found_->push_back({"activity-find",
                                   fmt::format("Escape left \"{}\" in the search field", field->text().toStdString())});
            }
        }
    }
    return true;
}

bool Driver::activity_times(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    go_to(ui::Page::ACTIVITY);
    QCheckBox* times = world_.view().activity()->times_switch();
    // Clicks only when the switch is not yet as asked, since a click on a switch that is already
    // right would turn it the other way. Any word but "on" means off.
    return times->isChecked() == (arg(args, 0) == "on") || click(times);
}

bool Driver::activity_filter(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    go_to(ui::Page::ACTIVITY);
    QComboBox* filter = world_.view().activity()->filter();
    const std::string name = arg(args, 0);
    // Entry 0 stands for all tunnels; findText gives -1 for a name the list does not hold, which
    // fails the step.
    const int index = name == "all" ? 0 : filter->findText(QString::fromStdString(name));
    if (index < 0)
    {
        return false;
    }
    // What choosing an item of the open list comes down to.
    filter->setCurrentIndex(index);
    return true;
}

// The tray's window items ----------------------------------------------------------------------------------------

bool Driver::tray_window(const Args& args)
{
    if (!world_.started())
    {
        return false;
    }
    QMenu& menu = *world_.controller().tray()->menu();
    if (arg(args, 0) == "show")
    {
        QAction* show = tray_item(menu, ui::SHOW_WINDOW_TEXT);
        if (show == nullptr)
        {
            return false;
        }
        show->trigger();
        if (!world_.window().isVisible())
        {
            found_->push_back({"tray", "Show Window left the window hidden"});
        }
        return true;
    }
    // Quitting for real ends the run: only with tunnels to ask about, and the question is always turned down.
    QAction* quit = tray_item(menu, ui::QUIT_TEXT);
    // All three conditions are needed for the question to appear. Without one of them Quit would
    // go through unasked, so the step is refused before anything is triggered.
    if (quit == nullptr || !world_.controller().tunnels()->has_active() ||
        !world_.controller().config().preferences.confirm_quit_with_active_sessions)
    {
        return false;
    }
    const bool visible = world_.window().isVisible();
    // Questions accumulate over the whole run; this count marks where the ones raised by Quit
    // begin.
    const std::size_t asked = world_.dialogs().asked().size();
    // Has to be set before the trigger, because the question is asked and answered while trigger()
    // runs. Every word but "close" becomes a reject, so no argument can accept.
    answer(arg(args, 1) == "close" ? "close" : "reject");
    quit->trigger();
    const auto& questions = world_.dialogs().asked();
    // Other questions may come up as well, so only those with the quit title are counted, and
    // exactly one is expected.
    const auto quit_questions = std::count_if(questions.begin() + static_cast<std::ptrdiff_t>(asked), questions.end(),
                                              [](const auto& q) { return q.title == QUIT_QUESTION; });
    if (quit_questions != 1)
    {
        found_->push_back({"tray", fmt::format("the tray's Quit asked {} quit questions", quit_questions)});
    }
    // Turning the question down must leave no decision in the quit flow and the window as visible
    // or hidden as it was.
    if (test::part_of<QuitFlow>(world_.controller()).decided() || world_.window().isVisible() != visible)
    {
        found_->push_back({"tray", "the tray's Quit went on, or moved the window, although it was turned down"});
        world_.window().show();
    }
    return true;
}

// Production starts -------------------------------------------------------------------------------------------

std::optional<core::TunnelDef> Driver::saved_definition(const std::string& id) const
{
    // Searches every profile, as an id comes without its profile. The result is a copy and stays
    // valid when the configuration changes; it is empty once the tunnel has been deleted.
    for (const auto& [profile, saved] : world_.controller().config().profiles)
    {
        for (const core::TunnelDef& def : saved.tunnels)
        {
            if (def.id == id)
            {
                return def;
            }
        }
    }
    return std::nullopt;
}

// Records each production tunnel as it is before a step: active, failed, and its saved definition.
// The definition is copied because the step may rename, edit or delete the tunnel, while the
// questions are judged by what held when it began.
std::map<std::string, Driver::ProdBefore> Driver::prod_before() const
{
    std::map<std::string, ProdBefore> before;
    if (!world_.started())
    {
        return before;
    }
    for (const auto& [profile, saved] : world_.controller().config().profiles)
    {
        for (const core::TunnelDef& def : saved.tunnels)
        {
            if (def.environment != core::Environment::PROD)
            {
                continue;
            }
            const sessions::ActiveSession* session = world_.controller().tunnels()->session(def.id);
            before[def.id] = {session != nullptr && sessions::is_active_state(session->state),
                              session != nullptr && session->state == sessions::SessionState::FAILED, def};
        }
    }
    return before;
}

// First ties the step's questions to tunnels, then compares their number with what the step's
// subject should have caused, and at the end brings prod_confirmed_ up to date. The expectation
// uses prod_confirmed_ as earlier steps left it, so new confirmations may be stored only after the
// comparison.
void Driver::check_prod_questions(const Step& step, bool done, const std::map<std::string, ProdBefore>& before,
                                  std::size_t asked_before)
{
    if (!world_.started() || found_ == nullptr)
    {
        return;
    }
    // Questions carry a name, not an id. Names are looked up in the state before the step; if two
    // production tunnels share one, the lower id is taken.
    const auto id_named = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& [id, prod] : before)
        {
            if (prod.saved.name == name)
            {
                return id;
            }
        }
        return std::nullopt;
    };
    // The questions of this step, by the tunnel they name, and whether the user went ahead.
    std::map<std::string, int> asked;
    std::set<std::string> confirmed;
    const auto& questions = world_.dialogs().asked();
    for (std::size_t i = asked_before; i < questions.size(); ++i)
    {
        if (questions[i].title != PROD_QUESTION)
        {
            continue;
        }
        const std::optional<std::string> name = questioned_name(questions[i].text);
        const std::optional<std::string> id = name ? id_named(*name) : std::nullopt;
        // Covers both a text that names no tunnel in the known form and a name that was not tagged
        // Prod when the step began.
        if (!id)
        {
            found_->push_back({"prod-question", "a production question for a tunnel not tagged Prod: " +
                                                    questions[i].text.toStdString()});
            continue;
        }
        ++asked[*id];
        if (questions[i].went_ahead)
        {
            confirmed.insert(*id);
        }
    }
    // Restarts and auto-starts are no user's: they never ask.
    static const std::set<std::string, std::less<>> UNASKED = {"wait",   "settle",     "kill", "endpoint",
                                                               "resize", "appearance", "probe"};
    if (UNASKED.count(step.action) > 0 && !asked.empty())
    {
        found_->push_back({"prod-question", fmt::format("a production question came during {}", step.action)});
    }
    // The steps whose subject is one tunnel's Start / Stop / Retry.
    std::optional<std::string> toggled;
    // A step that could not be carried out has no expected number of questions, hence the test of
    // done. The sheet step counts only when its second argument is the toggle.
    if (done && (step.action == "tunnel-toggle" || step.action == "tray" ||
                 (step.action == "tunnel-sheet" && step.args.size() > 1 && step.args[1] == "toggle")))
    {
        toggled = id_named(arg(step.args, 0));
    }
    if (toggled)
    {
        const ProdBefore& was = before.at(*toggled);
        const auto earlier = prod_confirmed_.find(*toggled);
        // A retry stays unasked only if the tunnel failed and its confirmed start led to the same
        // destination. Confirmed on port 5432 and retried on 5433, it expects 0 questions; with
        // any other member edited, it expects 1.
        const bool retry_of_confirmed =
            was.failed && earlier != prod_confirmed_.end() && same_destination(earlier->second, was.saved);
        // An active tunnel is being stopped, which asks nothing. An idle one is always asked
        // about, even if an earlier start was confirmed.
        const int expected = was.active || retry_of_confirmed ? 0 : 1;
        const int got = asked.count(*toggled) > 0 ? asked.at(*toggled) : 0;
        if (got != expected)
        {
            found_->push_back(
                {"prod-question",
                 fmt::format("{} of {} ({}) asked {} production questions, {} expected{}", step.action, was.saved.name,
                             was.active ? "active" : (was.failed ? "failed" : "idle"), got, expected,
                             earlier == prod_confirmed_.end() ? std::string(", no start confirmed in this run")
                             : same_destination(earlier->second, was.saved)
                                 ? std::string(", its start confirmed in this run")
                                 : std::string(", confirmed for another destination"))});
        }
        if (was.active)
        {
            // This invalidates the iterator earlier, so it must stay below the message that reads
            // it.
            prod_confirmed_.erase(*toggled); // a stop by hand
        }
        else if (expected == 0 && got == 0)
        {
            // An unasked retry is stored again with the others, so that the remembered definition
            // takes over a moved local port.
            confirmed.insert(*toggled);
        }
    }
    // Save & Start is itself the agreement to start, so a further question is reported and the
    // definition as now saved counts as confirmed. A tunnel that was already active before is left
    // out, as nothing was started for it.
    if (started_in_dialog_)
    {
        if (const auto prod = before.find(*started_in_dialog_); prod != before.end() && asked.count(prod->first) > 0)
        {
            found_->push_back({"prod-question", fmt::format("Save & Start of {} asked again whether to start it",
                                                            prod->second.saved.name)});
        }
        if (const auto def = saved_definition(*started_in_dialog_);
            def && def->environment == core::Environment::PROD &&
            (before.count(*started_in_dialog_) == 0 || !before.at(*started_in_dialog_).active))
        {
            prod_confirmed_[*started_in_dialog_] = *def;
        }
    }
    // Stops by hand the explorer cannot name (a palette entry, a menu's shortcut): an active production tunnel
    // that is stopping or stopped right after the step.
    if (step.action == "palette" || step.action == "tunnel-menu")
    {
        for (const auto& [id, was] : before)
        {
            const sessions::ActiveSession* now = world_.controller().tunnels()->session(id);
            // No session at all counts as stopped. A tunnel that failed or is starting again was
            // not stopped by hand and keeps its confirmation.
            if (was.active && (now == nullptr || now->state == sessions::SessionState::STOPPING ||
                               now->state == sessions::SessionState::IDLE))
            {
                prod_confirmed_.erase(id);
            }
        }
    }
    // Runs after the erasures above, so an agreement given in this very step survives them. The
    // definition is read now rather than from before, to include what the step saved; a tunnel
    // deleted meanwhile is passed over.
    for (const std::string& id : confirmed)
    {
        if (const auto def = saved_definition(id))
        {
            prod_confirmed_[id] = *def;
        }
    }
}

// Connection commands -------------------------------------------------------------------------------------------

void Driver::check_connection(const std::optional<std::string>& tunnel_id, const QString& clipboard_before,
                              std::size_t urls_before)
{
    if (found_ == nullptr)
    {
        return;
    }
    // The ports a running session is bound to now; the command was made a moment ago, nothing ran since.
    std::set<std::int64_t> ports;
    // With a tunnel id only that tunnel's port is allowed; without one, the port of any running
    // session will do.
    for (const sessions::ActiveSession& session : world_.controller().tunnels()->sessions())
    {
        if (session.state == sessions::SessionState::RUNNING && session.local_port &&
            (!tunnel_id || session.key == *tunnel_id))
        {
            ports.insert(*session.local_port);
        }
    }
    const auto judge = [&](const QString& text) {
        static const QRegularExpression port(QStringLiteral("(?:port=|-P |-p |127\\.0\\.0\\.1:)(\\d+)(?:\\D|$)"));
        const QRegularExpressionMatch match = port.match(text);
        if (!match.hasMatch())
        {
            found_->push_back({"connection", fmt::format("\"{}\" names no local port", text.toStdString())});
            return;
        }
        // An empty set of ports fails every text, so a command offered while nothing runs is
        // reported with "nothing" as the bound port.
        if (ports.count(match.captured(1).toLongLong()) == 0)
        {
            std::string held;
            for (const std::int64_t bound : ports)
            {
                held += " " + std::to_string(bound);
            }
            found_->push_back({"connection", fmt::format("\"{}\" names port {}, the running session{} bound to{}{}",
                                                         text.toStdString(), match.captured(1).toStdString(),
                                                         tunnel_id ? " of " + *tunnel_id + " is" : "s are",
                                                         held.empty() ? " nothing" : held, "")});
        }
    };
    static const QRegularExpression command(QStringLiteral("^(psql|mysql|redis-cli) "));
    // The clipboard may hold anything, so it is judged only if the step changed it and it begins
    // with one of the known client programs followed by a space.
    if (const QString copied = QGuiApplication::clipboard()->text();
        copied != clipboard_before && command.match(copied).hasMatch())
    {
        judge(copied);
    }
    const std::vector<QString>& urls = world_.opened_urls();
    // URLs accumulate over the run like the questions; the earlier ones named ports that may be
    // closed by now.
    for (std::size_t i = urls_before; i < urls.size(); ++i)
    {
        judge(urls[i]);
    }
}

// Compares the tunnels of each profile with the copy in discarded_over_, which is empty when no
// dialog was discarded. Only tunnels are compared, so a change of other settings in the same step
// is no violation; a profile that the copy does not know is one.
void Driver::check_discarded()
{
    if (!discarded_over_ || found_ == nullptr || !world_.started())
    {
        return;
    }
    for (const auto& [profile, saved] : world_.controller().config().profiles)
    {
        const core::ProfileConfig* was = discarded_over_->find(profile);
        if (was == nullptr || was->tunnels != saved.tunnels)
        {
            found_->push_back({"discard", fmt::format("a tunnel dialog whose changes were discarded saved the "
                                                      "tunnels of {}",
                                                      profile)});
        }
    }
}

} // namespace velmora::app::explore
