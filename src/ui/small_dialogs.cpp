/*
 * Implements the application's small modal dialogs: preferences, about, adding an instance or a
 * profile, and entering an MFA code. They share one pattern: the constructor builds the widgets,
 * and the caller reads the result through accessors or, for preferences, from a signal. The three
 * that take a typed value recheck it on each text change and enable OK only while it is valid. The
 * accessors read the fields afresh on each call, so no second copy of the input can go stale.
 */
#include "ui/small_dialogs.h"

#include "core/text.h"
#include "core/version.h"
#include "sessions/launcher_scripts.h"
#include "ui/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::ui
{
namespace
{

// Goes through std::string because the core's trimming works on that and not on QString.
QString trimmed(const QLineEdit& field)
{
    const std::string text = field.text().toStdString();
    return QString::fromStdString(std::string(core::trim_white_space(text)));
}

// Turns an empty field into "no value", so that callers can tell an unset option from a text.
std::optional<std::string> non_empty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString());
}

QLabel* hint_label()
{
    auto* hint = new QLabel;
    hint->setWordWrap(true);
    // Greyed in the theme's faint colour: a disabled label's grey is too pale to read on a light window.
    hint->setObjectName(QStringLiteral("dialogHint"));
    // The hints quote what the user typed. With automatic format detection, input that looks like
    // markup would be rendered instead of shown as written.
    hint->setTextFormat(Qt::PlainText);
    return hint;
}

// A path field with its "Browse…" button on one row.
QWidget* path_row(QLineEdit* field, QPushButton* browse)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    // Without the layout's default margins the field lines up with the plain fields in the other
    // form rows.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field, 1);
    layout->addWidget(browse);
    return row;
}

} // namespace

