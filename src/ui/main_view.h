#pragma once

#include "aws/model/instance.h"
#include "aws/model/profile.h"
#include "core/enum_text.h"
#include "sessions/tunnel_rows.h"
#include "ui/command_palette.h"
#include "ui/instance_list.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/toast.h"

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QComboBox;
class QFrame;
class QDialog;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;

namespace velmora::ui
{

class ActionSheet;
class Banner;
class Dialogs;
class InstanceSheet;
class TunnelSheet;

// The pages in sidebar order: the navigation row, the index in the page stack and, plus one, the shortcut digit.
enum class Page
{
    INSTANCES = 0,
    TUNNELS = 1,
    ACTIVITY = 2,
};

inline constexpr std::array<Page, 3> PAGES = {Page::INSTANCES, Page::TUNNELS, Page::ACTIVITY};

inline constexpr core::EnumTexts<Page, 3> PAGE_LABELS{{
    {Page::INSTANCES, "Instances"},
    {Page::TUNNELS, "Tunnels"},
    {Page::ACTIVITY, "Activity"},
}};

inline std::string_view to_text(Page page)
{
    return core::text_of(PAGE_LABELS, page);
}

inline constexpr int SIDEBAR_WIDTH = 220;        // px, from a view this wide on
inline constexpr int SIDEBAR_NARROW_WIDTH = 160; // px, at the window's narrowest
inline constexpr int SIDEBAR_FULL_FROM = 960;    // px of view width
inline constexpr int SIDEBAR_NARROW_AT = 720;    // px of view width

// The sidebar gives way to the pages as the view narrows, so names in the tables stay readable.
int sidebar_width_for(int view_width);
inline constexpr const char* NOT_SIGNED_IN = "Not signed in";
inline constexpr const char* ALL_PROFILES = "All profiles";
// Item data roles of a navigation row: its count text and whether the count is live (tunnels running).
inline constexpr int NAV_COUNT_ROLE = Qt::UserRole + 1;
inline constexpr int NAV_LIVE_ROLE = Qt::UserRole + 2;

// "{account} · {user}" of an ARN, or the user alone when it names no account.
QString short_arn(const QString& arn);

// Timing settings of the pages, so tests run in milliseconds.
struct MainViewSettings
{
    InstanceListSettings instances{};
    TunnelPanelSettings tunnels{};
    ActivityViewSettings activity{};
    ToastDurations toast{};
};

// The working surface once the environment check passed: a header bar with the profile selector, a sidebar
// with the pages, running tunnels and favourites, and the Instances, Tunnels and Activity pages under a
// banner, with a toast over everything. It decides nothing: every request from rows, sheets, the palette,
// the sidebar and the menus ends in the same few signals of the instance list and the tunnel panel.
class MainView : public QWidget
{
    Q_OBJECT

public:
    // `dialogs` asks the removal question; it must outlive the view.
    explicit MainView(Dialogs& dialogs, QWidget* parent = nullptr, MainViewSettings settings = {});
    ~MainView() override;
    MainView(const MainView&) = delete;
    MainView& operator=(const MainView&) = delete;

    // Header.
    void set_profiles(std::vector<aws::Profile> profiles, const std::optional<std::string>& selected);
    void select_profile(const std::string& name);
    std::optional<std::string> current_profile() const;
    // The selector's "All profiles" entry, after the profiles and a separator (with two profiles or more).
    void select_all_profiles();
    bool showing_all_profiles() const;
    std::vector<std::string> profile_names() const;
    QString item_text(int index) const;
    // The selector's row of the first profile: 2 once "All profiles" and its separator lead the list.
    int first_profile_row() const;
    QString region_text() const;
    // The regions the selected profile lists: "eu-west-1 + 2" for three; one or none, the profile's own.
    void show_regions(const std::vector<std::string>& regions);
    void set_identity(const std::optional<std::string>& arn);
    // When the sign-in behind the identity ends, for its tooltip; empty for none.
    void set_identity_expiry(const QString& note);
    QString identity_text() const;
    QString identity_label() const;
    void set_instances(std::vector<aws::Instance> instances);
    // How old the rows are ("Updated 4 min ago"), beside the summary; empty for rows just discovered.
    void set_freshness(const QString& note);
    QString freshness() const { return freshness_; }
    void set_busy(bool busy);
    bool is_busy() const;
    void show_toast(const QString& message, bool error = false);

    // Pages and keys.
    Page current_page() const;
    void show_page(Page page);
    void focus_filter();
    void escape();

