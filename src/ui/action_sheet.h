#pragma once

#include "aws/model/instance.h"
#include "core/connection_command.h"
#include "sessions/tunnel_rows.h"

#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QButtonGroup;
class QTimer;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmora::ui
{

inline constexpr int SHEET_WIDTH = 460; // px, the minimum width of every sheet
inline constexpr int GLYPH_SIZE = 16;   // px
inline constexpr const char* SHELL_ACTION_TEXT = "Open shell in Terminal";
// The sheets' glyphs. The copy glyph is drawn, not taken from a font: few fonts have two joined squares.
inline constexpr const char* COPY_GLYPH = "⧉";
inline constexpr const char* START_GLYPH = "▶";
inline constexpr const char* STOP_GLYPH = "■";
inline constexpr const char* BROWSE_GLYPH = "↗";

enum class ActionRole
{
    PLAIN,
    PRIMARY,
    DANGER,
};

// "Switch to the {profile} profile to edit this tunnel".
QString foreign_profile_tip(const QString& profile);

// A running tunnel's connection action as the sheet labels it: "Copy psql command", "Copy mysql command",
// "Copy redis-cli command" or "Open in browser".
QString connection_action_text(core::ConnectionClient client);
// The same for the palette, naming the tunnel: "Copy psql command for {name}", …, "Open {name} in browser".
QString connection_palette_title(core::ConnectionClient client, const QString& tunnel_name);

// A glyph centred on a transparent GLYPH_SIZE square, drawn at twice the pixel density; COPY_GLYPH is drawn as
// two overlapping squares.
QIcon glyph_icon(const QString& glyph, const QColor& color);

// All actions for one subject in a window-modal dialog, destroyed when it closes. A sheet decides nothing:
// each action closes the sheet and then emits its request.
class ActionSheet : public QDialog
{
    Q_OBJECT

public:
    ActionSheet(const QString& title, QWidget* parent);

    // Action keys and their buttons, in the order added.
    const std::vector<std::pair<QString, QPushButton*>>& buttons() const { return buttons_; }
    QPushButton* button(const QString& key) const;
    QLabel* title_label() const { return title_; }
    QLabel* subtitle_label() const { return subtitle_; }

Q_SIGNALS:
    void copy_requested(const QString& text);

protected:
    QPushButton* add(const QString& key, const QString& text, const QString& glyph, std::function<void()> action,
                     ActionRole role = ActionRole::PLAIN);
    void set_glyph(QPushButton* button, const QString& glyph, ActionRole role);
    void set_subtitle(const QString& text);
    // Puts the shown actions in the grid again, in the order added, so that a hidden one leaves no gap.
    void relayout();
    // Adds a section label and the actions grid under it; subclasses first add what goes above the actions.
    void add_actions_section();
    void add_section(const QString& text);
    QVBoxLayout* body() const { return body_; }

    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_ui(const QString& title);
    void run(const std::function<void()>& action);
    void place(QPushButton* button);
    // The nearest enabled action in the arrow's direction, if any.
    QPushButton* neighbour(const QPushButton* from, int key) const;

    QVBoxLayout* body_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QPushButton* close_ = nullptr;
    std::vector<std::pair<QString, QPushButton*>> buttons_;
    std::vector<QPushButton*> placed_; // in the grid, in order
    int cells_ = 0;
};

// The sheet of one instance: shell, new tunnel, favourite, the four copies and, for a hand-added one, Remove.
class InstanceSheet : public ActionSheet
{
    Q_OBJECT

public:
    InstanceSheet(const aws::Instance& instance, bool favorite, const QString& start_session_command,
                  const QString& ssh_command, const QString& ssh_config_entry, QWidget* parent = nullptr);

    const QString& instance_id() const { return instance_id_; }

Q_SIGNALS:
    void launch_requested(const QString& instance_id);
    void tunnel_requested(const QString& instance_id);
    void favorite_toggled(const QString& instance_id);
    void remove_requested(const QString& instance_id);

private:
    QString instance_id_;
};

// The sheet of one tunnel: the environment picker, Start / Stop / Retry, the endpoint copy and, while running, the
// destination's client command or browser, Edit, Duplicate and Remove. The main view refreshes it on every change
// of the tunnel rows while it is open.
class TunnelSheet : public ActionSheet
{
    Q_OBJECT

public:
    TunnelSheet(const sessions::TunnelRow& row, std::optional<std::string> current_profile, QWidget* parent = nullptr);

    // Re-renders from a fresh row of the same tunnel.
    void refresh(const sessions::TunnelRow& row);

    const QString& tunnel_id() const { return tunnel_id_; }
    // Environment value ("prod", …, empty for none) to its picker button, in picker order.
    const std::vector<std::pair<QString, QPushButton*>>& environment_buttons() const { return environment_buttons_; }
    QPushButton* environment_button(const QString& value) const;

Q_SIGNALS:
    void toggle_requested(const QString& tunnel_id);
    // Its connection command: copy it, or open its address (the main view looks the row up at that moment).
    void connection_requested(const QString& tunnel_id);
    // Offered while an automatic restart is pending: the tunnel stays failed and is not retried.
    void stop_requested(const QString& tunnel_id);
    // Offered when its local port was taken: save `port` as the tunnel's local port and start it.
    void use_port_requested(const QString& tunnel_id, int port);
    void edit_requested(const QString& tunnel_id);
    void duplicate_requested(const QString& tunnel_id);
    void remove_requested(const QString& tunnel_id);
    // The value is "prod", "staging", "dev", "local", or empty for none.
    void environment_changed(const QString& tunnel_id, const QString& environment);

private:
    void add_picker();
    void on_environment_picked(const QString& value);

    // Why it failed and when it is retried, above everything else; the countdown moves on each second.
    void show_reason();
    // The running destination's client command or browser action, or none.
    void show_connection();

    QString tunnel_id_;
    std::optional<std::string> current_profile_;
    sessions::TunnelRow row_;
    QLabel* reason_ = nullptr;
    QTimer* countdown_ = nullptr;
    QButtonGroup* picker_ = nullptr;
    std::vector<std::pair<QString, QPushButton*>> environment_buttons_;
};

} // namespace velmora::ui