// Keeps a reference to `dialogs`, which must therefore outlive this dialog. The widgets are
// created without a parent and get one when their layouts are installed in the dialog near the
// end. The values are filled in last, since show_values() touches the input widgets.
PreferencesDialog::PreferencesDialog(const core::Preferences& current, QStringList terminals, Dialogs& dialogs,
                                     QWidget* parent)
    : QDialog(parent), dialogs_(dialogs)
{
    setWindowTitle(QStringLiteral("Preferences"));
    setModal(true);

    aws_ = new QLineEdit;
    plugin_ = new QLineEdit;
    auto* aws_browse = new QPushButton(QStringLiteral("Browse…"));
    auto* plugin_browse = new QPushButton(QStringLiteral("Browse…"));
    aws_browse->setAccessibleName(QStringLiteral("Browse for the AWS CLI"));
    plugin_browse->setAccessibleName(QStringLiteral("Browse for session-manager-plugin"));
    connect(aws_browse, &QPushButton::clicked, this, [this] { browse(*aws_); });
    connect(plugin_browse, &QPushButton::clicked, this, [this] { browse(*plugin_); });

    refresh_ = new QSpinBox;
    refresh_->setRange(MIN_AUTO_REFRESH_SECONDS, MAX_AUTO_REFRESH_SECONDS);
    refresh_->setSuffix(QStringLiteral(" s"));
    check_ = new QSpinBox;
    check_->setObjectName(QStringLiteral("tunnelCheckInterval"));
    // The range has to start at 0: a spin box shows its special text, here "Off", only at its
    // minimum. Small values above 0 can still be entered; to_preferences() raises them.
    check_->setRange(0, MAX_TUNNEL_CHECK_SECONDS);
    check_->setSuffix(QStringLiteral(" s"));
    check_->setSpecialValueText(QStringLiteral("Off"));
    check_->setToolTip(QString::fromUtf8(CHECK_TOOLTIP));
    confirm_quit_ = new QCheckBox(QStringLiteral("Confirm quit while tunnels are running"));
    restart_ = new QCheckBox(QStringLiteral("Automatically restart failed tunnels"));
    restart_->setToolTip(QString::fromUtf8(RESTART_TOOLTIP));
    notifications_ = new QCheckBox(QStringLiteral("Show desktop notifications"));
    notifications_->setObjectName(QStringLiteral("desktopNotifications"));
    notifications_->setToolTip(QString::fromUtf8(NOTIFICATIONS_TOOLTIP));
    keep_running_ = new QCheckBox(QStringLiteral("Keep running in the tray when the window is closed"));
    keep_running_->setObjectName(QStringLiteral("keepRunningInTray"));
    keep_running_->setToolTip(QString::fromUtf8(KEEP_RUNNING_TOOLTIP));
    start_at_login_ = new QCheckBox(QStringLiteral("Start at login"));
    start_at_login_->setObjectName(QStringLiteral("startAtLogin"));
    start_at_login_->setToolTip(QStringLiteral("Starts Velmora when you log in; with “Keep running in the tray” on, "
                                               "it starts in the tray without opening its window."));
    terminal_ = new QComboBox;
    terminal_->addItems(terminals);
    no_browser_ = new QCheckBox(QStringLiteral("Sign in without opening a browser"));
    no_browser_->setObjectName(QStringLiteral("signInNoBrowser"));
    no_browser_->setToolTip(QString::fromUtf8(NO_BROWSER_TOOLTIP));
    sign_in_timeout_ = new QSpinBox;
    sign_in_timeout_->setObjectName(QStringLiteral("signInTimeout"));
    sign_in_timeout_->setRange(MIN_SIGN_IN_TIMEOUT_SECONDS, MAX_SIGN_IN_TIMEOUT_SECONDS);
    sign_in_timeout_->setSuffix(QStringLiteral(" s"));

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("AWS CLI path override"), path_row(aws_, aws_browse));
    form->addRow(QStringLiteral("session-manager-plugin path override"), path_row(plugin_, plugin_browse));
    form->addRow(QStringLiteral("Auto-refresh interval"), refresh_);
    form->addRow(QStringLiteral("Tunnel check interval"), check_);
    form->addRow(confirm_quit_);
    form->addRow(restart_);
    form->addRow(notifications_);
    form->addRow(keep_running_);
    form->addRow(start_at_login_);
    form->addRow(QStringLiteral("Terminal"), terminal_);
    form->addRow(no_browser_);
    form->addRow(QStringLiteral("Sign-in timeout"), sign_in_timeout_);

    auto* footer = new QHBoxLayout;
    auto* reveal = new QPushButton(QStringLiteral("Reveal Config File"));
    auto* export_button = new QPushButton(QStringLiteral("Export Config…"));
    auto* import_button = new QPushButton(QStringLiteral("Import Config…"));
    auto* reset = new QPushButton(QStringLiteral("Reset to Defaults"));
    for (QPushButton* button : {reveal, export_button, import_button, reset})
    {
        // Return in a field saves; it must not press one of these.
        button->setAutoDefault(false);
        footer->addWidget(button);
    }
    footer->addStretch(1);
    connect(reveal, &QPushButton::clicked, this, &PreferencesDialog::reveal_config_requested);
    connect(export_button, &QPushButton::clicked, this, &PreferencesDialog::export_requested);
    connect(import_button, &QPushButton::clicked, this, &PreferencesDialog::import_requested);
    // Only refills the fields with the defaults. Nothing is stored until Save, and Cancel still
    // drops the reset.
    connect(reset, &QPushButton::clicked, this, [this] { show_values(core::Preferences{}); });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    // Emits the values before closing, so a directly connected receiver runs while the dialog is
    // still open. Cancel emits nothing.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        Q_EMIT saved(to_preferences());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(footer);
    layout->addWidget(buttons);

    show_values(current);
}

