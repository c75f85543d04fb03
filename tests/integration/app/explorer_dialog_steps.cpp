/*
 * Drives the application's dialogs the way a user would and records a finding when the result
 * breaks an expectation. A dialog step first registers a handler or reply with the world's dialogs
 * and only then clicks, presses or triggers what opens the dialog, because the reply has to be
 * waiting when the question comes. Handlers work on the real widgets and return the dialog's
 * result code, turning down a dialog of a type they did not expect. Steps return false when they
 * cannot be taken in the current state, while broken expectations go to the shared list behind
 * found_. The tunnel dialog is steered by a small key=value script, which also decides how the
 * dialog ends.
 */
#include "explorer_actions.h"
#include "explorer_world.h"

// The steps that answer the application's own dialogs: the tunnel dialog, Add Instance, Add Profile, Preferences
// with its export and import, About, and the quit question.

#include "sessions/manager.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/small_dialogs.h"
#include "ui/tunnel_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>

#include <fmt/format.h>

namespace velmora::app::explore
{

using namespace std::chrono_literals;

namespace
{

// Splits at commas, then at the first equals sign, so a value may hold "=" but not a comma.
// "name=web,port=free" gives name → web and port → free. Pieces without "=" are dropped, and a
// repeated key keeps its last value.
std::map<std::string, std::string> script_fields(const std::string& script)
{
    std::map<std::string, std::string> fields;
    std::size_t from = 0;
    while (from < script.size())
    {
        // The last field has no comma after it, so npos is cut down to the script's size. For
        // "a=1,b=2" the second pass gets 7, and from becomes 8, which ends the loop.
        const std::size_t comma = std::min(script.find(',', from), script.size());
        const std::string field = script.substr(from, comma - from);
        const std::size_t equals = field.find('=');
        if (equals != std::string::npos)
        {
            fields[field.substr(0, equals)] = field.substr(equals + 1);
        }
        from = comma + 1;
    }
    return fields;
}

// Searches all descendants and wants the whole text to match, including an ellipsis character;
// returns null when no button has it.
QPushButton* button_with_text(const QWidget& root, const QString& text)
{
    for (QPushButton* button : root.findChildren<QPushButton*>())
    {
        if (button->text() == text)
        {
            return button;
        }
    }
    return nullptr;
}

} // namespace

// Arguments are the id, the label, "menu" or the page's button as the way in, and "accept" or
// anything else to turn the dialog down.
bool Driver::add_instance(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const QString id = QString::fromStdString(arg(args, 0));
    const QString label = QString::fromStdString(arg(args, 1));
    const bool accept = arg(args, 3) == "accept";
    // Shared with the handler, which captures by value, so the flag stays valid however long the
    // handler is kept.
    const auto added = std::make_shared<bool>(false);
    world_.dialogs().answer_modal([this, id, label, accept, added](QDialog& shown) {
        auto* dialog = dynamic_cast<ui::AddInstanceDialog*>(&shown);
        if (dialog == nullptr)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        QTest::keyClicks(dialog->id_field(), id);
        QTest::keyClicks(dialog->label_field(), label);
        // A successful click is not enough: the dialog may stay open on input it refuses, so only
        // an Accepted result counts as added.
        if (accept && click(dialog->ok_button()))
        {
            *added = dialog->result() == QDialog::Accepted;
            return dialog->result();
        }
        return static_cast<int>(QDialog::Rejected);
    });
    // The key press yields no result to test, so the shortcut route always reports the step as
    // done; the button route reports whether the click worked.
    bool done = true;
    if (arg(args, 2) == "menu")
    {
        press_in_window(Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    }
    else
    {
        go_to(ui::Page::INSTANCES);
        done = click(world_.instances().findChild<QPushButton*>(QStringLiteral("addInstanceButton")));
    }
    // Skipped for a cancelled or refused dialog, where no new instance is to be expected in the
    // list.
    if (*added)
    {
        check_added_instance(id.toStdString());
    }
    return done;
}

void Driver::check_added_instance(const std::string& id)
{
    // Once a list holds it, the added instance is what the Instances page shows: selected and in view.
    ui::InstanceList& list = world_.instances();
    ui::MainView& view = world_.view();
    // An instance that does not turn up in time ends the check without a finding; only what the
    // page does with a listed instance is judged here.
    if (!spin_until([&] { return list.instance_by_id(id) && !view.is_busy(); }, world_.scaled(5s)))
    {
        return;
    }
    // Lets events still queued be handled before the page, selection and scroll position are read.
    QCoreApplication::processEvents();
    if (view.current_page() != ui::Page::INSTANCES)
    {
        found_->push_back(
            {"added-instance", fmt::format("after adding {} the {} page shows", id, ui::to_text(view.current_page()))});
    }
    if (list.selected_instance_id() != id)
    {
        found_->push_back({"added-instance", fmt::format("after adding {} the selected instance is {}", id,
                                                         list.selected_instance_id().value_or("none"))});
        // Whether the row is in view says nothing once another instance is selected, so the check
        // stops at this finding.
        return;
    }
    const std::vector<std::string> ids = list.visible_ids();
    // The position among the visible ids is used as the table row, so visible_ids must list the
    // rows in the table's order.
    const auto row = std::find(ids.begin(), ids.end(), id) - ids.begin();
    QTableWidget& table = *list.table();
    const QRect rect = table.visualRect(table.model()->index(static_cast<int>(row), 0));
    // A row that is only partly scrolled into the viewport still counts as in view.
    if (!table.viewport()->rect().intersects(rect))
    {
        found_->push_back({"added-instance", fmt::format("the added {} is selected but out of view", id)});
    }
}

// Only prepares the answer: call it before the step that opens the dialog. The fields are parsed
// now and copied into the handler, so the script string need not outlive this call.
void Driver::script_tunnel_dialog(const std::string& script, bool duplicating)
{
    const std::map<std::string, std::string> fields = script_fields(script);
    world_.dialogs().answer_modal([this, fields, duplicating](QDialog& shown) {
        auto* dialog = dynamic_cast<ui::TunnelDialog*>(&shown);
        if (dialog == nullptr)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        return run_tunnel_script(*dialog, fields, duplicating);
    });
}

// Applies the fields in a fixed order, whatever their order in the script: name, mode, target,
// env, port, auto, and then the ending. Example: "mode=instance,port=free,end=start" picks the
// instance mode, sets a fresh port and clicks Save and Start. A missing key leaves that control
// alone. The return value is the dialog's result code.
int Driver::run_tunnel_script(ui::TunnelDialog& dialog, const std::map<std::string, std::string>& fields,
                              bool duplicating)
{
    // Empty optional means the key is absent, which differs from a key given with an empty value:
    // "name=" clears the name, no name key keeps it.
    const auto field = [&](const char* name) {
        const auto found = fields.find(name);
        return found == fields.end() ? std::optional<std::string>() : std::optional<std::string>(found->second);
    };
    const std::optional<aws::Profile> profile = world_.current_profile();
    // The other saved tunnels of the profile and their ports.
    std::vector<core::TunnelDef> others;
    if (const core::ProfileConfig* saved =
            profile ? world_.controller().config().profiles.find(profile->name) : nullptr)
    {
        // The tunnel being edited is left out, as its own saved port is no clash. Without a
        // current profile the list stays empty.
        std::copy_if(saved->tunnels.begin(), saved->tunnels.end(), std::back_inserter(others),
                     [&](const core::TunnelDef& def) { return def.id != dialog.tunnel_id(); });
    }
    const auto used_by = [&](std::int64_t port) -> std::optional<std::string> {
        for (const core::TunnelDef& def : others)
        {
            if (def.local_port == port)
            {
                return def.name;
            }
        }
        return std::nullopt;
    };
    // A tunnel the current profile does not hold (another profile's, or one just removed) opens the dialog as
    // for a new tunnel, on the default port: that is no copy.
    if (duplicating && found_ != nullptr && dialog.name_field()->text().endsWith(QStringLiteral(" copy")))
    {
        // Read before the script touches the port, so this is still the number the dialog itself
        // suggested.
        const int offered = dialog.local_port_field()->value();
        if (const auto user = used_by(offered))
        {
            found_->push_back({"port-suggestion",
                               fmt::format("the copy is offered local port {}, which {} uses", offered, *user),
                               KnownFault::PORT_SUGGESTION});
        }
    }
    if (const auto name = field("name"))
    {
        // Typed keys are inserted into the text already there, so the old name has to go first.
        dialog.name_field()->clear();
        QTest::keyClicks(dialog.name_field(), QString::fromStdString(*name));
    }
    if (const auto mode = field("mode"))
    {
        if (*mode == "instance")
        {
            click(dialog.instance_mode_button());
        }
        else if (const auto kind = core::remote_kind_from_text(*mode))
        {
            // Remote mode comes before the kind, as the kind is a choice within it.
            click(dialog.remote_mode_button());
            click(dialog.kind_button(*kind));
            QComboBox* host = dialog.host_field();
            if (*kind == core::RemoteKind::CUSTOM)
            {
                // A custom host is typed in, while the other kinds choose from the looked-up
                // endpoints.
                if (host->isEditable())
                {
                    host->clearEditText();
                    QTest::keyClicks(host->lineEdit(), QStringLiteral("db.internal.example"));
                }
            }
            else if (wait_for_endpoints(dialog))
            {
                pick_from_list(*host);
            }
        }
    }
    if (const auto target = field("target"))
    {
        // Looks the entry up by its data, not its visible text; an unknown value gives -1 and
        // leaves the selection as it was.
        const int index = dialog.target_field()->findData(QString::fromStdString(*target));
        if (index >= 0)
        {
            dialog.target_field()->setCurrentIndex(index);
        }
    }
    if (const auto environment = field("env"))
    {
        const int index = dialog.environment_field()->findData(
            *environment == "none" ? QString() : QString::fromStdString(*environment));
        if (index >= 0)
        {
            dialog.environment_field()->setCurrentIndex(index);
        }
    }
    if (const auto port = field("port"))
    {
        // Stays empty for an unknown word, and for "taken" when the profile has no other tunnel;
        // the port field then keeps its value.
        std::optional<int> value;
        if (*port == "free")
        {
            value = world_.fresh_port();
        }
        else if (*port == "busy")
        {
            value = world_.busy_port();
        }
        else if (*port == "taken" && !others.empty())
        {
            // The port of another saved tunnel, to provoke a clash within the profile, whereas
            // "busy" takes its port from the world.
            value = static_cast<int>(others.front().local_port);
        }
        if (value)
        {
            dialog.local_port_field()->setValue(*value);
        }
    }
    if (const auto autostart = field("auto"))
    {
        // A click toggles the box, so it is made only when the state differs from the wanted one.
        // "1" means on, any other value off.
        if (dialog.autostart_box()->isChecked() != (*autostart == "1"))
        {
            click(dialog.autostart_box());
        }
    }
    // The endpoint lookup answers after the dialog opened; a user picks from the list once it is there.
    if (QComboBox* host = dialog.host_field(); dialog.remote_mode_button()->isChecked() &&
                                               dialog.kind() != core::RemoteKind::CUSTOM &&
                                               host->currentText().isEmpty())
    {
        if (wait_for_endpoints(dialog))
        {
            pick_from_list(*host);
        }
    }
    // The port check answers later, so its final text is awaited before the hint is judged.
    // Running out of time is not a finding; the text is then read as it stands.
    spin_until([&] { return dialog.port_status_label()->text() != QStringLiteral("checking…"); }, world_.scaled(2s));
    check_port_hint(dialog);
    if (const auto reply = field("answer"))
    {
        // Set before the ending below, since the click that ends the dialog is what can raise a
        // question.
        answer(*reply);
    }
    // Cancel or Esc with changes asks whether to discard them; Keep Editing leaves the dialog open, to be saved
    // or discarded after all.
    const core::ProfileMap before = world_.controller().config().profiles;
    // Set by the finished signal, because result() alone cannot tell an open dialog from a
    // rejected one: both read Rejected.
    bool ended = false;
    // Context object of the connection: it is destroyed before ended on return, which disconnects
    // the lambda that refers to that local.
    const QObject watch;
    QObject::connect(&dialog, &QDialog::finished, &watch, [&ended] { ended = true; });
    // The reply is registered before the cancelling, since the question comes up during it. ACCEPT
    // discards the changes, REJECT keeps editing.
    const auto cancel = [&](Answer discard) {
        world_.dialogs().answer_next(QStringLiteral("Discard changes?"), discard);
        if (field("quit") == "esc")
        {
            // What Esc and the title bar's close come down to. The dialog is not really on screen here, so a key
            // would not reach it.
            dialog.reject();
        }
        else
        {
            click(dialog.cancel_button());
        }
    };
    const std::string end = field("end").value_or("save");
    QPushButton* finish = end == "start" ? dialog.save_and_start_button() : dialog.save_button();
    // True only when the chosen button was clicked and the dialog closed through it; "cancel"
    // never clicks it.
    const bool finished = end != "cancel" && click(finish) && ended;
    // Reached for "end=cancel" and also when a save was refused and left the dialog open.
    if (!ended)
    {
        cancel(field("discard") == "keep" ? Answer::REJECT : Answer::ACCEPT);
    }
    // For scripts such as "end=cancel,discard=keep,then=save": the changes survive the first
    // Cancel and are saved afterwards.
    if (!ended && field("then") == "save")
    {
        click(dialog.save_button());
    }
    // Last way out for a dialog still open, this time always discarding, so that the handler does
    // not leave it open.
    if (!ended)
    {
        cancel(Answer::ACCEPT);
    }
    if (!ended && found_ != nullptr)
    {
        found_->push_back({"discard", "the tunnel dialog stayed open after Cancel and Discard"});
    }
    if (dialog.result() == QDialog::Rejected)
    {
        // Keeps the profiles as they were before the ending, so that a discard can be compared
        // with them; the snapshot is taken before any button that ends the dialog.
        discarded_over_ = before;
    }
    else if (dialog.start_requested())
    {
        started_in_dialog_ = dialog.tunnel_id();
    }
    if (note_)
    {
        // The outcome is the script's own word when its first ending worked, otherwise "saved" or
        // "cancelled" from the result. So a save reached through "then" reads "saved".
        note_(fmt::format("{}: {} ({} to {} via {}, port {} {})", dialog.windowTitle().toStdString(),
                          finished ? end : (dialog.result() == QDialog::Accepted ? "saved" : "cancelled"),
                          dialog.name_field()->text().toStdString(),
                          dialog.remote_mode_button()->isChecked() ? dialog.host_field()->currentText().toStdString()
                                                                   : std::string("the instance"),
                          dialog.target_field()->currentText().toStdString(), dialog.local_port_field()->value(),
                          dialog.port_status_label()->text().toStdString()));
    }
    return dialog.result();
}

bool Driver::wait_for_endpoints(ui::TunnelDialog& dialog)
{
    // Until the list fills, or the hint says the lookup found nothing.
    spin_until(
        [&] {
            return dialog.host_field()->count() > 0 ||
                   !dialog.hint_label()->text().startsWith(QStringLiteral("Loading"));
        },
        world_.scaled(2s));
    // Reports whether there is something to pick, not whether the wait ended in time: a lookup
    // that found nothing gives false.
    return dialog.host_field()->count() > 0;
}

void Driver::pick_from_list(QComboBox& box)
{
    // An arrow key picks the next entry as a click in the open list does (activated), which setCurrentIndex does
    // not.
    const int before = box.currentIndex();
    box.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&box, Qt::Key_Down);
    // On the last entry Down changes nothing, so Up is tried: with entries 0 to 2 and 2 current,
    // the pick becomes 1. A list with one entry, already current, stays put.
    if (box.currentIndex() == before)
    {
        QTest::keyClick(&box, Qt::Key_Up);
    }
}

// Compares the port the dialog calls free with the saved tunnels of the current profile. A hint
// such as "— 5433 is free" yields 5433; a text without that form ends the check.
void Driver::check_port_hint(ui::TunnelDialog& dialog)
{
    static const QRegularExpression hint(QStringLiteral("— (\\d+) is free"));
    const QRegularExpressionMatch match = hint.match(dialog.port_status_label()->text());
    const std::optional<aws::Profile> profile = world_.current_profile();
    if (!match.hasMatch() || !profile || found_ == nullptr)
    {
        return;
    }
    const std::int64_t offered = match.captured(1).toLongLong();
    if (const core::ProfileConfig* saved = world_.controller().config().profiles.find(profile->name))
    {
        for (const core::TunnelDef& def : saved->tunnels)
        {
            // Another tunnel's saved port is not free even while that tunnel is stopped and
            // nothing listens on it. The dialog's own tunnel is skipped, and one finding is
            // enough.
            if (def.local_port == offered && def.id != dialog.tunnel_id())
            {
                found_->push_back({"port-suggestion",
                                   fmt::format("the dialog calls port {} free, which {} uses", offered, def.name),
                                   KnownFault::PORT_SUGGESTION});
                return;
            }
        }
    }
}

// The windows of the menus ------------------------------------------------------------------------------------

bool Driver::prefs(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const bool save = arg(args, 0) == "save";
    const std::string restart = arg(args, 1);
    // "on", "off", or absent for as it is.
    const std::string tray = arg(args, 2, "keep");
    const std::string notify = arg(args, 3, "keep");
    world_.dialogs().answer_modal([this, save, restart, tray, notify](QDialog& shown) {
        auto* dialog = dynamic_cast<ui::PreferencesDialog*>(&shown);
        // Without "save" the dialog is turned down untouched, so the other arguments have no
        // effect.
        if (dialog == nullptr || !save)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        // Clicks toggle, so each box is clicked only when it differs from the request. "keep"
        // leaves it, "restart-on" wants it checked and any other word unchecked; the two boxes
        // below follow the same pattern with their own words.
        if (restart != "keep" && dialog->restart_box()->isChecked() != (restart == "restart-on"))
        {
            click(dialog->restart_box());
        }
        if (tray != "keep" && dialog->keep_running_box()->isChecked() != (tray == "tray-on"))
        {
            click(dialog->keep_running_box());
        }
        if (notify != "keep" && dialog->notifications_box()->isChecked() != (notify == "notify-on"))
        {
            click(dialog->notifications_box());
        }
        click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save));
        return dialog->result();
    });
    world_.window().preferences_action->trigger();
    return true;
}

