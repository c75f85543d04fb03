/*
 * Builds the main working view (header, sidebar, three stacked pages, toast) and routes what the
 * user does in it. The constructor first creates the widgets, then connects them, and only then
 * selects a page, because later steps lean on connections made earlier. Page changes go through
 * the sidebar list, whose row signal moves the stack, and profile changes go through the selector,
 * whose index signal closes overlays and announces the new profile. Actions on instances and
 * tunnels look rows up by id when they run and end in signals emitted on the list or the panel, so
 * a click, a key and a menu item share one path. The selector's rows are offset from the profile
 * vector, and that offset is worked out in one place.
 */
#include "ui/main_view.h"
#include "ui/shortcut_text.h"

#include "sessions/qt_text.h"
#include "ui/dialogs.h"
#include "ui/widgets/banner.h"
#include "ui/widgets/hover_table.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velmora::ui
{
namespace
{

// Gives way to the buttons beside it by eliding instead of cutting the text off; text() stays whole.
class ElidedLabel final : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    // Measures the whole text against the content width at each paint, so the label elides and
    // recovers as the window is resized without its stored text ever changing.
    void paintEvent(QPaintEvent* event) override
    {
        const QRect area = contentsRect();
        // While the text fits, the label paints itself, mouse selection included.
        if (fontMetrics().horizontalAdvance(text()) <= area.width())
        {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        // drawText() takes plain int flags, so the alignment is cast before the single-line flag
        // is added; that flag makes a line break draw as a space instead of starting a second
        // line.
        painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

} // namespace

// "arn:aws:sts::123456789012:assumed-role/Admin/jane" gives "123456789012 · jane": the account is
// field 4 and the user is what follows the last slash. Without a slash the last colon field stands
// in, so "arn:aws:iam::123456789012:root" ends in "root".
QString short_arn(const QString& arn)
{
    // split() keeps empty parts, so an ARN with no region still has its account at index 4. It
    // also returns at least one element, even for an empty string, which is what lets
    // fields.back() be called below.
    const QStringList fields = arn.split(u':');
    QString account;
    if (fields.size() > 4)
    {
        account = fields[4];
    }
    const qsizetype slash = arn.lastIndexOf(u'/');
    const QString user = slash >= 0 ? arn.mid(slash + 1) : fields.back();
    return account.isEmpty() ? user : account + QStringLiteral(" · ") + user;
}

// The order matters: wire() connects widgets that build_ui() creates, and show_page() reaches the
// page stack only through the row signal that wire() connects. toast_ stays null until the last
// statement, which is why resizeEvent() tests it.
MainView::MainView(Dialogs& dialogs, QWidget* parent, MainViewSettings settings)
    : QWidget(parent), dialogs_(dialogs), settings_(std::move(settings))
{
    build_ui();
    wire();
    wire_keys();
    show_page(Page::INSTANCES);
    refresh_sidebar();
    // Created last, so it paints above every other child.
    toast_ = new Toast(this, settings_.toast);
}

// summary_ is a QPointer, so it reads as null if a window took the label and has already destroyed
// it; a label that has a parent is left for that parent to delete.
MainView::~MainView()
{
    // The summary is the window's to lay out; while no window took it, it is still the view's.
    if (summary_ && summary_->parent() == nullptr)
    {
        delete summary_.data();
    }
}

void MainView::build_ui()
{
    setObjectName(QStringLiteral("mainView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_header());

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(build_sidebar());
    body->addWidget(build_content(), 1);
    layout->addLayout(body, 1);

    // Made without a parent on purpose, since it belongs to no layout of this view.
    summary_ = new QLabel;
    summary_->setObjectName(QStringLiteral("summary"));
    // Plain text keeps characters such as "<" in the shown values from being taken as markup; the
    // region and identity labels do the same.
    summary_->setTextFormat(Qt::PlainText);
}

QWidget* MainView::build_header()
{
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("headerBar"));
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(14, 8, 14, 8);
    layout->setSpacing(10);

    auto* label = new QLabel(QStringLiteral("Profile"));
    layout->addWidget(label);

    profile_box_ = new QComboBox;
    profile_box_->setObjectName(QStringLiteral("profileSelector"));
    profile_box_->setMinimumWidth(180);
    profile_box_->setToolTip(QStringLiteral("Which AWS profile to use"));
    profile_box_->setAccessibleName(QStringLiteral("Profile"));
    // With this policy the selector emits customContextMenuRequested instead of handling the right
    // click itself.
    profile_box_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(profile_box_, &QComboBox::customContextMenuRequested, this, [this](const QPoint& at) {
        // The menu is about the profile currently selected. With "All profiles" or an empty
        // selector there is no such profile, and no menu opens.
        const std::optional<std::string> profile = current_profile();
        if (!profile)
        {
            return;
        }
        QMenu menu(profile_box_);
        // The name is captured by value, so the request names the profile the menu was opened for,
        // whatever happens to profiles_ while exec() runs its own event loop.
        menu.addAction(QStringLiteral("Regions…"), this,
                       [this, name = qt_text(*profile)] { Q_EMIT regions_requested(name); });
        menu.exec(profile_box_->mapToGlobal(at));
    });
    label->setBuddy(profile_box_);
    layout->addWidget(profile_box_);

    region_ = new QLabel;
    region_->setObjectName(QStringLiteral("region"));
    region_->setTextFormat(Qt::PlainText);
    layout->addWidget(region_);

    identity_ = new ElidedLabel(QString::fromUtf8(NOT_SIGNED_IN));
    identity_->setObjectName(QStringLiteral("identity"));
    identity_->setTextFormat(Qt::PlainText);
    identity_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long ARN gives way before the buttons do.
    identity_->setMinimumWidth(0);
    // Ignored drops the size hint, which would otherwise ask for room for the whole text. The
    // stretch factor of 1 then gives the label all spare width, which keeps the buttons at the
    // right edge.
    identity_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(identity_, 1);

    jump_button_ = new QPushButton(shortcut_text(QStringLiteral("Jump to anything…   ⌘K")));
    jump_button_->setObjectName(QStringLiteral("jumpButton"));
    layout->addWidget(jump_button_);

    refresh_button_ = new QPushButton(QStringLiteral("Refresh"));
    refresh_button_->setObjectName(QStringLiteral("refreshButton"));
    refresh_button_->setToolTip(shortcut_text(QStringLiteral("Re-run discovery for this profile (⌘R)")));
    layout->addWidget(refresh_button_);
    return header;
}

QWidget* MainView::build_content()
{
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("content"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);

    banner_ = new Banner(content);
    layout->addWidget(banner_);

    pages_ = new QStackedWidget(content);
    pages_->setObjectName(QStringLiteral("pageStack"));
    instances_ = new InstanceList(pages_, settings_.instances);
    tunnels_ = new TunnelPanel(pages_, settings_.tunnels);
    activity_ = new ActivityView(pages_, settings_.activity);
    // Pages must be added in the order of the Page values: the navigation row is used directly as
    // the stack index, and current_page() casts that index back to a Page.
    pages_->addWidget(instances_);
    pages_->addWidget(tunnels_);
    pages_->addWidget(activity_);
    layout->addWidget(pages_, 1);
    return content;
}

// Needs every widget from build_ui() to exist, and is meant to run once, as a second call would
// connect each slot twice.
void MainView::wire()
{
    connect(nav_, &QListWidget::currentRowChanged, this, [this](int row) {
        // The row is -1 when the list has no current item; the stack then keeps its page.
        if (row >= 0)
        {
            pages_->setCurrentIndex(row);
        }
        // Arrows in the sidebar walk the pages; from anywhere else the keys follow to the page shown, never
        // staying with the profile selector, where an arrow would switch profiles.
        if (!nav_->hasFocus())
        {
            // focus_page() asks the stack which page is current, so the index has to be set before
            // this call.
            focus_page();
        }
        // Sent after the switch, so listeners that ask for current_page() get the new page.
        Q_EMIT context_changed();
    });
    // The visible entry text is not what gets copied: the item's UserRole data holds the string
    // for the clipboard.
    connect(running_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { copy_text(item->data(Qt::UserRole).toString()); });
    connect(favorites_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // Emits the instance list's own signal, so whoever handles a launch from the table also
        // handles one from the sidebar without a second connection.
        Q_EMIT instances_->launch_requested(item->data(Qt::UserRole).toString());
    });
    connect(tunnels_, &TunnelPanel::selection_changed, this,
            [this](const QString& tunnel_id) { activity_->show_tunnel(tunnel_id.toStdString()); });
    // Each rows_changed signal has several slots here, and direct connections run in the order
    // they were made: sidebar first, then the open sheet, then the palette, and context_changed
    // last, when the rest has caught up.
    connect(instances_, &InstanceList::rows_changed, this, &MainView::refresh_sidebar);
    connect(tunnels_, &TunnelPanel::rows_changed, this, &MainView::refresh_sidebar);
    connect(instances_, &InstanceList::shown_count_changed, this, &MainView::refresh_summary);
    connect(activity_, &ActivityView::entries_changed, this, &MainView::refresh_activity_count);
    connect(activity_, &ActivityView::unseen_changed, this, &MainView::refresh_activity_count);

    connect(instances_, &InstanceList::sheet_requested, this, &MainView::open_instance_sheet);
    connect(tunnels_, &TunnelPanel::sheet_requested, this, &MainView::open_tunnel_sheet);
    connect(tunnels_, &TunnelPanel::toggle_requested, this, &MainView::toggle_tunnel);
    connect(tunnels_, &TunnelPanel::rows_changed, this, &MainView::follow_tunnel_sheet);
    connect(instances_, &InstanceList::rows_changed, this, &MainView::follow_instance_sheet);
    // The palette's commands were built from the rows of the moment it opened.
    connect(tunnels_, &TunnelPanel::rows_changed, this, &MainView::close_palette);
    connect(instances_, &InstanceList::rows_changed, this, &MainView::close_palette);
    // The view answers its own signal, so the jump button and any other emitter of
    // palette_requested open the palette the same way.
    connect(this, &MainView::palette_requested, this, &MainView::open_palette);

    connect(instances_, &InstanceList::selection_changed, this, &MainView::context_changed);
    connect(instances_, &InstanceList::rows_changed, this, &MainView::context_changed);
    connect(tunnels_->table(), &QTableWidget::itemSelectionChanged, this, &MainView::context_changed);
    connect(tunnels_, &TunnelPanel::rows_changed, this, &MainView::context_changed);

    // Each real change of the selector's index arrives here, whether made by the user or by code;
    // set_profiles() has to block signals while it refills the list.
    connect(profile_box_, &QComboBox::currentIndexChanged, this, &MainView::on_profile_index_changed);
    connect(jump_button_, &QPushButton::clicked, this, &MainView::palette_requested);
    connect(refresh_button_, &QPushButton::clicked, this, &MainView::refresh_requested);
}

void MainView::wire_keys()
{
    auto* slash = new QShortcut(QKeySequence(QStringLiteral("/")), this);
    // The shortcut acts only while focus is in this view or its child widgets, so a separate
    // dialog window keeps its own "/" and Escape.
    slash->setContext(Qt::WidgetWithChildrenShortcut);
    connect(slash, &QShortcut::activated, this, &MainView::on_slash);
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    esc->setContext(Qt::WidgetWithChildrenShortcut);
    connect(esc, &QShortcut::activated, this, &MainView::escape);
}

void MainView::on_slash()
{
    // In a text field the key is ordinary text.
    QWidget* focus = QApplication::focusWidget();
    // Once the shortcut has fired, the key press is not delivered as text, so the character is
    // inserted by hand. With no focused widget both casts give null and the filter gets the focus.
    if (auto* line = qobject_cast<QLineEdit*>(focus))
    {
        line->insert(QStringLiteral("/"));
        return;
    }
    // A read-only text area, such as a log, cannot take the character, so there the key goes on to
    // the filter.
    if (qobject_cast<QPlainTextEdit*>(focus) != nullptr && !static_cast<QPlainTextEdit*>(focus)->isReadOnly())
    {
        static_cast<QPlainTextEdit*>(focus)->insertPlainText(QStringLiteral("/"));
        return;
    }
    focus_filter();
}

void MainView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Both pointers are tested because a resize can arrive before construction has finished. The
    // toast lies in no layout, so it has to be moved by hand.
    if (sidebar_ != nullptr)
    {
        sidebar_->setFixedWidth(sidebar_width_for(width()));
    }
    if (toast_ != nullptr)
    {
        toast_->reposition();
    }
}

// Header -----------------------------------------------------------------------------------------------------

void MainView::set_profiles(std::vector<aws::Profile> profiles, const std::optional<std::string>& selected)
{
    // Stored before the list is filled, because first_profile_row() derives the offset from the
    // size of profiles_.
    profiles_ = std::move(profiles);
    {
        // Clearing and refilling moves the current index several times; unblocked, each move would
        // close overlays and request a profile. The block ends with this scope, so the final
        // selection further down can signal.
        const QSignalBlocker blocker(profile_box_);
        profile_box_->clear();
        if (profiles_.size() > 1)
        {
            profile_box_->addItem(QString::fromUtf8(ALL_PROFILES));
            profile_box_->insertSeparator(profile_box_->count());
        }
        for (const aws::Profile& profile : profiles_)
        {
            // The row text may carry a suffix and so is not a usable profile name; lookups go by
            // row through profile_at_row() instead.
            profile_box_->addItem(qt_text(profile.name) + (profile.is_sso ? QStringLiteral(" (SSO)") : QString()));
        }
        // Filled, the list stands on its first profile, as before "All profiles" led it: only a choice of
        // another one is a change.
        profile_box_->setCurrentIndex(profiles_.empty() ? -1 : first_profile_row());
    }
    if (profiles_.empty())
    {
        // An empty list leaves the selector at -1 and sends no profile_changed.
        region_->clear();
        return;
    }
    // No selection, or a name that is not in the list, falls back to the first profile.
    int index = 0;
    if (selected)
    {
        const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                        [&](const aws::Profile& profile) { return profile.name == *selected; });
        if (found != profiles_.end())
        {
            index = static_cast<int>(found - profiles_.begin());
        }
    }
    // With three profiles and the third one selected this sets row 2 + 2 = 4, which differs from
    // row 2 set above and so emits profile_changed. For the first profile the row is already 2 and
    // nothing is emitted.
    profile_box_->setCurrentIndex(first_profile_row() + index);
    // Set here as well because the index handler, which also writes the region, does not run when
    // the first profile stays selected.
    region_->setText(qt_text(profiles_[static_cast<std::size_t>(index)].display_region()));
}

int MainView::first_profile_row() const
{
    // "All profiles" and a separator come first once there is more than one profile.
    return profiles_.size() > 1 ? 2 : 0;
}

// With three profiles, row 4 gives index 2, while rows 0 and 1 give -2 and -1 and so no profile.
// Row -1, an empty selector, gives none either.
std::optional<std::size_t> MainView::profile_at_row(int row) const
{
    const int index = row - first_profile_row();
    if (row < 0 || index < 0 || static_cast<std::size_t>(index) >= profiles_.size())
    {
        return std::nullopt;
    }
    return static_cast<std::size_t>(index);
}

// Goes through the selector, so a real change is announced as if the user had made it. An unknown
// name, or the profile already selected, changes nothing and sends nothing.
void MainView::select_profile(const std::string& name)
{
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const aws::Profile& profile) { return profile.name == name; });
    if (found != profiles_.end())
    {
        profile_box_->setCurrentIndex(first_profile_row() + static_cast<int>(found - profiles_.begin()));
    }
}

