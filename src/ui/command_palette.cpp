#include "ui/command_palette.h"

#include "core/text.h"
#include "ui/theme.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QShortcut>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <utility>

namespace velmora::ui
{

namespace
{

constexpr const char* SHORTCUT_GAP = "     "; // five blanks between a title and its key hint
// What the delegate paints apart; the display text keeps both for accessibility.
constexpr int TITLE_ROLE = Qt::UserRole + 1;
constexpr int SHORTCUT_ROLE = Qt::UserRole + 2;
constexpr int NO_MATCHES_TOP = 24; // px from the top of the list

std::vector<std::string> query_words(const QString& query)
{
    std::vector<std::string> words;
    // simplified() collapses every run of white space, Unicode spaces included, to one blank.
    for (const QString& word : query.simplified().split(u' ', Qt::SkipEmptyParts))
    {
        const QByteArray utf8 = word.toUtf8();
        words.push_back(core::fold_case(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
    }
    return words;
}

} // namespace

QString display_text(const Command& command)
{
    if (command.shortcut.isEmpty())
    {
        return command.title;
    }
    return command.title + QLatin1String(SHORTCUT_GAP) + command.shortcut;
}

PaletteRowLayout palette_row_layout(const QRect& text_rect, const QFontMetrics& metrics, const QString& title,
                                    const QString& shortcut)
{
    PaletteRowLayout layout;
    layout.title_rect = text_rect;
    if (!shortcut.isEmpty())
    {
        const int hint_width = std::min(metrics.horizontalAdvance(shortcut), text_rect.width());
        layout.hint_rect = QRect(text_rect.right() - hint_width + 1, text_rect.top(), hint_width, text_rect.height());
        layout.title_rect.setRight(std::max(text_rect.left(), layout.hint_rect.left() - PALETTE_HINT_GAP) - 1);
    }
    layout.title = metrics.elidedText(title, Qt::ElideRight, layout.title_rect.width());
    return layout;
}

CommandIndex::CommandIndex(std::span<const Command> commands)
{
    texts_.reserve(commands.size());
    for (const Command& command : commands)
    {
        QString text = command.title + u' ' + command.detail;
        if (!command.keywords.isEmpty())
        {
            text += u' ' + command.keywords;
        }
        const QByteArray utf8 = text.toUtf8();
        texts_.push_back(core::fold_case(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
    }
}

std::vector<std::size_t> CommandIndex::match(const QString& query) const
{
    const std::vector<std::string> words = query_words(query);
    std::vector<std::size_t> found;
    found.reserve(texts_.size());
    for (std::size_t i = 0; i < texts_.size(); ++i)
    {
        const std::string& text = texts_[i];
        // Both sides are folded UTF-8, so a byte match always starts and ends on a character boundary.
        if (std::all_of(words.begin(), words.end(),
                        [&text](const std::string& word) { return text.find(word) != std::string::npos; }))
        {
            found.push_back(i);
        }
    }
    return found;
}

std::vector<Command> match_commands(const QString& query, std::span<const Command> commands)
{
    std::vector<Command> matched;
    for (const std::size_t i : CommandIndex(commands).match(query))
    {
        matched.push_back(commands[i]);
    }
    return matched;
}

// The shown commands as list rows, made only for the rows the view asks about: a keystroke over thousands of
// commands resets the model instead of building thousands of items.
class CommandPalette::Model : public QAbstractListModel
{
public:
    Model(const std::vector<Command>& commands, const std::vector<std::size_t>& shown, QObject* parent)
        : QAbstractListModel(parent), commands_(commands), shown_(shown)
    {}

    void begin_reset() { beginResetModel(); }
    void end_reset() { endResetModel(); }

    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(shown_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= shown_.size())
        {
            return {};
        }
        const Command& command = commands_[shown_[static_cast<std::size_t>(index.row())]];
        switch (role)
        {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return display_text(command);
        case TITLE_ROLE:
            return command.title;
        case SHORTCUT_ROLE:
            return command.shortcut;
        case Qt::ToolTipRole:
            return command.detail.isEmpty() ? QVariant() : QVariant(command.detail);
        default:
            return {};
        }
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
    }

private:
    const std::vector<Command>& commands_;
    const std::vector<std::size_t>& shown_;
};

// A row as the title on the left, elided when it must be, and the key hint against the right edge; the style
// sheet still draws the row's padding, selection and title colour.
class CommandPalette::RowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Rows are as wide as the list, never as their text: the list sizes every row after its last, and a long
    // last title would carry the hints of all rows out of sight.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {0, QStyledItemDelegate::sizeHint(option, index).height()};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        const QWidget* widget = item.widget;
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        // The style insets the text this much on each side; the hint keeps the same right margin.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QRect text_rect =
            style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget).adjusted(margin, 0, -margin, 0);
        const QString shortcut = index.data(SHORTCUT_ROLE).toString();
        const PaletteRowLayout layout =
            palette_row_layout(text_rect, item.fontMetrics, index.data(TITLE_ROLE).toString(), shortcut);
        item.text = layout.title;
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
        if (layout.hint_rect.isEmpty())
        {
            return;
        }
        painter->save();
        const bool selected = item.state.testFlag(QStyle::State_Selected);
        painter->setPen(selected ? item.palette.color(QPalette::HighlightedText) : token_color(current_tokens().muted));
        painter->setFont(item.font);
        painter->drawText(layout.hint_rect, Qt::AlignRight | Qt::AlignVCenter, shortcut);
        painter->restore();
    }
};

CommandPalette::CommandPalette(std::vector<Command> commands, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), commands_(std::move(commands)), index_(commands_)
{
    build_ui();
    // The list caches one row height for all rows: measure it with the style sheet's padding applied.
    ensurePolished();
    refilter(QString());
}

void CommandPalette::build_ui()
{
    setObjectName("palette");
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_StyledBackground);
    setAccessibleName("Go to");
    resize(PALETTE_WIDTH, PALETTE_HEIGHT);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    input_ = new QLineEdit;
    input_->setObjectName("paletteInput");
    input_->setPlaceholderText(PALETTE_PLACEHOLDER);
    input_->setAccessibleName("Command");
    input_->setClearButtonEnabled(false);
    layout->addWidget(input_);

