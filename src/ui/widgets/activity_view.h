#pragma once

#include "sessions/session.h"
#include "ui/widgets/activity_find.h"

#include <QString>
#include <QStringList>
#include <QTextCursor>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace velmora::ui
{

inline constexpr std::size_t MAX_ENTRIES = 5000;
inline constexpr const char* ALL_LABEL = "All activity";
// How long new lines wait before they reach the text view together: a flood of tunnel output costs one
// layout and one repaint per interval instead of one per line.
inline constexpr int ACTIVITY_FLUSH_INTERVAL_MS = 50;

struct ActivityViewSettings
{
    int flush_interval_ms = ACTIVITY_FLUSH_INTERVAL_MS;
    // The local wall-clock time each entry arrives at, which "Show times" puts in front of it.
    std::function<core::LocalDateTime()> clock = [] { return sessions::local_now(); };
};

// "HH:MM:SS" of a local time.
QString time_of_day(core::LocalDateTime at);

// The Activity page: one read-only log of app events (messages already shown elsewhere) and tunnel output
// lines, in a ring of the newest MAX_ENTRIES, with a filter that narrows it to one tunnel's output and state
// changes, a button that copies what is shown, a search field and a "Show times" switch. Long lines wrap; the
// view follows the newest line unless the reader scrolled up. It only displays what it is pushed.
class ActivityView : public QWidget
{
    Q_OBJECT

public:
    explicit ActivityView(QWidget* parent = nullptr, ActivityViewSettings settings = {});

    // An app event; the same text as the newest event in the ring is dropped.
    void add_event(const QString& message);
    // An event that belongs to a tunnel (its state changes): shown as an app event under "All activity" and
    // also, unchanged, under that tunnel's filter. Repeats are dropped as for add_event.
    void add_tunnel_event(std::string_view tunnel_id, std::string_view name, const QString& message);
    // One output line of a tunnel, under that tunnel's name (which also follows a rename).
    void add_tunnel_line(std::string_view tunnel_id, std::string_view name, std::string_view line);
    // Names a tunnel in the filter and in the prefix of its lines, earlier ones included.
    void set_tunnel_name(std::string_view tunnel_id, std::string_view name);
    // Selects that tunnel's filter item, or "All activity" for none; an id without an item changes nothing.
    void show_tunnel(const std::optional<std::string>& tunnel_id);
    void focus_filter();
    void focus_log();
    // Finding text in what is shown; it never hides a line. The field finds as it is typed, from the chosen match
    // or else from the top of the view; next and previous go round the ends of the log.
    void focus_search();
    void find_next();
    void find_previous();
    void clear_search();
    // Where the chosen match starts in the text, none while no match is chosen.
    std::optional<qsizetype> match_position() const;
    // Puts each line's arrival time (HH:MM:SS) in front of it, or takes it away again; off at first.
    void set_show_times(bool on);
    bool shows_times() const { return times_; }

    // The text view's whole content, lines still waiting for the next flush included.
    QString text();
    std::size_t entry_count() const { return ring_.size(); }
    // Entries added while the page was out of sight, since it was last shown (at most what the ring holds).
    std::size_t unseen_count() const { return unseen_; }
    std::optional<std::string> current_tunnel_id() const;
    // Whether new lines scroll the view to them: until the reader scrolls up, and again once back at the end.
    bool follows_newest() const { return follow_; }
    QStringList filter_labels() const;

    QComboBox* filter() const { return filter_; }
    QPushButton* copy_button() const { return copy_button_; }
    QCheckBox* times_switch() const { return times_switch_; }
    QLineEdit* search_field() const { return search_; }
    QToolButton* find_next_button() const { return find_next_; }
    QToolButton* find_previous_button() const { return find_previous_; }
    QLabel* find_status() const { return find_status_; }
    QPlainTextEdit* view() const { return view_; }

    // Puts what the filter shows on the clipboard.
    void copy_all();
    // Hands waiting lines to the text view now.
    void flush();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

Q_SIGNALS:
    // After every entry added to the ring, shown or not.
    void entries_changed();
    // The unseen entries were seen: the page came into sight.
    void unseen_changed();

private:
    static constexpr int NO_TUNNEL = -1;

    struct Entry
    {
        int tunnel = NO_TUNNEL; // index into tunnels_, NO_TUNNEL for an app event
        bool event = false;     // a message rather than an output line: never prefixed with the tunnel's name
        core::LocalDateTime at{};
        QString text;
    };

    struct Tunnel
    {
        std::string id;
        std::string utf8_name; // as last given, so a repeated name is recognised without converting it
        QString name;
    };

    // Lets the id map be searched with a string_view, without building a string per line.
    struct IdHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };

    void build_ui();
    void build_find(QHBoxLayout& row);
    // From `from`, or else from the chosen match or the top of the view.
    void find(FindDirection direction, bool include_from, std::optional<qsizetype> from = std::nullopt);
    void refresh_matches();
    void recount_matches();
    void select_match(std::size_t index);
    void highlight_match();
    void update_find_status(std::optional<FindStep> step, FindDirection direction);
    void add_event_entry(int tunnel, const QString& message);
    void add_entry(int tunnel, bool event, QString text);
    int tunnel_index(std::string_view tunnel_id, std::string_view name);
    bool shown(const Entry& entry) const;
    QString formatted(const Entry& entry) const;
    void rerender();
    void update_placeholder();
    void schedule_flush();

    ActivityViewSettings settings_;
    QComboBox* filter_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QCheckBox* times_switch_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* find_previous_ = nullptr;
    QToolButton* find_next_ = nullptr;
    QLabel* find_status_ = nullptr;
    QPlainTextEdit* view_ = nullptr;
    QTimer* flush_timer_ = nullptr;

    std::deque<Entry> ring_;
    std::vector<Tunnel> tunnels_;
    std::unordered_map<std::string, int, IdHash, std::equal_to<>> tunnel_indexes_;
    int selected_ = NO_TUNNEL; // the filter's tunnel, NO_TUNNEL for "All activity"
    bool times_ = false;
    std::vector<qsizetype> matches_; // of the search text in the view, as last counted
    // The chosen match; the document keeps it in place as lines are added and dropped.
    std::optional<QTextCursor> match_;
    // Lines mostly arrive many to a second: the second last formatted, and its text.
    mutable std::optional<std::int64_t> time_second_;
    mutable QString time_text_;
    // Formatted lines shown by the filter but not yet in the text view; never more than MAX_ENTRIES.
    std::deque<QString> pending_;
    // The pending lines replace the view's whole content (the ring rolled past everything it showed).
    bool pending_replaces_ = false;
    std::size_t unseen_ = 0;
    std::uint64_t added_ = 0; // entries ever added; the ring's first entry is number added_ - size
    // The view shows the newest line as lines arrive; off once the reader scrolls up, on again at the end.
    bool follow_ = true;
    bool moving_ = false; // the page itself is moving the view
    std::optional<std::uint64_t> last_event_number_;
    QString last_event_text_;
};

} // namespace velmora::ui
