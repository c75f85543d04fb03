// The main view's sidebar: page navigation with counts, the running tunnels and the favourites.

#include "ui/main_view.h"

#include "sessions/qt_text.h"
#include "ui/theme.h"

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace velmora::ui
{
namespace
{

constexpr int COUNT_RIGHT_INSET = 10;  // px between a count and the item's right edge
constexpr int FOCUS_RING = 2;          // px
constexpr qreal FOCUS_RADIUS = 6.0;    // px, inside the item's own 7 px corners
constexpr const char* NAV_GAP = "   "; // between a label and its count in nav_text
constexpr const char* NONE_RUNNING = "None running";
constexpr const char* NO_FAVORITES = "Star an instance to pin it here";

// Paints the item as usual, then its count at the right: green while tunnels run, faint otherwise.
class NavDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The base class paints first, so the ring and the count land on top of the item's background
    // and label. Pen, font and render hint changes sit between save() and restore(), because the
    // same painter goes on to other items.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (option.state.testFlag(QStyle::State_HasFocus))
        {
            // The list has no native focus frame; the keyboard user still sees that the arrows go here.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(token_color(current_tokens().accent), FOCUS_RING));
            painter->setBrush(Qt::NoBrush);
            // The pen is centred on the path, so a 2 px ring reaches 1 px to either side. Pulling
            // the rectangle in by 1 px keeps the whole ring inside the item: a left edge at 0
            // gives a path at 1 and a stroke from 0 to 2.
            painter->drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), FOCUS_RADIUS, FOCUS_RADIUS);
            painter->restore();
        }
        const QString count = index.data(NAV_COUNT_ROLE).toString();
        // An empty string is what hides the count; a "0" is still drawn.
        if (count.isEmpty())
        {
            return;
        }
        const TokenTable& tokens = current_tokens();
        painter->save();
        // The colours are looked up during painting and not stored, so a repaint picks up
        // whichever token table is current.
        painter->setPen(token_color(index.data(NAV_LIVE_ROLE).toBool() ? tokens.ok : tokens.faint));
        painter->setFont(option.font);
        // Right-aligned within a shortened rectangle: in an item 180 px wide the digits end at
        // 170, however many there are.
        painter->drawText(option.rect.adjusted(0, 0, -COUNT_RIGHT_INSET, 0), Qt::AlignRight | Qt::AlignVCenter, count);
        painter->restore();
    }
};

// Made without a parent, like the list and the empty label below; the sidebar's layout adopts the
// widget when it is added, so a caller must add it to a layout or own it.
QLabel* heading(const QString& text)
{
    auto* label = new QLabel(text.toUpper());
    label->setObjectName(QStringLiteral("sideHeading"));
    label->setTextFormat(Qt::PlainText);
    return label;
}

QListWidget* side_list(const QString& tooltip)
{
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("sideList"));
    // These lists are worked with the mouse and stay out of the Tab order; the navigation list
    // keeps its focus.
    list->setFocusPolicy(Qt::NoFocus);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setToolTip(tooltip);
    return list;
}

QLabel* empty_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("sideEmpty"));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Short or empty lists leave their space to the stretch below; a long one scrolls only when space runs out.
void fit_height(QListWidget* list)
{
    // Adds up the frame and the row heights: a 1 px frame and three rows of 24 px give 2 + 72 =
    // 74. An empty list is left with just its frame.
    int height = 2 * list->frameWidth();
    for (int row = 0; row < list->count(); ++row)
    {
        height += list->sizeHintForRow(row);
    }
    // A maximum and not a fixed height, so the layout can still shrink the list and let it scroll.
    list->setMaximumHeight(height);
}

QStringList item_texts(const QListWidget* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
    {
        texts.push_back(list->item(row)->text());
    }
    return texts;
}

} // namespace

// Grows the sidebar in a straight line between two view widths and holds it at the narrow or full
// width outside them. If the limits were 700 and 900 and the widths 160 and 200, a view of 800
// would get 160 + 40 * 100 / 200 = 180.
int sidebar_width_for(int view_width)
{
    // SIDEBAR_FULL_FROM must be greater than SIDEBAR_NARROW_AT, because the span is both the upper
    // bound of the clamp and the divisor.
    const int span = SIDEBAR_FULL_FROM - SIDEBAR_NARROW_AT;
    const int over = std::clamp(view_width - SIDEBAR_NARROW_AT, 0, span);
    // Multiplies before dividing: in integers, over / span alone would be 0 right up to the full
    // width.
    return SIDEBAR_NARROW_WIDTH + (SIDEBAR_WIDTH - SIDEBAR_NARROW_WIDTH) * over / span;
}