    model_ = new Model(commands_, shown_, this);
    list_ = new QListView;
    list_->setObjectName("paletteList");
    list_->setModel(model_);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The focus stays in the field; the list only shows where ↑ and ↓ are.
    list_->setFocusPolicy(Qt::NoFocus);
    // Every row is one line: the view lays out thousands without measuring each.
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setAccessibleName("Commands");
    list_->setItemDelegate(new RowDelegate(list_));
    layout->addWidget(list_, 1);

    // In the list's own area, and no row: nothing to highlight or run.
    no_matches_ = new QLabel(PALETTE_NO_MATCHES);
    no_matches_->setObjectName("paletteEmpty");
    no_matches_->setTextFormat(Qt::PlainText);
    no_matches_->setAlignment(Qt::AlignHCenter);
    auto* empty_layout = new QVBoxLayout(list_->viewport());
    empty_layout->setContentsMargins(0, NO_MATCHES_TOP, 0, 0);
    empty_layout->addWidget(no_matches_, 0, Qt::AlignTop);
    no_matches_->hide();

    footer_ = new QLabel(PALETTE_FOOTER);
    footer_->setObjectName("paletteFooter");
    footer_->setTextFormat(Qt::PlainText);
    layout->addWidget(footer_);

    auto* down = new QShortcut(QKeySequence(Qt::Key_Down), input_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(down, &QShortcut::activated, this, [this] { step(+1); });
    auto* up = new QShortcut(QKeySequence(Qt::Key_Up), input_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(up, &QShortcut::activated, this, [this] { step(-1); });
    connect(input_, &QLineEdit::textChanged, this, &CommandPalette::refilter);
    connect(input_, &QLineEdit::returnPressed, this, &CommandPalette::run_current);
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { run_row(index.row()); });

    input_->setFocus(Qt::OtherFocusReason);
}

void CommandPalette::refilter(const QString& query)
{
    model_->begin_reset();
    shown_ = index_.match(query);
    model_->end_reset();
    no_matches_->setVisible(shown_.empty());
    if (!shown_.empty())
    {
        highlight(0);
    }
}

std::vector<Command> CommandPalette::shown() const
{
    std::vector<Command> out;
    out.reserve(shown_.size());
    for (const std::size_t i : shown_)
    {
        out.push_back(commands_[i]);
    }
    return out;
}

int CommandPalette::current_row() const
{
    if (shown_.empty())
    {
        return -1;
    }
    const QModelIndex current = list_->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void CommandPalette::highlight(int row)
{
    const QModelIndex index = model_->index(row, 0);
    list_->setCurrentIndex(index);
    list_->scrollTo(index);
}

void CommandPalette::step(int delta)
{
    if (shown_.empty())
    {
        return;
    }
    const int last = static_cast<int>(shown_.size()) - 1;
    highlight(std::clamp(current_row() + delta, 0, last));
}

void CommandPalette::run_current()
{
    run_row(current_row());
}

void CommandPalette::run_row(int row)
{
    if (row < 0 || static_cast<std::size_t>(row) >= shown_.size())
    {
        return;
    }
    // Closed first, so a dialog the command opens never stacks on the palette. The command runs on the next
    // turn of the event loop: run from inside the key or click that chose it, a dialog's event loop could delete
    // the closed palette, and with it the line edit or list still handling that event.
    const std::function<void()> action = commands_[shown_[static_cast<std::size_t>(row)]].run;
    accept();
    if (action)
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), action, Qt::QueuedConnection);
    }
}

} // namespace velmora::ui
