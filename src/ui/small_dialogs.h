#pragma once

// The small modal dialogs: Preferences, About, and the two that ask for something to add (an instance by
// ID, a profile name). They edit values and hand them back; the controller stores and applies them.

#include "core/config.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace velmora::ui
{

class Dialogs;

inline constexpr int MIN_AUTO_REFRESH_SECONDS = 30;
inline constexpr int MAX_AUTO_REFRESH_SECONDS = 3600;
inline constexpr int MAX_TUNNEL_CHECK_SECONDS = 3600;
inline constexpr int MIN_SIGN_IN_TIMEOUT_SECONDS = 30;
inline constexpr int MAX_SIGN_IN_TIMEOUT_SECONDS = 1800;

// Edits a copy of the preferences; Save hands the new value back and writes nothing itself.
class PreferencesDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr const char* CHECK_TOOLTIP =
        "How often each running tunnel's destination is asked whether it answers through the tunnel (0 turns the "
        "checks off). Checked tunnels count as in use, so Session Manager's idle timeout does not close them.";
    static constexpr const char* RESTART_TOOLTIP =
        "Retries a failed tunnel with exponential backoff, up to 6 attempts, before giving up. Off by default so "
        "a real failure never goes unnoticed behind a quietly-reconnecting dot.";
    static constexpr const char* NOTIFICATIONS_TOOLTIP =
        "When a tunnel fails, when its automatic restarts give up, and before a sign-in expires; at most one a "
        "minute for each tunnel.";
    static constexpr const char* NO_BROWSER_TOOLTIP =
        "Sign in from the banner without opening a browser: the banner shows the address and code to use on any "
        "device.";
    static constexpr const char* KEEP_RUNNING_TOOLTIP =
        "Closing the window leaves Velmora and its tunnels running: Show Window in the tray icon's menu brings it "
        "back, and Quit there or in the Velmora menu quits. Where the desktop shows no tray icons, closing the "
        "window still quits, since nothing could bring it back.";

    // `terminals`: the emulator names to offer, in the order to list them. `dialogs` runs the file choosers.
    PreferencesDialog(const core::Preferences& current, QStringList terminals, Dialogs& dialogs,
                      QWidget* parent = nullptr);

    core::Preferences to_preferences() const;
    // Shows other values in place of the ones being edited (an import replaced them while the window is open).
    void show_preferences(const core::Preferences& preferences) { show_values(preferences); }

    QLineEdit* aws_field() const { return aws_; }
    QLineEdit* plugin_field() const { return plugin_; }
    QSpinBox* refresh_field() const { return refresh_; }
    QSpinBox* check_field() const { return check_; }
    QCheckBox* confirm_quit_box() const { return confirm_quit_; }
    QCheckBox* restart_box() const { return restart_; }
    QCheckBox* notifications_box() const { return notifications_; }
    QCheckBox* keep_running_box() const { return keep_running_; }
    QCheckBox* start_at_login_box() const { return start_at_login_; }
    QComboBox* terminal_field() const { return terminal_; }
    QCheckBox* no_browser_box() const { return no_browser_; }
    QSpinBox* sign_in_timeout_field() const { return sign_in_timeout_; }

Q_SIGNALS:
    void saved(const velmora::core::Preferences& preferences);
    void reveal_config_requested();
    void export_requested();
    void import_requested();

private:
    void show_values(const core::Preferences& preferences);
    void browse(QLineEdit& field);

    Dialogs& dialogs_;
    QLineEdit* aws_ = nullptr;
    QLineEdit* plugin_ = nullptr;
    QSpinBox* refresh_ = nullptr;
    QSpinBox* check_ = nullptr;
    QCheckBox* confirm_quit_ = nullptr;
    QCheckBox* restart_ = nullptr;
    QCheckBox* notifications_ = nullptr;
    QCheckBox* keep_running_ = nullptr;
    QCheckBox* start_at_login_ = nullptr;
    QComboBox* terminal_ = nullptr;
    QCheckBox* no_browser_ = nullptr;
    QSpinBox* sign_in_timeout_ = nullptr;
};

// The application, its version and its maker. Images that are missing leave their place empty.
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int WIDTH = 340;      // px
    static constexpr int ICON_SIZE = 96;   // px
    static constexpr int LOGO_HEIGHT = 72; // px
    static constexpr const char* APP_ICON_FILE = "AppIcon.icns";
    // Where no image plugin reads .icns (a plain Linux install), the same icon as PNG.
    static constexpr const char* APP_ICON_PNG_FILE = "icons/hicolor/256x256/apps/app.velmora.Velmora.png";
    static constexpr const char* MAKER_LOGO_FILE = "orvane-tech-logo.png";

    // `resources`: the folder holding the application icon and the maker's logo.
    explicit AboutDialog(const std::filesystem::path& resources, QWidget* parent = nullptr);

    QLabel* icon_label() const { return icon_; }
    QLabel* logo_label() const { return logo_; }

private:
    QLabel* icon_ = nullptr;
    QLabel* logo_ = nullptr;
};

// The shared shape of the two add dialogs: fields, a hint that explains what is wrong, OK only when usable.
class AddInstanceDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr const char* HINT = "An instance ID looks like i-0123456789abcdef0.";

    explicit AddInstanceDialog(QWidget* parent = nullptr);

    std::string instance_id() const;
    std::optional<std::string> label() const;
    bool is_valid() const;
    void set_values(const QString& id = {}, const QString& label = {});

    QLineEdit* id_field() const { return id_; }
    QLineEdit* label_field() const { return label_; }
    QString hint_text() const;
    QPushButton* ok_button() const;

private:
    void revalidate();

    QLineEdit* id_ = nullptr;
    QLineEdit* label_ = nullptr;
    QLabel* hint_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

class AddProfileDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr const char* HINT = "Letters, numbers, dots, dashes, underscores or @ only.";

    explicit AddProfileDialog(QStringList existing, QWidget* parent = nullptr);

    std::string profile_name() const;
    bool is_valid() const;

    QLineEdit* name_field() const { return name_; }
    QString hint_text() const;
    QPushButton* ok_button() const;

private:
    void revalidate();

    QStringList existing_;
    QLineEdit* name_ = nullptr;
    QLabel* hint_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

// "MFA code for {profile}": six digits from the device the serial names. OK only with six digits; the code is
// handed back and kept nowhere.
class MfaCodeDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int CODE_DIGITS = 6;

    MfaCodeDialog(const QString& profile, const QString& serial, QWidget* parent = nullptr);

    QString code() const;
    bool is_valid() const;

    QLineEdit* code_field() const { return code_; }
    QLabel* serial_label() const { return serial_; }
    QPushButton* ok_button() const;

private:
    QLineEdit* code_ = nullptr;
    QLabel* serial_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

} // namespace velmora::ui

Q_DECLARE_METATYPE(velmora::core::Preferences)