// The target file is chosen in advance, because the file question comes up while the handler
// clicks Export. The Preferences dialog itself is then rejected, so the step saves no preference.
bool Driver::export_config(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    world_.dialogs().choose_file(world_.exports_dir() / arg(args, 0));
    world_.dialogs().answer_modal([this](QDialog& shown) {
        click(button_with_text(shown, QStringLiteral("Export Config…")));
        return static_cast<int>(QDialog::Rejected);
    });
    world_.window().preferences_action->trigger();
    return true;
}

// Needs an existing file of that name in the exports directory, so a step that imports before
// anything was exported there returns false. Questions raised on the way are accepted.
bool Driver::import_config(const Args& args)
{
    const std::filesystem::path source = world_.exports_dir() / arg(args, 0);
    if (!std::filesystem::exists(source) || !reach_main())
    {
        return false;
    }
    world_.dialogs().choose_file(source);
    world_.dialogs().answer_questions(Answer::ACCEPT);
    world_.dialogs().answer_modal([this](QDialog& shown) {
        click(button_with_text(shown, QStringLiteral("Import Config…")));
        return static_cast<int>(QDialog::Rejected);
    });
    // Noted before the trigger, so the invariants already know of the import when the
    // configuration changes.
    invariants_.note_import();
    world_.window().preferences_action->trigger();
    return true;
}

