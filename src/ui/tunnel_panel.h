#pragma once

#include "core/ui_state.h"
#include "sessions/tunnel_rows.h"
#include "ui/widgets/column_width_keeper.h"
#include "ui/widgets/header_sort.h"

#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace velmora::ui
{

class HoverTable;
class NarrowFit;
class RowButtons;
class RowWindow;
class StatusDot;
struct TokenTable;
struct TunnelCells;

// How often the uptime of the running tunnels in view moves on.
inline constexpr int UPTIME_TICK_MS = 1000;

struct TunnelPanelSettings
{
    int width_save_delay_ms = WIDTH_SAVE_DELAY_MS;
    int uptime_tick_ms = UPTIME_TICK_MS; // 0: the uptime moves on only when a row is rendered again
    // The local wall-clock time uptimes are measured against.
    std::function<core::LocalDateTime()> clock = [] { return sessions::local_now(); };
};

// The Tunnels page: a filter, "+ New Tunnel" and a table of the profile's tunnels under group header rows
// (Active first, then the idle ones by environment), each with its status dot, name and target, local port,
// destination and one Start / Stop / Retry button. It renders the rows it is given and emits requests; it is
// also the hub every tunnel request goes through, whatever started it. Only the rows in view hold items and
// widgets.
class TunnelPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr int COLUMN_DOT = 0;
    static constexpr int COLUMN_NAME = 1;
    static constexpr int COLUMN_SOURCE = 2;
    static constexpr int COLUMN_DESTINATION = 3;
    static constexpr int COLUMN_ACTIONS = 4;
    static constexpr int COLUMN_COUNT = 5;

    static constexpr int SOURCE_CHARS = 6;
    static constexpr int SOURCE_PADDING = 24;   // px
    static constexpr int GROUP_ROW_HEIGHT = 28; // px
    static constexpr int ACTIONS_MARGIN = 8;    // px, each side of the toggle button's column
    static constexpr int FIT_SAMPLE_ROWS = 200; // rows the one-time fit of the Destination column measures
    // Long RDS and ElastiCache host names show whole where the window has room; Name takes what is left.
    static constexpr int DESTINATION_FIT_CAP = 460; // px
    static constexpr int NAME_KEEPS_WIDTH = 195;    // px of the Tunnel column (tag and name) Destination gives way to
    static constexpr const char* NO_TUNNELS_TEXT =
        "No tunnels yet for this profile.\n\nClick “+ New Tunnel” to add one.";
    static constexpr const char* NO_MATCH_TEXT = "No tunnels match this filter.";

    explicit TunnelPanel(QWidget* parent = nullptr, TunnelPanelSettings settings = {});
    ~TunnelPanel() override;

    // Replaces every row and rebuilds, keeping the selection. `now` measures uptimes; absent: the clock.
    void set_rows(std::vector<sessions::TunnelRow> rows, std::optional<core::LocalDateTime> now = std::nullopt);
    // One tunnel's state changed: re-renders its row alone unless its group or a status sort moves it.
    void update_row(const std::string& tunnel_id, sessions::TunnelRow row,
                    std::optional<core::LocalDateTime> now = std::nullopt);
    // Renders the uptime of the running tunnels in view again, and nothing else.
    void refresh_uptimes(std::optional<core::LocalDateTime> now = std::nullopt);

    const std::vector<sessions::TunnelRow>& rows() const { return rows_; }
    int row_count() const { return static_cast<int>(rows_.size()); }
    std::optional<sessions::TunnelRow> row_at(const std::string& tunnel_id) const;
    std::vector<std::string> tunnel_ids() const;
    std::optional<int> visual_row_for(const std::string& tunnel_id) const;
    QStringList group_headers() const { return group_headers_; }
    std::optional<std::string> selected_tunnel_id() const;
    HoverTable* table() const { return table_; }
    int source_width() const;

    void set_filter(const QString& text);
    QString filter_text() const;
    void focus_filter();
    void clear_filter();
    bool filter_has_focus() const;
    // False with no rows to focus.
    bool focus_first_row();
    bool showing_empty_state() const;
    QString empty_message() const;

    core::ColumnWidths column_widths() const;
    void restore_column_widths(const core::ColumnWidths& saved);
    void flush_column_widths();

Q_SIGNALS:
    void new_tunnel_requested();
    void toggle_requested(const QString& tunnel_id);
    void start_requested(const QString& tunnel_id);
    void stop_requested(const QString& tunnel_id);
    void edit_requested(const QString& tunnel_id);
    void duplicate_requested(const QString& tunnel_id);
    void remove_requested(const QString& tunnel_id);
    // Its local port was taken: save `port` instead and start it.
    void use_port_requested(const QString& tunnel_id, int port);
    // The value is "prod", "staging", "dev", "local", or empty for none.
    void environment_changed(const QString& tunnel_id, const QString& environment);
    void sheet_requested(const QString& tunnel_id);
    // Never emitted when the selection becomes empty.
    void selection_changed(const QString& tunnel_id);
    void rows_changed();
    void column_widths_changed();

protected:
    void changeEvent(QEvent* event) override;

private:
    enum class Scroll
    {
        KEEP,
        TO_TOP,
    };

    static constexpr int HEADER_ENTRY = -1;
    static constexpr const char* TUNNEL_ID_PROPERTY = "velmora_tunnel_id";

    // The field a header sorts by, or none for a column that does not sort.
    static std::optional<sessions::TunnelSortField> sort_field_of(int column);
    // Listed under "Active": a session that is not idle, a failed one included.
    static bool in_active_group(const sessions::TunnelRow& row);

    // What a rebuild keeps, by tunnel ID: taken while the table still shows the rows it was built from.
    struct Kept
    {
        std::optional<std::string> selected;
        std::optional<std::pair<std::string, int>> focused;
    };

    void build_ui();
    void build_table();
    Kept kept() const { return {selected_tunnel_id(), focused_button()}; }
    void rebuild(Scroll scroll) { rebuild(scroll, kept()); }
    void rebuild(Scroll scroll, const Kept& kept);
    // The handed-in rows sorted, filtered and grouped as the table shows them.
    std::vector<sessions::TunnelGroupOrder> grouped_rows() const;
    void lay_out_groups(const std::vector<sessions::TunnelGroupOrder>& groups);
    // Records which table row shows what for the given groups; touches no table row.
    void index_groups(const std::vector<sessions::TunnelGroupOrder>& groups);
    void set_header_row(int row, const QString& text);
    // Lays the given groups out over the rows as built: a row whose content changed shows its new tunnel or
    // header, and a row in view keeps its widgets, which show the new tunnel. The changed tunnel's row is
    // rendered again wherever it lands. False, with nothing changed, when the empty state comes or goes.
    bool lay_out_in_place(std::size_t changed, const std::vector<sessions::TunnelGroupOrder>& groups);
    void fit_once();
    void fill_items(int row);
    void put_items(int row, const TunnelCells& cells);
    void fill_widgets(int row);
    // Shows a tunnel on a row's dot and toggle button, new or kept from the tunnel the row showed before.
    void show_on_widgets(const TunnelCells& cells, StatusDot& dot, QPushButton& toggle);
    // Renders a filled tunnel row again from its record, keeping its widgets.
    void render_row(int row);
    void update_uptime_timer();
    void on_cell_clicked(int row, int column);
    void on_header_clicked(int column);
    void on_selection_changed();
    void request_sheet_for_selection();
    bool is_header_row(int row) const;
    const sessions::TunnelRow* shown_at(int row) const;
    // The tunnel whose row button has the keyboard focus, and which of its buttons.
    std::optional<std::pair<std::string, int>> focused_button() const;
    QIcon tag_icon(core::Environment environment, const TokenTable& tokens);

    TunnelPanelSettings settings_;

    QLineEdit* filter_ = nullptr;
    QPushButton* new_button_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    HoverTable* table_ = nullptr;
    QLabel* empty_label_ = nullptr;
    ColumnWidthKeeper* widths_ = nullptr;
    NarrowFit* narrow_ = nullptr;
    RowWindow* window_ = nullptr;
    RowButtons* buttons_ = nullptr;
    QTimer* uptime_timer_ = nullptr;

    // As handed in; a state change replaces its row in place, so the records below hold indexes into it.
    std::vector<sessions::TunnelRow> rows_;
    std::unordered_map<std::string, std::size_t> index_of_; // tunnel ID to its index in rows_
    std::vector<int> entries_;     // table row to index in rows_, HEADER_ENTRY for a group header
    std::vector<int> visual_rows_; // index in rows_ to table row, -1 when not shown
    std::size_t shown_count_ = 0;
    std::vector<int> header_rows_;
    QStringList group_headers_;
    std::vector<std::string> header_labels_; // group label of each header row, in order
    HeaderSort sort_;
    core::LocalDateTime now_{};
    bool fitted_ = false;
    bool reselecting_ = false;
    std::map<std::pair<core::Environment, const TokenTable*>, QIcon> tags_;
};

} // namespace velmora::ui
