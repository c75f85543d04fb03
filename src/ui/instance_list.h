#pragma once

#include "aws/model/instance.h"
#include "core/history.h"
#include "core/ui_state.h"
#include "ui/instance_cells.h"
#include "ui/widgets/column_width_keeper.h"
#include "ui/widgets/header_sort.h"

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace velmora::ui
{

class HoverTable;
class NarrowFit;
class RowButtons;
class RowWindow;

struct InstanceListSettings
{
    int width_save_delay_ms = WIDTH_SAVE_DELAY_MS;
    // The current time, against which "Last used" is worded.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// What the rows on screen were discovered under.
struct InstanceContext
{
    std::optional<std::string> profile;
    std::optional<std::string> region;

    bool operator==(const InstanceContext&) const = default;
};

// The Instances page: a filter, the All / Favorites / Recent / Online segments, "+ Add by ID" and a table of
// the profile's instances with a star, name and ID, reachability, last use and Shell and Tunnel buttons.
// It renders what it is given and emits requests; filtering and ordering are the model's pure functions.
// Only the rows in view hold items and buttons, so a fleet of thousands costs a screenful.
class InstanceList : public QWidget
{
    Q_OBJECT

public:
    static constexpr int COLUMN_STAR = 0;
    static constexpr int COLUMN_NAME = 1;
    static constexpr int COLUMN_PILL = 2;
    // Shown only while some row carries its profile (every profile listed) or its region (several regions).
    static constexpr int COLUMN_PROFILE = 3;
    static constexpr int COLUMN_REGION = 4;
    static constexpr int COLUMN_LAST_USED = 5;
    static constexpr int COLUMN_ACTIONS = 6;
    static constexpr int COLUMN_COUNT = 7;
    // Name takes the spare width. As the window narrows it gives way down to what it keeps; then Last used
    // ("5m ago") gives way to its own minimum and goes, so the row buttons stay in view at 720 px (px).
    static constexpr int LAST_USED_KEEPS_WIDTH = 84;
    static constexpr int NAME_MINIMUM_WIDTH = 150;
    // Rows the one-time column fit measures: enough to find a long name, few enough to stay quick.
    static constexpr int FIT_SAMPLE_ROWS = 200;

    explicit InstanceList(QWidget* parent = nullptr, InstanceListSettings settings = {});
    ~InstanceList() override;

    void set_instances(std::vector<aws::Instance> instances);
    // Why the list is empty (if it is), for its empty-state text; cleared by clear().
    void set_empty_cause(EmptyCause cause);
    void clear();
    void set_context(std::optional<std::string> profile, std::optional<std::string> region);
    const InstanceContext& context() const { return context_; }
    // The history of the profile on screen, newest first.
    void set_recent(std::vector<core::RecentAccess> entries);
    std::vector<core::RecentAccess> recent() const { return recent_; }
    void set_favorites(const std::vector<std::string>& ids);
    std::set<std::string> favorites() const;
    void set_launching(const std::string& instance_id, bool launching);
    std::set<std::string> launching_ids() const { return launching_; }

    void set_filter(const QString& text);
    QString filter_text() const;
    // Checks the segment as a click would; ignored while it is disabled.
    void set_filter_mode(aws::FilterMode mode);
    aws::FilterMode filter_mode() const { return mode_; }
    QPushButton* mode_button(aws::FilterMode mode) const;
    void focus_filter();
    void clear_filter();
    // False with no rows to focus.
    bool focus_first_row();

    HoverTable* table() const { return table_; }
    const std::vector<aws::Instance>& instances() const { return instances_; }
    std::vector<std::string> visible_ids() const;
    std::size_t shown_count() const { return visible_.size(); }
    std::optional<aws::Instance> instance_by_id(const std::string& instance_id) const;
    std::optional<aws::Instance> instance_at(int row) const;
    std::optional<std::string> selected_instance_id() const;
    // Selects the instance's row, scrolls it into view and gives the table the keys, as soon as a list holds it
    // (a filter or a segment that hides it is cleared); forgotten once the list shows another profile than
    // `profile` (absent: the one it shows now). A profile just chosen may still have its first list on the way.
    void reveal(const std::string& instance_id, std::optional<std::string> profile = std::nullopt);
    bool showing_empty_state() const;
    QString empty_message() const;

    core::ColumnWidths column_widths() const;
    void restore_column_widths(const core::ColumnWidths& saved);
    void flush_column_widths();

    QString start_session_command(const aws::Instance& instance) const;
    QString ssh_command(const aws::Instance& instance) const;
    QString ssh_config_entry(const aws::Instance& instance) const;

Q_SIGNALS:
    void add_requested();
    // Never emitted by the list itself: the main view forwards the sheet's Remove through it.
    void remove_requested(const QString& instance_id);
    void launch_requested(const QString& instance_id);
    void tunnel_requested(const QString& instance_id);
    void favorite_toggled(const QString& instance_id);
    void sheet_requested(const QString& instance_id);
    void selection_changed();
    void rows_changed();
    // The filter now lets another number of instances through.
    void shown_count_changed();
    void column_widths_changed();

protected:
    void changeEvent(QEvent* event) override;

private:
    enum class Scroll
    {
        KEEP,   // the rows were refreshed: stay where the user was
        TO_TOP, // the view changed (filter, segment, sort): start at the top, or at the selected row
    };

    // The model's field for a header, or none for a column that does not sort.
    static std::optional<aws::SortField> sort_field_of(int column);

    void build_ui();
    void build_table();
    void rebuild(Scroll scroll);
    void fit_once();
    void fill_items(int row);
    void fill_actions(int row);
    void on_cell_clicked(int row, int column);
    void on_header_clicked(int column);
    void on_segment_checked(aws::FilterMode mode);
    void request_sheet_for_selection();
    std::optional<int> visible_row_of(const std::string& instance_id) const;
    void reveal_when_listed();
    // Under several profiles or regions: their columns, as far as the width leaves the names readable.
    void fit_context_columns();
    bool eventFilter(QObject* watched, QEvent* event) override;
    int actions_width() const;

    InstanceListSettings settings_;

    QLineEdit* filter_ = nullptr;
    QButtonGroup* segments_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    HoverTable* table_ = nullptr;
    QLabel* empty_label_ = nullptr;
    ColumnWidthKeeper* widths_ = nullptr;
    NarrowFit* narrow_ = nullptr;
    RowWindow* window_ = nullptr;
    RowButtons* buttons_ = nullptr;

    std::vector<aws::Instance> instances_;
    std::vector<aws::Instance> visible_; // display order
    InstanceContext context_;
    HeaderSort sort_;
    aws::FilterMode mode_ = aws::FilterMode::ALL;
    EmptyCause empty_cause_ = EmptyCause::UNKNOWN;
    std::set<std::string> launching_;
    std::unordered_set<std::string> favorite_set_;
    std::vector<std::string> favorite_ids_; // the same IDs, for the model's filter and sort
    std::vector<core::RecentAccess> recent_;
    std::vector<std::string> recent_ids_; // history order, newest first
    std::unordered_map<std::string, QString> last_used_;
    bool fitted_ = false;
    struct Reveal
    {
        std::string instance_id;
        std::optional<std::string> profile;
    };
    std::optional<Reveal> reveal_;
    std::pair<bool, bool> context_columns_{false, false}; // the rows carry a profile, a region
    std::set<int> context_fitted_;
};

} // namespace velmora::ui