// The counterpart of to_preferences(): a preference edited here needs a line in both. It fills the
// dialog at first and again on a reset, so it must set every field and not rely on what was there.
void PreferencesDialog::show_values(const core::Preferences& preferences)
{
    aws_->setText(QString::fromStdString(preferences.aws_binary.value_or(std::string())));
    plugin_->setText(QString::fromStdString(preferences.plugin_binary.value_or(std::string())));
    // Out of range shows as the nearest bound.
    refresh_->setValue(static_cast<int>(std::clamp<std::int64_t>(preferences.auto_refresh_seconds,
                                                                 MIN_AUTO_REFRESH_SECONDS, MAX_AUTO_REFRESH_SECONDS)));
    // Off stays off; on, what the checks really run at.
    const auto interval = preferences.tunnel_check_interval();
    // The value is capped as a 64-bit number before the cast, so a huge stored interval becomes
    // the maximum and cannot wrap in an int. No interval becomes 0, which the box shows as "Off".
    check_->setValue(interval ? static_cast<int>(std::min<std::int64_t>(interval->count(), MAX_TUNNEL_CHECK_SECONDS))
                              : 0);
    confirm_quit_->setChecked(preferences.confirm_quit_with_active_sessions);
    restart_->setChecked(preferences.restart_failed_tunnels);
    notifications_->setChecked(preferences.desktop_notifications);
    keep_running_->setChecked(preferences.keep_running_in_tray);
    start_at_login_->setChecked(preferences.start_at_login);
    no_browser_->setChecked(preferences.sign_in_no_browser);
    sign_in_timeout_->setValue(static_cast<int>(std::clamp<std::int64_t>(
        preferences.sign_in_timeout_seconds, MIN_SIGN_IN_TIMEOUT_SECONDS, MAX_SIGN_IN_TIMEOUT_SECONDS)));
    // findText() answers -1 for a terminal that is not in the list; max() turns that into 0, the
    // first entry. Saving then stores that first entry, because to_preferences() reads the text
    // shown.
    const int listed = terminal_->findText(QString::fromStdString(preferences.terminal));
    terminal_->setCurrentIndex(std::max(listed, 0));
}

void PreferencesDialog::browse(QLineEdit& field)
{
    const auto chosen =
        dialogs_.open_file_name(this, FileRequest{QStringLiteral("Select Binary"), field.text(), QString()});
    // Without a choice the field keeps what was typed.
    if (chosen)
    {
        field.setText(QString::fromStdString(chosen->string()));
    }
}

// Starts from default preferences and not from those the dialog was opened with, so a preference
// that has no line here would be saved as its default.
core::Preferences PreferencesDialog::to_preferences() const
{
    core::Preferences preferences;
    preferences.aws_binary = non_empty(trimmed(*aws_));
    preferences.plugin_binary = non_empty(trimmed(*plugin_));
    preferences.auto_refresh_seconds = refresh_->value();
    // 0 is kept as it is because it means off. Any other value is raised to the least interval the
    // core allows, so a 1 entered in the box is saved as that least value when it is larger.
    preferences.tunnel_check_seconds =
        check_->value() == 0 ? 0 : std::max<std::int64_t>(check_->value(), core::LEAST_TUNNEL_CHECK_SECONDS);
    preferences.confirm_quit_with_active_sessions = confirm_quit_->isChecked();
    preferences.restart_failed_tunnels = restart_->isChecked();
    preferences.desktop_notifications = notifications_->isChecked();
    preferences.keep_running_in_tray = keep_running_->isChecked();
    preferences.start_at_login = start_at_login_->isChecked();
    preferences.sign_in_no_browser = no_browser_->isChecked();
    preferences.sign_in_timeout_seconds = sign_in_timeout_->value();
    preferences.terminal = terminal_->currentText().toStdString();
    return preferences;
}