void MainView::on_profile_index_changed(int index)
{
    // No open sheet or palette may act on the previous profile's rows.
    close_overlays();
    if (showing_all_profiles())
    {
        region_->setText(QStringLiteral("%1 profiles").arg(profiles_.size()));
        Q_EMIT all_profiles_requested();
        return;
    }
    const std::optional<std::size_t> at = profile_at_row(index);
    if (!at)
    {
        // The separator and an empty selector name no profile, so no request goes out.
        return;
    }
    const aws::Profile& profile = profiles_[*at];
    region_->setText(qt_text(profile.display_region()));
    Q_EMIT profile_changed(qt_text(profile.name));
}

void MainView::select_all_profiles()
{
    // With a single profile, row 0 is that profile itself, not "All profiles".
    if (profiles_.size() > 1)
    {
        profile_box_->setCurrentIndex(0);
    }
}

bool MainView::showing_all_profiles() const
{
    // The size test is needed for the same reason: index 0 means "All profiles" only when that
    // entry exists.
    return profiles_.size() > 1 && profile_box_->currentIndex() == 0;
}

std::optional<std::string> MainView::current_profile() const
{
    // Returns a copy of the name, which stays valid after set_profiles() replaces the vector.
    const std::optional<std::size_t> at = profile_at_row(profile_box_->currentIndex());
    if (!at)
    {
        return std::nullopt;
    }
    return profiles_[*at].name;
}