// Creates the lists and labels that the refresh, fill and entry methods use without a null check,
// so it has to run before any of them.
QWidget* MainView::build_sidebar()
{
    auto* sidebar = new QFrame(this);
    sidebar_ = sidebar;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(SIDEBAR_WIDTH);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(8, 12, 8, 12);
    layout->setSpacing(2);

    nav_ = new QListWidget(sidebar);
    nav_->setObjectName(QStringLiteral("navList"));
    nav_->setAccessibleName(QStringLiteral("Pages"));
    nav_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    nav_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A view does not take ownership of its delegate; giving it nav_ as parent is what deletes it
    // along with the list.
    nav_->setItemDelegate(new NavDelegate(nav_));
    // Other methods find an item by the enumerator's value, so PAGES must list the pages in
    // enumerator order, starting at 0.
    for (const Page page : PAGES)
    {
        nav_->addItem(qt_text(to_text(page)));
    }
    nav_->item(static_cast<int>(Page::ACTIVITY))->setToolTip(QStringLiteral("New since you last looked at it"));
    // The item padding comes from the style sheet: measure with it applied.
    nav_->ensurePolished();
    // Both scroll bars are off, so the list has to be tall enough for all its rows. The first
    // row's height stands for the others: five rows of 32 px would give 5 * 32 + 16 = 176.
    nav_->setFixedHeight(nav_->sizeHintForRow(0) * static_cast<int>(PAGES.size()) + 16);
    layout->addWidget(nav_);

    layout->addWidget(heading(QStringLiteral("Running tunnels")));
    // This label and the list below it take turns: fill_running() shows one and hides the other.
    // The favorites pair further down works the same way.
    running_empty_ = empty_label(QString::fromUtf8(NONE_RUNNING));
    layout->addWidget(running_empty_);
    running_ = side_list(QStringLiteral("Click to copy the local address"));
    running_->setAccessibleName(QStringLiteral("Running tunnels"));
    layout->addWidget(running_);

    layout->addWidget(heading(QStringLiteral("Favorites")));
    favorites_empty_ = empty_label(QString::fromUtf8(NO_FAVORITES));
    favorites_empty_->setWordWrap(true);
    layout->addWidget(favorites_empty_);
    favorites_ = side_list(QStringLiteral("Click to open a shell"));
    favorites_->setAccessibleName(QStringLiteral("Favorites"));
    layout->addWidget(favorites_);
    layout->addStretch(1);
    return sidebar;
}

// Stores the count and its colour flag on the item, where NavDelegate reads them when painting.
// The item's own text stays the bare page name.
void MainView::set_nav_count(Page page, const QString& count, bool live)
{
    QListWidgetItem* item = nav_->item(static_cast<int>(page));
    item->setData(NAV_COUNT_ROLE, count);
    item->setData(NAV_LIVE_ROLE, live);
    // Set last, because nav_text() reads the count back from the item; earlier it would announce
    // the previous number to a screen reader.
    item->setData(Qt::AccessibleTextRole, nav_text(page));
}

// What is new since the page was last looked at, rather than how much it holds.
void MainView::refresh_activity_count()
{
    set_nav_count(Page::ACTIVITY, QString::number(activity_->unseen_count()), false);
}

// Rebuilds everything the sidebar shows from the current contents of the tunnel panel and the
// instance list. It keeps no record of what changed, so it can be called after any change to
// either.
void MainView::refresh_sidebar()
{
    const std::vector<sessions::TunnelRow>& rows = tunnels_->rows();
    for (const sessions::TunnelRow& row : rows)
    {
        // Repeated on each refresh, so a renamed tunnel reaches the activity page under its new
        // name.
        activity_->set_tunnel_name(row.definition.id, row.definition.name);
    }
    const std::vector<aws::Instance>& instances = instances_->instances();
    const auto running = static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const sessions::TunnelRow& row) {
        return row.state() == sessions::SessionState::RUNNING;
    }));

    // One meaning: the tunnels listed on the page, in the live colour while any of them runs.
    set_nav_count(Page::INSTANCES, QString::number(instances.size()), false);
    set_nav_count(Page::TUNNELS, QString::number(rows.size()), running > 0);
    refresh_activity_count();
    fill_running(rows);
    fill_favorites(instances);
    refresh_summary();
}

