#pragma once

#include <QDialog>
#include <QRect>
#include <QString>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

class QFontMetrics;
class QLabel;
class QLineEdit;
class QListView;

namespace velmora::ui
{

inline constexpr int PALETTE_WIDTH = 560;  // px
inline constexpr int PALETTE_HEIGHT = 380; // px
inline constexpr const char* PALETTE_PLACEHOLDER = "Start a tunnel, open a shell…";
inline constexpr const char* PALETTE_FOOTER = "↑↓ move · ↵ run · esc close";
inline constexpr const char* PALETTE_NO_MATCHES = "No matches";
inline constexpr int PALETTE_HINT_GAP = 16; // px kept free between an elided title and its key hint

// One palette row.
struct Command
{
    QString title;             // shown and searched
    std::function<void()> run; // what the row does
    QString shortcut{};        // a key hint shown after the title; binds nothing, never searched
    QString detail{};          // searched like the title, shown only as the row's tooltip
    QString keywords{};        // searched like the title, never shown
};

// The title, then five blanks and the shortcut when there is one.
QString display_text(const Command& command);

// Where a row's two texts go inside its text rectangle: the key hint against the right edge, the title from the
// left, elided so that it ends a gap before the hint.
struct PaletteRowLayout
{
    QString title;
    QRect title_rect;
    QRect hint_rect; // empty without a hint
};

PaletteRowLayout palette_row_layout(const QRect& text_rect, const QFontMetrics& metrics, const QString& title,
                                    const QString& shortcut);

// The commands' search texts ("title detail keywords"), case-folded once, so that each keystroke only searches.
class CommandIndex
{
public:
    explicit CommandIndex(std::span<const Command> commands);

    // Positions of the commands in which every word of the query occurs, in any order, as part of the title,
    // detail or keywords, ignoring case; every position for a query without words. Given order, no ranking.
    std::vector<std::size_t> match(const QString& query) const;
    std::size_t size() const { return texts_.size(); }

private:
    std::vector<std::string> texts_;
};

// The matching rule on its own: the commands that match the query, in the given order.
std::vector<Command> match_commands(const QString& query, std::span<const Command> commands);

// The command palette: a frameless modal dialog with a text field over the commands that match it. ↑ and ↓
// move the highlight while the focus stays in the field, ↵ or a click runs the highlighted command after the
// palette has closed, Esc closes. It only runs the actions it was given.
class CommandPalette : public QDialog
{
    Q_OBJECT

public:
    explicit CommandPalette(std::vector<Command> commands, QWidget* parent = nullptr);

    std::vector<Command> shown() const;
    std::size_t shown_count() const { return shown_.size(); }
    // The highlighted row, -1 when the list is empty.
    int current_row() const;
    // Moves the highlight by +1 or -1, clamped to the first and last rows.
    void step(int delta);
    void run_current();
    void run_row(int row);

    QLineEdit* input() const { return input_; }
    QListView* list() const { return list_; }
    // "No matches", in the list's place while the query matches nothing.
    QLabel* no_matches() const { return no_matches_; }

private:
    class Model;
    class RowDelegate;

    void build_ui();
    void refilter(const QString& query);
    void highlight(int row);

    std::vector<Command> commands_;
    CommandIndex index_;
    std::vector<std::size_t> shown_; // positions in commands_
    QLineEdit* input_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* footer_ = nullptr;
    QLabel* no_matches_ = nullptr;
    Model* model_ = nullptr;
};

} // namespace velmora::ui