std::vector<std::string> MainView::profile_names() const
{
    std::vector<std::string> names;
    names.reserve(profiles_.size());
    for (const aws::Profile& profile : profiles_)
    {
        names.push_back(profile.name);
    }
    return names;
}

QString MainView::item_text(int index) const
{
    return profile_box_->itemText(index);
}

void MainView::show_regions(const std::vector<std::string>& regions)
{
    if (regions.size() > 1)
    {
        region_->setText(QStringLiteral("%1 + %2").arg(qt_text(regions.front())).arg(regions.size() - 1));
        QStringList all;
        for (const std::string& region : regions)
        {
            all << qt_text(region);
        }
        region_->setToolTip(all.join(QStringLiteral(", ")));
        return;
    }
    region_->setToolTip(QString());
    // While "All profiles" is selected there is no profile at the row, so a call with one region
    // or none leaves the region text as it was.
    if (const std::optional<std::size_t> at = profile_at_row(profile_box_->currentIndex()))
    {
        region_->setText(regions.empty() ? qt_text(profiles_[*at].display_region()) : qt_text(regions.front()));
    }
}

QString MainView::region_text() const
{
    return region_->text();
}

void MainView::set_identity(const std::optional<std::string>& arn)
{
    // An empty ARN counts as not signed in. set_identity_expiry() passes arn_ itself as the
    // argument; the conditional builds a new optional before the assignment, so the two do not
    // interfere.
    arn_ = arn && !arn->empty() ? arn : std::nullopt;
    if (arn_)
    {
        identity_->setText(short_arn(qt_text(*arn_)));
        // The tooltip shows the full ARN, which the label shortens, with the expiry note on a
        // second line when there is one.
        identity_->setToolTip(identity_expiry_.isEmpty() ? qt_text(*arn_) : qt_text(*arn_) + u'\n' + identity_expiry_);
    }
    else
    {
        identity_->setText(QString::fromUtf8(NOT_SIGNED_IN));
        identity_->setToolTip(identity_expiry_);
    }
}