void MainView::refresh_summary()
{
    // The label lives in the window's status bar and not inside this view; while there is none,
    // there is nothing to write.
    if (!summary_)
    {
        return;
    }
    const std::vector<aws::Instance>& instances = instances_->instances();
    const auto online = std::count_if(instances.begin(), instances.end(), [](const aws::Instance& i) {
        return i.reachability() == aws::Reachability::ONLINE;
    });
    const auto& rows = tunnels_->rows();
    const auto running = std::count_if(rows.begin(), rows.end(), [](const sessions::TunnelRow& row) {
        return row.state() == sessions::SessionState::RUNNING;
    });
    // The count follows the filter, so a filtered list never looks like a short fleet.
    const std::size_t shown = instances_->shown_count();
    // With 12 instances and 5 passing the filter this gives "5 of 12"; with all of them shown it
    // is simply "12". The online and running numbers are taken over the full lists and ignore the
    // filter.
    const QString count = shown == instances.size() ? QString::number(instances.size())
                                                    : QStringLiteral("%1 of %2").arg(shown).arg(instances.size());
    const QString text =
        QStringLiteral("%1 instances · %2 online · %3 tunnels running").arg(count).arg(online).arg(running);
    summary_->setText(freshness_.isEmpty() ? text : text + QStringLiteral(" · ") + freshness_);
}

void MainView::set_freshness(const QString& note)
{
    // An unchanged note is dropped, so repeated calls with the same text cost no recount of
    // instances and tunnels.
    if (note != freshness_)
    {
        freshness_ = note;
        refresh_summary();
    }
}

// Throws the old items away and builds new ones, so pointers to items must not be kept across a
// refresh.
void MainView::fill_running(const std::vector<sessions::TunnelRow>& rows)
{
    running_->clear();
    for (const sessions::TunnelRow& row : rows)
    {
        if (row.state() != sessions::SessionState::RUNNING)
        {
            continue;
        }
        const QString endpoint = qt_text(row.endpoint());
        // Another profile's tunnel says whose it is.
        const auto current = current_profile();
        const QString owner =
            current && row.profile != *current ? QStringLiteral(" (%1)").arg(qt_text(row.profile)) : QString();
        // The text shows the port alone, while the full endpoint is kept in the item's data. A
        // tunnel "db" of the foreign profile "staging" on port 15432 reads "db (staging)
        // :15432".
        auto* item = new QListWidgetItem(qt_text(row.definition.name) + owner + QStringLiteral("   :") +
                                         QString::number(row.local_port()));
        item->setData(Qt::UserRole, endpoint);
        item->setToolTip(QStringLiteral("Copy %1").arg(endpoint));
        running_->addItem(item);
    }
    running_->setVisible(running_->count() > 0);
    running_empty_->setVisible(running_->count() == 0);
    // Has to follow the filling, as the height is summed from the rows now in the list.
    fit_height(running_);
}

// Entries follow the order of the instances passed in, not that of the favorite ids. A favorite
// whose instance is not among them gets no entry.
void MainView::fill_favorites(const std::vector<aws::Instance>& instances)
{
    favorites_->clear();
    const std::set<std::string> favorite_ids = instances_->favorites();
    for (const aws::Instance& instance : instances)
    {
        if (favorite_ids.count(instance.instance_id) == 0)
        {
            continue;
        }
        const QString id = qt_text(instance.instance_id);
        // A missing name and an empty one both fall back to the id, so no entry is blank.
        auto* item = new QListWidgetItem(instance.name && !instance.name->empty() ? qt_text(*instance.name) : id);
        item->setData(Qt::UserRole, id);
        item->setToolTip(QStringLiteral("Open a shell on %1").arg(id));
        favorites_->addItem(item);
    }
    favorites_->setVisible(favorites_->count() > 0);
    favorites_empty_->setVisible(favorites_->count() == 0);
    fit_height(favorites_);
}

// The label and count as one string, such as "Tunnels   3", or the bare label when no count is
// set. It also serves as the item's accessible text, since the painted count is not part of
// item->text().
QString MainView::nav_text(Page page) const
{
    const QListWidgetItem* item = nav_->item(static_cast<int>(page));
    const QString count = item->data(NAV_COUNT_ROLE).toString();
    return count.isEmpty() ? item->text() : item->text() + QLatin1String(NAV_GAP) + count;
}

// The texts as displayed, including a foreign owner and the port, in list order; empty when
// nothing runs.
QStringList MainView::running_entries() const
{
    return item_texts(running_);
}

QStringList MainView::favorite_entries() const
{
    return item_texts(favorites_);
}

} // namespace velmora::ui