AboutDialog::AboutDialog(const std::filesystem::path& resources, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About Velmora"));
    setModal(true);
    setFixedWidth(WIDTH);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    icon_ = new QLabel;
    // The fixed size keeps the icon's place in the layout even when no image can be loaded.
    icon_->setFixedSize(ICON_SIZE, ICON_SIZE);
    QPixmap icon(QString::fromStdString((resources / APP_ICON_FILE).string()));
    // A pixmap is null when the file is missing or when Qt has no reader for its format; the PNG
    // is tried in both cases. If that fails too, the label stays empty and the dialog still opens.
    if (icon.isNull())
    {
        icon.load(QString::fromStdString((resources / APP_ICON_PNG_FILE).string()));
    }
    if (!icon.isNull())
    {
        // Fits the image inside the square without stretching it: one twice as wide as high fills
        // the width and half the height.
        icon_->setPixmap(icon.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    layout->addWidget(icon_, 0, Qt::AlignHCenter);

    auto* name = new QLabel(QStringLiteral("Velmora"));
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() + 2);
    name->setFont(bold);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addWidget(new QLabel(QStringLiteral("Version %1").arg(QString::fromUtf8(core::PROGRAM_VERSION))), 0,
                      Qt::AlignHCenter);

    layout->addSpacing(6);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    layout->addSpacing(6);

    logo_ = new QLabel;
    const QPixmap logo(QString::fromStdString((resources / MAKER_LOGO_FILE).string()));
    if (!logo.isNull())
    {
        logo_->setPixmap(logo.scaledToHeight(LOGO_HEIGHT, Qt::SmoothTransformation));
    }
    layout->addWidget(logo_, 0, Qt::AlignHCenter);

    layout->addSpacing(6);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // Close has the reject role in a button box, so rejected is the signal it sends; there is no
    // accepted to connect.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons, 0, Qt::AlignHCenter);
}

AddInstanceDialog::AddInstanceDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Add instance by ID"));
    setModal(true);
    id_ = new QLineEdit;
    id_->setPlaceholderText(QStringLiteral("i-0123456789abcdef0"));
    label_ = new QLineEdit;
    label_->setPlaceholderText(QStringLiteral("optional, e.g. bastion-legacy"));
    hint_ = hint_label();
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Instance ID"), id_);
    form->addRow(QStringLiteral("Label"), label_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hint_);
    layout->addWidget(buttons_);

    connect(id_, &QLineEdit::textChanged, this, &AddInstanceDialog::revalidate);
    // No textChanged comes for a field that starts empty, so the first check is made by hand. It
    // disables OK and sets the hint, and therefore has to follow the creation of both.
    revalidate();
}

std::string AddInstanceDialog::instance_id() const
{
    return trimmed(*id_).toStdString();
}

// A label of nothing but white space counts as none, since it is trimmed before the test for
// empty.
std::optional<std::string> AddInstanceDialog::label() const
{
    return non_empty(trimmed(*label_));
}

bool AddInstanceDialog::is_valid() const
{
    return core::is_manual_instance_id(instance_id());
}

// Setting a different ID fires textChanged, so the OK button and the hint follow without a call to
// revalidate() here.
void AddInstanceDialog::set_values(const QString& id, const QString& label)
{
    id_->setText(id);
    label_->setText(label);
}

QString AddInstanceDialog::hint_text() const
{
    return hint_->text();
}

QPushButton* AddInstanceDialog::ok_button() const
{
    return buttons_->button(QDialogButtonBox::Ok);
}

void AddInstanceDialog::revalidate()
{
    ok_button()->setEnabled(is_valid());
    const QString text = trimmed(*id_);
    // An empty field gets the plain hint and no complaint, although OK is disabled. Both arguments
    // are filled in one pass, so a "%2" typed by the user is shown as typed and not replaced by
    // the hint.
    hint_->setText(!text.isEmpty() && !is_valid()
                       ? QStringLiteral("“%1” is not a valid instance ID. %2").arg(text, QString::fromUtf8(HINT))
                       : QString::fromUtf8(HINT));
}