void MainView::set_identity_expiry(const QString& note)
{
    identity_expiry_ = note;
    // Rebuilds the tooltip from the stored ARN, so the identity and its expiry can be set in
    // either order.
    set_identity(arn_);
}

QString MainView::identity_text() const
{
    // The full ARN, unlike identity_label(), which gives the shortened form. Eliding happens only
    // in painting, so neither is ever cut to the label's width.
    return arn_ ? qt_text(*arn_) : QString::fromUtf8(NOT_SIGNED_IN);
}

QString MainView::identity_label() const
{
    return identity_->text();
}

void MainView::set_instances(std::vector<aws::Instance> instances)
{
    instances_->set_instances(std::move(instances));
}

void MainView::set_busy(bool busy)
{
    refresh_button_->setEnabled(!busy);
    refresh_button_->setText(busy ? QStringLiteral("Refreshing…") : QStringLiteral("Refresh"));
}

bool MainView::is_busy() const
{
    // The button's enabled state is the only record of being busy. Disabling it for another
    // reason, or disabling a widget that contains it, would make this return true.
    return !refresh_button_->isEnabled();
}

void MainView::show_toast(const QString& message, bool error)
{
    toast_->show_message(message, error ? ToastLevel::ERROR : ToastLevel::INFO);
    // The toast goes; the Activity page keeps it readable.
    activity_->add_event(message);
}

