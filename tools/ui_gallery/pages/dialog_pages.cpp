// The small dialogs: Preferences with a user's own values, About with our icon and the maker's logo, and the
// two add dialogs empty, rejecting what was typed, and ready to accept.

#include "gallery.h"

#include "ui/dialogs.h"
#include "ui/small_dialogs.h"

#include <QLineEdit>

namespace velmora::gallery
{
namespace
{

// Both Preferences shots share this one object. As a local static it is created on the first call,
// when a dialog is built, and not during static initialisation. It then lives until the program
// exits, so a dialog may keep the reference for as long as it exists.
ui::Dialogs& dialogs()
{
    // Never asked while a picture is taken.
    static ui::QtDialogs real;
    return real;
}

QWidget* preferences()
{
    // Fields not set here keep the defaults of core::Preferences, so a changed default shows up in
    // this picture as well.
    core::Preferences custom;
    custom.aws_binary = "/usr/local/bin/aws";
    custom.auto_refresh_seconds = 120;
    custom.restart_failed_tunnels = true;
    custom.terminal = "kitty";
    // The saved terminal, kitty, is also one of the three names offered, so the choice has a
    // matching entry.
    return new ui::PreferencesDialog(custom, {"kitty", "GNOME Terminal", "xterm"}, dialogs());
}

// Quiet and kept in the tray, with what the tray choice's tooltip tells.
QWidget* preferences_in_tray()
{
    core::Preferences custom;
    custom.desktop_notifications = false;
    custom.keep_running_in_tray = true;
    auto* dialog = new ui::PreferencesDialog(custom, {"kitty", "GNOME Terminal", "xterm"}, dialogs());
    return with_caption(dialog, QStringLiteral("Tooltip of the tray choice: ") +
                                    QString::fromUtf8(ui::PreferencesDialog::KEEP_RUNNING_TOOLTIP));
}

// The values go in after construction, and for the empty shot too, so all three shots take the
// same path. The rejected id i-0123abc has 7 hex digits after the prefix; the accepted one has 17,
// the length of a current EC2 instance id.
QWidget* add_instance(const QString& id, const QString& label)
{
    auto* dialog = new ui::AddInstanceDialog;
    dialog->set_values(id, label);
    return dialog;
}

// The three names passed to the dialog are the profiles already there. That makes "prod" a
// duplicate and "staging" a free name, while "team/dev" is in nobody's list and is refused for its
// form instead. Keep "prod" in the list, or the add_profile_existing shot loses its point.
QWidget* add_profile(const QString& name)
{
    auto* dialog = new ui::AddProfileDialog({"default", "dev-admin", "prod"});
    dialog->name_field()->setText(name);
    return dialog;
}

// Setting the text through the field gives the dialog the same textChanged signal as typing would.
// An empty code leaves the field as it was, so no signal comes and the dialog shows its initial
// state.
QWidget* mfa_code(const QString& code)
{
    auto* dialog = new ui::MfaCodeDialog("admin", "arn:aws:iam::111122223333:mfa/dev-admin");
    dialog->code_field()->setText(code);
    return dialog;
}

// Functions without parameters, such as preferences, are stored as they are; the others need a
// lambda to bind their arguments. The three add_instance shots share one canvas size, as do the
// three add_profile shots, so their pictures can be compared directly.
const PageRegistration dialogs_page([] {
    return Page{"dialogs",
                "Small dialogs",
                {
                    {"preferences", preferences, {}, QSize()},
                    {"preferences_in_tray", preferences_in_tray, {}, QSize(520, 420)},
                    {"about", [] { return new ui::AboutDialog(VELMORA_RESOURCES_DIR); }, {}, QSize(404, 400)},
                    {"add_instance_empty", [] { return add_instance({}, {}); }, {}, QSize(440, 200)},
                    {"add_instance_invalid", [] { return add_instance("i-0123abc", {}); }, {}, QSize(440, 200)},
                    {"add_instance_valid",
                     [] { return add_instance("i-0c0ffee0000000001", "legacy-bastion"); },
                     {},
                     QSize(440, 200)},
                    {"add_profile_existing", [] { return add_profile("prod"); }, {}, QSize(440, 170)},
                    {"add_profile_unusable", [] { return add_profile("team/dev"); }, {}, QSize(440, 170)},
                    {"add_profile_valid", [] { return add_profile("staging"); }, {}, QSize(440, 170)},
                    {"mfa_code_empty", [] { return mfa_code({}); }, {}, QSize(440, 190)},
                    {"mfa_code_valid", [] { return mfa_code("246810"); }, {}, QSize(440, 190)},
                }};
});

} // namespace
} // namespace velmora::gallery