// `existing` holds the names already taken. It is copied once, when the dialog opens, so profiles
// added elsewhere while it is open are not noticed.
AddProfileDialog::AddProfileDialog(QStringList existing, QWidget* parent)
    : QDialog(parent), existing_(std::move(existing))
{
    setWindowTitle(QStringLiteral("Add profile"));
    setModal(true);
    name_ = new QLineEdit;
    name_->setPlaceholderText(QStringLiteral("prod"));
    hint_ = hint_label();
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Profile name"), name_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hint_);
    layout->addWidget(buttons_);

    connect(name_, &QLineEdit::textChanged, this, &AddProfileDialog::revalidate);
    revalidate();
}

std::string AddProfileDialog::profile_name() const
{
    return trimmed(*name_).toStdString();
}

bool AddProfileDialog::is_valid() const
{
    const std::string name = profile_name();
    // The comparison is exact and respects case: with "prod" in the list, "prod" is refused but
    // "Prod" is not found there.
    return sessions::is_valid_profile_name(name) && !existing_.contains(QString::fromStdString(name));
}

QString AddProfileDialog::hint_text() const
{
    return hint_->text();
}

QPushButton* AddProfileDialog::ok_button() const
{
    return buttons_->button(QDialogButtonBox::Ok);
}

void AddProfileDialog::revalidate()
{
    ok_button()->setEnabled(is_valid());
    const QString name = trimmed(*name_);
    const QString hint = QString::fromUtf8(HINT);
    // A name already taken can be perfectly well formed, so the format test below would not catch
    // it. Testing for it first also means that a name failing both tests is reported as existing.
    if (!name.isEmpty() && existing_.contains(name))
    {
        hint_->setText(QStringLiteral("“%1” is already a profile. %2").arg(name, hint));
    }
    else if (!name.isEmpty() && !sessions::is_valid_profile_name(name.toStdString()))
    {
        hint_->setText(QStringLiteral("“%1” is not a usable profile name. %2").arg(name, hint));
    }
    else
    {
        hint_->setText(hint);
    }
}

MfaCodeDialog::MfaCodeDialog(const QString& profile, const QString& serial, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("MFA code for %1").arg(profile));
    setModal(true);
    code_ = new QLineEdit;
    code_->setObjectName(QStringLiteral("mfaCode"));
    code_->setMaxLength(CODE_DIGITS);
    code_->setPlaceholderText(QStringLiteral("123456"));
    code_->setInputMethodHints(Qt::ImhDigitsOnly);
    // The validator judges each edit, so it has to accept partial codes such as "12"; whether the
    // code is complete is decided by is_valid(). The 6 is written out here and there, so a change
    // to CODE_DIGITS must be made in both patterns. The field is the validator's parent because
    // setValidator() does not take ownership.
    code_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), code_));
    serial_ = new QLabel(serial);
    serial_->setObjectName(QStringLiteral("mfaSerial"));
    serial_->setTextFormat(Qt::PlainText);
    // Lets the user select and copy the serial with the mouse.
    serial_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Device"), serial_);
    form->addRow(QStringLiteral("Code"), code_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Enter the %1-digit code your MFA device shows.").arg(CODE_DIGITS)));
    layout->addLayout(form);
    layout->addWidget(buttons_);
    connect(code_, &QLineEdit::textChanged, this, [this] { ok_button()->setEnabled(is_valid()); });
    // The field starts empty and sends no textChanged, so OK is disabled by hand until six digits
    // are entered.
    ok_button()->setEnabled(false);
}

QString MfaCodeDialog::code() const
{
    // Needs no trimming, unlike the other dialogs' fields: the validator keeps spaces from being
    // typed.
    return code_->text();
}

bool MfaCodeDialog::is_valid() const
{
    // Static, so the pattern is built once and not at each keystroke. "12345" does not match and
    // "123456" does.
    static const QRegularExpression SIX_DIGITS(QStringLiteral("^[0-9]{6}$"));
    return SIX_DIGITS.match(code_->text()).hasMatch();
}

QPushButton* MfaCodeDialog::ok_button() const
{
    return buttons_->button(QDialogButtonBox::Ok);
}

} // namespace velmora::ui