// Pages and keys -----------------------------------------------------------------------------------------------

Page MainView::current_page() const
{
    // An empty stack reports index -1, which the clamp turns into 0, the Instances page; the upper
    // bound is 3 - 1 = 2.
    return static_cast<Page>(std::clamp(pages_->currentIndex(), 0, static_cast<int>(PAGES.size()) - 1));
}

void MainView::show_page(Page page)
{
    // Moves the sidebar row and lets its signal switch the stack, so the two stay in step; setting
    // the stack directly would leave the old row marked. Asking for the page already shown sends
    // no signal and leaves the focus where it is.
    nav_->setCurrentRow(static_cast<int>(page));
}

void MainView::focus_filter()
{
    switch (current_page())
    {
    case Page::INSTANCES:
        instances_->focus_filter();
        break;
    case Page::TUNNELS:
        tunnels_->focus_filter();
        break;
    case Page::ACTIVITY:
        // A log is searched rather than filtered; its tunnel filter comes just before in the Tab order.
        activity_->focus_search();
        break;
    }
}

void MainView::focus_page()
{
    switch (current_page())
    {
    case Page::INSTANCES:
        // When there is no row to take the focus, it goes to the filter, so it still leaves the
        // widget it was on.
        if (!instances_->focus_first_row())
        {
            instances_->focus_filter();
        }
        break;
    case Page::TUNNELS:
        if (!tunnels_->focus_first_row())
        {
            tunnels_->focus_filter();
        }
        break;
    case Page::ACTIVITY:
        // The log itself, which Page Up and Down read; on the filter an arrow would switch tunnels.
        activity_->focus_log();
        break;
    }
}