    // One path per action.
    std::optional<sessions::TunnelRow> selected_tunnel_row() const;
    void launch_selected();
    void toggle_tunnel(const QString& tunnel_id);
    void toggle_selected_tunnel();
    void copy_text(const QString& text);
    void copy_selected();
    // A running tunnel's connection command, as its row is now: copied, or its address asked to be opened.
    void use_connection(const QString& tunnel_id);
    void remove_tunnel_asking(const QString& tunnel_id);
    bool confirm_remove_tunnel(const QString& name);

    // Overlays, one at a time.
    ActionSheet* sheet() const;
    CommandPalette* command_palette() const;
    bool modal_open() const;
    void close_overlays();
    InstanceSheet* open_instance_sheet(const QString& instance_id);
    TunnelSheet* open_tunnel_sheet(const QString& tunnel_id);
    std::vector<Command> palette_commands();
    CommandPalette* open_palette();
    // The window's menu items the palette lists after the view's own commands, asked at each opening.
    void set_menu_commands(std::function<std::vector<Command>()> source) { menu_commands_ = std::move(source); }
    // Every profile's instances the palette also finds (each naming its profile), asked at each opening; a
    // chosen one asks for its shell through shell_elsewhere_requested.
    void set_everywhere(std::function<std::vector<aws::Instance>()> source) { everywhere_ = std::move(source); }
    // Every profile's tunnels, for the palette's Start of a tunnel the Tunnels page does not list.
    void set_every_tunnel(std::function<std::vector<sessions::TunnelRow>()> source)
    {
        every_tunnel_ = std::move(source);
    }

    // Sidebar.
    QString nav_text(Page page) const;
    QStringList running_entries() const;
    QStringList favorite_entries() const;

    Banner* banner() const { return banner_; }
    InstanceList* instances() const { return instances_; }
    TunnelPanel* tunnels() const { return tunnels_; }
    ActivityView* activity() const { return activity_; }
    // Laid out by the window's status bar, never by the view.
    QLabel* summary() const { return summary_.data(); }
    Toast* toast() const { return toast_; }
    QComboBox* profile_selector() const { return profile_box_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QListWidget* nav_list() const { return nav_; }

Q_SIGNALS:
    void profile_changed(const QString& profile);
    void all_profiles_requested();
    // The selector's context menu: which regions that profile is listed in.
    void regions_requested(const QString& profile);
    void refresh_requested();
    void refresh_all_requested();
    void palette_requested();
    // The palette's "Sign in to {profile}".
    void sign_in_requested(const QString& profile);
    // Open this address in the desktop's browser.
    void browse_requested(const QString& url);
    // Something that decides which menu actions apply has changed.
    void context_changed();
    // A shell on an instance of a profile not on screen, from the palette.
    void shell_elsewhere_requested(const aws::Instance& instance);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build_ui();
    QWidget* build_header();
    QWidget* build_sidebar();
    QWidget* build_content();
    void wire();
    void wire_keys();

    void on_profile_index_changed(int index);
    void refresh_sidebar();
    void refresh_activity_count();
    // The profile shown at a row of the selector; none for "All profiles" and the separator.
    std::optional<std::size_t> profile_at_row(int row) const;
    void refresh_summary();
    void set_nav_count(Page page, const QString& count, bool live);
    void fill_running(const std::vector<sessions::TunnelRow>& rows);
    void fill_favorites(const std::vector<aws::Instance>& instances);
    void follow_tunnel_sheet();
    void add_connection_commands(std::vector<Command>& commands);
    void follow_instance_sheet();
    void close_palette();
    void open_overlay(QDialog* overlay);
    void on_slash();
    void focus_page();

    Dialogs& dialogs_;
    MainViewSettings settings_;
    std::vector<aws::Profile> profiles_;
    std::optional<std::string> arn_;
    QString identity_expiry_;
    QString freshness_;

    QComboBox* profile_box_ = nullptr;
    QLabel* region_ = nullptr;
    QLabel* identity_ = nullptr;
    QPushButton* jump_button_ = nullptr;
    QPushButton* refresh_button_ = nullptr;

    QFrame* sidebar_ = nullptr;
    QListWidget* nav_ = nullptr;
    QLabel* running_empty_ = nullptr;
    QListWidget* running_ = nullptr;
    QLabel* favorites_empty_ = nullptr;
    QListWidget* favorites_ = nullptr;

    Banner* banner_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    InstanceList* instances_ = nullptr;
    TunnelPanel* tunnels_ = nullptr;
    ActivityView* activity_ = nullptr;
    QPointer<QLabel> summary_;
    Toast* toast_ = nullptr;

    QPointer<ActionSheet> sheet_;
    QPointer<CommandPalette> palette_;
    std::function<std::vector<Command>()> menu_commands_;
    std::function<std::vector<aws::Instance>()> everywhere_;
    std::function<std::vector<sessions::TunnelRow>()> every_tunnel_;
};

} // namespace velmora::ui