// Opening the window is the whole step; nothing it shows is checked here.
bool Driver::about(const Args& /*args*/)
{
    if (!reach_main())
    {
        return false;
    }
    world_.window().about_action->trigger();
    return true;
}

// Arguments are "sso" or anything else for a static profile, and "accept" or a refusal. The name
// typed is always the same, so a repeated step offers a name that may already exist.
bool Driver::add_profile(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const bool accept = arg(args, 1) == "accept";
    world_.dialogs().answer_modal([this, accept](QDialog& shown) {
        auto* dialog = dynamic_cast<ui::AddProfileDialog*>(&shown);
        if (dialog == nullptr || !accept)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        QTest::keyClicks(dialog->name_field(), QStringLiteral("explore-new"));
        // A click that fails counts as turning the dialog down; otherwise the dialog's own result
        // decides.
        return click(dialog->ok_button()) ? dialog->result() : static_cast<int>(QDialog::Rejected);
    });
    QAction* action =
        arg(args, 0) == "sso" ? world_.window().add_sso_profile_action : world_.window().add_static_profile_action;
    action->trigger();
    return true;
}

// Two cases with opposite expectations: with the tray in use the window must hide without a
// question, otherwise the quit question is turned down and the window must stay. Returns false
// when neither applies.
bool Driver::close_window(const Args& args)
{
    if (reach_main() && world_.keeps_running_in_tray())
    {
        // The window goes to the tray: nothing is asked and every tunnel keeps running (one already stopping
        // goes on stopping).
        std::set<std::string> active;
        for (const sessions::ActiveSession& session : world_.controller().tunnels()->sessions())
        {
            if (session.state == sessions::SessionState::STARTING || session.state == sessions::SessionState::RUNNING)
            {
                active.insert(session.key);
            }
        }
        // The count is taken before closing, so any growth afterwards means that this close asked
        // something.
        const std::size_t asked = world_.dialogs().asked().size();
        answer(arg(args, 0));
        // Going to the tray means close() reports false, as the window is not really closed, and
        // yet the window is no longer visible. Either sign of the contrary is a finding.
        if (world_.window().close() || world_.window().isVisible())
        {
            found_->push_back({"tray", "closing the window kept in the tray did not hide it"});
        }
        if (world_.dialogs().asked().size() != asked)
        {
            found_->push_back({"tray", "closing the window kept in the tray asked " +
                                           world_.dialogs().asked().back().title.toStdString()});
        }
        for (const std::string& id : active)
        {
            const sessions::ActiveSession* now = world_.controller().tunnels()->session(id);
            // A session that is gone counts as stopped, just like one stopping or idle. The
            // comparison goes by key, against the sessions that were starting or running before
            // the close.
            if (now == nullptr || now->state == sessions::SessionState::STOPPING ||
                now->state == sessions::SessionState::IDLE)
            {
                found_->push_back({"tray", id + " stopped when the window went to the tray"});
            }
        }
        return true;
    }
    // Without an active tunnel, or with the confirmation switched off in the preferences, there is
    // no quit question to test, so the step does not apply.
    if (!reach_main() || !world_.controller().tunnels()->has_active() ||
        !world_.controller().config().preferences.confirm_quit_with_active_sessions)
    {
        return false;
    }
    // Quitting for real ends the run: here the question is always turned down.
    answer(arg(args, 0) == "close" ? "close" : "reject");
    if (world_.window().close() || !world_.window().isVisible())
    {
        found_->push_back({"quit", "the window closed although the quit question was turned down"});
        // Brings the window back after the finding, so that later steps still have one to work on.
        world_.window().show();
    }
    return true;
}

} // namespace velmora::app::explore
