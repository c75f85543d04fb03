/*
 * Lists the pages and their shots in a tree and shows the chosen one as a live widget beside it. A
 * new tree selection and a new appearance both end in show_current(), which builds a fresh canvas
 * instead of restyling the old one. Tree items hold indices into pages(), which stay valid because
 * that list is built once and then kept unchanged.
 */
#include "browser.h"

#include "gallery.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

namespace velmora::gallery
{
namespace
{

constexpr int PAGE_ROLE = Qt::UserRole;
constexpr int SHOT_ROLE = Qt::UserRole + 1;

} // namespace

Browser::Browser(AppearanceSwitch& appearance, std::optional<ui::Appearance> start, QWidget* parent)
    : QMainWindow(parent), appearance_(appearance)
{
    setWindowTitle("Velmora widget gallery");
    auto* toolbar = addToolBar("Appearance");
    toolbar->setMovable(false);
    toolbar->addWidget(new QLabel("Appearance "));
    appearance_box_ = new QComboBox;
    appearance_box_->addItems({"System", "Light", "Dark"});
    toolbar->addWidget(appearance_box_);

    auto* splitter = new QSplitter;
    tree_ = new QTreeWidget;
    tree_->setHeaderHidden(true);
    const auto& all = pages();
    for (std::size_t p = 0; p < all.size(); ++p)
    {
        auto* page_item = new QTreeWidgetItem(tree_, {all[p].title});
        for (std::size_t s = 0; s < all[p].shots.size(); ++s)
        {
            auto* shot_item = new QTreeWidgetItem(page_item, {all[p].shots[s].state});
            // Page items get no indices, and that is how show_current() tells them from shots.
            shot_item->setData(0, PAGE_ROLE, static_cast<int>(p));
            shot_item->setData(0, SHOT_ROLE, static_cast<int>(s));
        }
    }
    tree_->expandAll();
    splitter->addWidget(tree_);
    area_ = new QScrollArea;
    // Keeps the canvas at the size build_canvas() gave it; a larger one scrolls instead of being
    // squeezed.
    area_->setWidgetResizable(false);
    splitter->addWidget(area_);
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);
    resize(1100, 700);

    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { show_current(); });
    connect(appearance_box_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The indices follow the order of addItems(): 0 is System, 1 Light, 2 Dark.
        appearance_.use(index == 0   ? std::nullopt
                        : index == 1 ? std::optional(ui::Appearance::LIGHT_MODE)
                                     : std::optional(ui::Appearance::DARK_MODE));
        // Shots take their colours while being built, so the current one is built again.
        show_current();
    });
    if (start)
    {
        // Comes after the connect so that the handler applies the appearance. No tree item is
        // current yet, so show_current() returns early. Without a start value the box stays at
        // System and use() is not called.
        appearance_box_->setCurrentIndex(*start == ui::Appearance::DARK_MODE ? 2 : 1);
    }
    // Once the window is up, so a shot's settle step sees its widgets shown.
    QTimer::singleShot(0, this, [this] {
        if (tree_->topLevelItemCount() > 0 && tree_->topLevelItem(0)->childCount() > 0)
        {
            tree_->setCurrentItem(tree_->topLevelItem(0)->child(0));
        }
    });
}

void Browser::show_current()
{
    const QTreeWidgetItem* item = tree_->currentItem();
    if (item == nullptr || !item->data(0, PAGE_ROLE).isValid())
    {
        return;
    }
    const auto& page = pages()[static_cast<std::size_t>(item->data(0, PAGE_ROLE).toInt())];
    const auto& shot = page.shots[static_cast<std::size_t>(item->data(0, SHOT_ROLE).toInt())];
    // The scroll area takes ownership and deletes the previous canvas.
    QWidget* canvas = build_canvas(shot);
    // Has to precede settle(), which expects the canvas to be on screen.
    area_->setWidget(canvas);
    settle(*canvas, shot);
    statusBar()->showMessage(QStringLiteral("%1-%2").arg(page.name, shot.state));
}

} // namespace velmora::gallery