void MainView::escape()
{
    switch (current_page())
    {
    case Page::INSTANCES:
        instances_->clear_filter();
        break;
    case Page::TUNNELS:
        tunnels_->clear_filter();
        break;
    case Page::ACTIVITY:
        activity_->clear_search();
        break;
    }
}

// One path per action ----------------------------------------------------------------------------------------------

std::optional<sessions::TunnelRow> MainView::selected_tunnel_row() const
{
    // Looks the row up at each call instead of keeping one, so its state and endpoint are those of
    // the moment. No selection, or an id the panel no longer has, gives none.
    const std::optional<std::string> id = tunnels_->selected_tunnel_id();
    return id ? tunnels_->row_at(*id) : std::nullopt;
}

void MainView::launch_selected()
{
    // Acts on the list's selection whatever page is shown, unlike copy_selected(), which goes by
    // the current page.
    if (const auto id = instances_->selected_instance_id())
    {
        Q_EMIT instances_->launch_requested(qt_text(*id));
    }
}

void MainView::toggle_tunnel(const QString& tunnel_id)
{
    // The row is read again at the time of the request, since the id may come from a sheet or a
    // menu opened earlier. An unknown tunnel, or one whose state allows no toggle, is passed over
    // silently.
    const std::optional<sessions::TunnelRow> row = tunnels_->row_at(tunnel_id.toStdString());
    if (!row || !row->can_toggle())
    {
        return;
    }
    // Only a request is sent; the row itself is not changed here.
    if (row->is_active())
    {
        Q_EMIT tunnels_->stop_requested(tunnel_id);
    }
    else
    {
        Q_EMIT tunnels_->start_requested(tunnel_id);
    }
}

void MainView::toggle_selected_tunnel()
{
    if (const auto id = tunnels_->selected_tunnel_id())
    {
        toggle_tunnel(qt_text(*id));
    }
}

void MainView::copy_text(const QString& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
    {
        clipboard->setText(text);
    }
    // A copied block ends in a line break, which the toast would show as an empty line.
    show_toast(QStringLiteral("Copied %1").arg(text.trimmed()));
}

void MainView::copy_selected()
{
    switch (current_page())
    {
    case Page::INSTANCES:
        if (const auto id = instances_->selected_instance_id())
        {
            copy_text(qt_text(*id));
        }
        break;
    case Page::TUNNELS:
        // Only a running tunnel's endpoint is copied; in any other state nothing is copied and no
        // toast appears. The test of row has to come first, as it guards the access to its state.
        if (const auto row = selected_tunnel_row(); row && row->state() == sessions::SessionState::RUNNING)
        {
            copy_text(qt_text(row->endpoint()));
        }
        break;
    case Page::ACTIVITY:
        break;
    }
}

void MainView::remove_tunnel_asking(const QString& tunnel_id)
{
    const std::optional<sessions::TunnelRow> row = tunnels_->row_at(tunnel_id.toStdString());
    if (!row)
    {
        return;
    }
    // The question may run its own event loop, during which the view can be destroyed. The guarded
    // pointer is checked afterwards, before tunnels_ is touched.
    const QPointer<MainView> self(this);
    const bool yes = confirm_remove_tunnel(qt_text(row->definition.name));
    if (yes && self)
    {
        Q_EMIT tunnels_->remove_requested(tunnel_id);
    }
}

bool MainView::confirm_remove_tunnel(const QString& name)
{
    // Button positions carry meaning: 0 is Cancel, also the default, so confirming without
    // choosing keeps the tunnel, and 1 is Yes.
    const MessageRequest request{
        .icon = QMessageBox::Question,
        .title = QStringLiteral("Remove tunnel?"),
        .text = QStringLiteral("Remove “%1”? Its saved settings are deleted.").arg(name),
        .buttons = {MessageButton::of(QMessageBox::Cancel), MessageButton::of(QMessageBox::Yes)},
        .default_button = 0,
    };
    // The answer is compared with index 1, the Yes button; Cancel or an empty answer both count as
    // no. Reordering the buttons means changing this number too.
    return dialogs_.ask(this, request) == std::optional<std::size_t>(1);
}

} // namespace velmora::ui
