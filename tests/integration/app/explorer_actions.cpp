/*
 * Carries out one exploration step, an action name with text arguments, as the clicks, keys and
 * menu choices a user would make. perform looks up the handler; the handler brings the main view
 * within reach, goes to the page, finds the row or button and acts on it. A handler returns false
 * when the step does not apply to the current state, such as a missing row or a disabled button.
 * Things that go wrong on the way are added to the caller's list through found_, which is set only
 * while perform runs. Answers to dialogs are prepared before the input that opens them.
 */
#include "explorer_actions.h"
#include "explorer_world.h"

#include "core/runtime_file.h"
#include "sessions/manager.h"
#include "ui/action_sheet.h"
#include "ui/command_palette.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/small_dialogs.h"
#include "ui/tray.h"
#include "ui/tunnel_dialog.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/banner.h"
#include "ui/widgets/hover_table.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>

#include <fmt/format.h>

#include <csignal>

namespace velmora::app::explore
{

using namespace std::chrono_literals;

namespace
{

// Only the page's own text is lowered, so the argument must already be in lower case: "tunnels"
// can match, "Tunnels" cannot.
std::optional<ui::Page> page_from_text(const std::string& text)
{
    for (const ui::Page page : ui::PAGES)
    {
        if (QString::fromUtf8(ui::to_text(page).data()).toLower().toStdString() == text)
        {
            return page;
        }
    }
    return std::nullopt;
}

} // namespace

Driver::Driver(World& world, Invariants& invariants, KnownFaults skip, std::function<void(const std::string&)> note)
    : world_(world), invariants_(invariants), skip_(std::move(skip)), note_(std::move(note))
{}

// The result tells whether the step was carried out, not whether the application behaved. An
// unknown action is reported as a violation as well, so a misspelt step does not pass for one that
// did not apply.
bool Driver::perform(const Step& step, std::vector<Violation>& found)
{
    using Handler = bool (Driver::*)(const Args&);
    static const std::map<std::string, Handler, std::less<>> HANDLERS = {
        {"page", &Driver::page},
        {"profile", &Driver::profile},
        {"refresh", &Driver::refresh},
        {"filter", &Driver::filter},
        {"segment", &Driver::segment},
        {"sort", &Driver::sort},
        {"instance-row", &Driver::instance_row},
        {"instance-key", &Driver::instance_key},
        {"instance-button", &Driver::instance_button},
        {"instance-sheet", &Driver::instance_sheet},
        {"instance-menu", &Driver::instance_menu},
        {"add-instance", &Driver::add_instance},
        {"tunnel-row", &Driver::tunnel_row},
        {"tunnel-key", &Driver::tunnel_key},
        {"tunnel-toggle", &Driver::tunnel_toggle},
        {"tunnel-sheet", &Driver::tunnel_sheet},
        {"tunnel-menu", &Driver::tunnel_menu},
        {"new-tunnel", &Driver::new_tunnel},
        {"palette", &Driver::palette},
        {"tray", &Driver::tray},
        {"sidebar", &Driver::sidebar},
        {"prefs", &Driver::prefs},
        {"export", &Driver::export_config},
        {"import", &Driver::import_config},
        {"about", &Driver::about},
        {"add-profile", &Driver::add_profile},
        {"close-window", &Driver::close_window},
        {"esc", &Driver::escape},
        {"resize", &Driver::resize},
        {"appearance", &Driver::appearance},
        {"kill", &Driver::kill},
        {"endpoint", &Driver::endpoint},
        {"probe", &Driver::probe},
        // Only the pause, and for settle the quiet check after it.
        {"wait", &Driver::nothing},
        {"settle", &Driver::nothing},
    };
    // Lets the helpers report without passing the list through every call. It points into the
    // caller's vector and is cleared before returning, so a helper that reports must not run
    // outside a step.
    found_ = &found;
    bool done = false;
    if (const auto handler = HANDLERS.find(step.action); handler != HANDLERS.end())
    {
        done = (this->*handler->second)(step.args);
    }
    else
    {
        found.push_back({"step", "no such action: " + step.action});
    }
    // Runs after steps that were not carried out too, because those may have selected a row or
    // prepared an answer before they gave up.
    drop_tunnel_selection();
    world_.dialogs().end_step();
    found_ = nullptr;
    return done;
}

// The fallback is for an argument that was left out; one that is present but empty is returned as
// it is.
std::string Driver::arg(const Args& args, std::size_t index, const std::string& fallback)
{
    return index < args.size() ? args[index] : fallback;
}

// Reaching the window -------------------------------------------------------------------------------------------

bool Driver::reach_main()
{
    // Callers rely on this check before they touch the window or the view. Setup showing or a
    // hidden window means that a user could not act on the main view either.
    if (!world_.started())
    {
        return false;
    }
    ui::MainWindow& window = world_.window();
    if (window.showing_setup() || !window.isVisible())
    {
        return false;
    }
    ui::MainView& view = world_.view();
    // Closes what an earlier step left open, one overlay for each Escape, the sheet before the
    // palette. Three attempts bound the loop in case Escape has no effect.
    for (int attempt = 0; attempt < 3 && view.modal_open(); ++attempt)
    {
        QWidget* overlay = view.sheet() != nullptr ? static_cast<QWidget*>(view.sheet()) : view.command_palette();
        press(overlay, Qt::Key_Escape);
        QCoreApplication::processEvents();
    }
    // An overlay that survives Escape is recorded and then closed from code, so the present step
    // can still run and later ones are not blocked by the same fault.
    if (view.modal_open())
    {
        found_->push_back({"overlays", "Escape did not close the open sheet or palette"});
        view.close_overlays();
    }
    return true;
}

void Driver::go_to(ui::Page page)
{
    ui::MainView& view = world_.view();
    // Without this, being on the page already would cost a needless click, which could move the
    // focus.
    if (view.current_page() == page)
    {
        return;
    }
    QListWidget* nav = view.nav_list();
    // Relies on the navigation list having its rows in the order of the Page values, since the
    // value serves as the row number.
    QListWidgetItem* item = nav->item(static_cast<int>(page));
    QTest::mouseClick(nav->viewport(), Qt::LeftButton, Qt::NoModifier, nav->visualItemRect(item).center());
}

void Driver::press(QWidget* target, int key, Qt::KeyboardModifiers modifiers)
{
    // Waiting for the window runs the event loop, which may close the target (a palette whose rows changed).
    const QPointer<QWidget> guard(target);
    // Also covers a null target, so callers may pass a widget they did not find.
    if (!guard)
    {
        return;
    }
    const QPointer<QWidget> window = target->window();
    // Shortcuts and focus depend on the active window. The wait ends after 200 ms at the latest,
    // or as soon as the target or its window is gone.
    if (QApplication::activeWindow() != window)
    {
        window->activateWindow();
        spin_until([&] { return !guard || !window || window->isActiveWindow(); }, 200ms);
    }
    // The wait may have deleted the target, so it is tested again. If the window did not become
    // active, the key is sent all the same.
    if (guard)
    {
        QTest::keyClick(guard.data(), static_cast<Qt::Key>(key), modifiers);
    }
}

void Driver::press_in_window(int key, Qt::KeyboardModifiers modifiers)
{
    // The key goes to the focused widget, as it would from a keyboard, but only if that widget is
    // in the main window; otherwise the window itself gets it.
    QWidget* focus = QApplication::focusWidget();
    press(focus != nullptr && focus->window() == &world_.window() ? focus : &world_.window(), key, modifiers);
}

bool Driver::click(QWidget* widget)
{
    // A null, disabled or hidden widget is one a user could not click, and false tells the step
    // so. Handlers therefore pass the result of findChild straight in.
    if (widget == nullptr || !widget->isEnabled() || !widget->isVisibleTo(widget->window()))
    {
        return false;
    }
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    return true;
}

QWidget* Driver::cell_widget(QTableWidget& table, int row, int column)
{
    // Scrolling and the events after it come before the lookup, since they may rebuild the row and
    // leave a pointer fetched earlier dangling. The result is null for a cell without a widget.
    table.scrollTo(table.model()->index(row, column));
    QCoreApplication::processEvents();
    return table.cellWidget(row, column);
}

bool Driver::click_cell(QTableWidget& table, int row, int column)
{
    const QModelIndex index = table.model()->index(row, column);
    if (!index.isValid())
    {
        return false;
    }
    table.scrollTo(index);
    QCoreApplication::processEvents();
    // Taken after scrolling, because the rectangle is relative to the viewport and moves with it.
    // The centre must lie inside the viewport or the click would miss the cell; a row cut off at
    // the edge still passes if its centre shows.
    const QRect rect = table.visualRect(index);
    if (!rect.isValid() || !table.viewport()->rect().contains(rect.center()))
    {
        return false;
    }
    QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    return true;
}

std::optional<std::string> Driver::tunnel_id(const std::string& name) const
{
    // Steps name tunnels while the panel works with IDs. If two tunnels share a name, the first
    // row wins.
    for (const sessions::TunnelRow& row : world_.panel().rows())
    {
        if (row.definition.name == name)
        {
            return row.definition.id;
        }
    }
    return std::nullopt;
}

std::optional<int> Driver::instance_row_of(const std::string& id)
{
    // Looks the ID up afresh on each call, because clearing the filter or the segment below
    // changes the rows. The position among the visible IDs serves as the table row.
    const auto row = [&]() -> std::optional<int> {
        const std::vector<std::string> ids = world_.instances().visible_ids();
        const auto found = std::find(ids.begin(), ids.end(), id);
        return found == ids.end() ? std::nullopt : std::optional<int>(static_cast<int>(found - ids.begin()));
    };
    go_to(ui::Page::INSTANCES);
    ui::InstanceList& list = world_.instances();
    // Filters are touched only when the list knows the instance but does not show it. For an
    // unknown ID clearing them would not help, and the user's filter stays.
    if (!row() && list.instance_by_id(id))
    {
        // Hidden by the filter or a segment: a user clears them to reach it.
        if (!list.filter_text().isEmpty())
        {
            clear_field(list.findChild<QLineEdit*>(QStringLiteral("instanceFilter")));
        }
        if (list.filter_mode() != aws::FilterMode::ALL)
        {
            click(list.mode_button(aws::FilterMode::ALL));
        }
    }
    return row();
}

std::optional<int> Driver::tunnel_visual_row(const std::string& name)
{
    go_to(ui::Page::TUNNELS);
    const std::optional<std::string> id = tunnel_id(name);
    if (!id)
    {
        return std::nullopt;
    }
    ui::TunnelPanel& panel = world_.panel();
    // The filter is cleared only if it is what keeps a known tunnel off the table; the row is then
    // asked for again, since the earlier answer no longer holds.
    if (!panel.visual_row_for(*id) && !panel.filter_text().isEmpty())
    {
        clear_field(panel.findChild<QLineEdit*>(QStringLiteral("tunnelFilter")));
    }
    return panel.visual_row_for(*id);
}

void Driver::clear_field(QLineEdit* field)
{
    // The click puts the focus into the field. If it cannot be clicked, the keys are not sent.
    if (field == nullptr || !click(field))
    {
        return;
    }
    // Select all and Backspace go through the field as typing does, so it also emits the signals
    // meant for user edits, which setText would not.
    press(field, Qt::Key_A, Qt::ControlModifier);
    press(field, Qt::Key_Backspace);
}

void Driver::drop_tunnel_selection()
{
    // Does something only when the caller asked for this known fault to be skipped; otherwise the
    // selection stays as a user would leave it.
    if (skipping(KnownFault::PROFILE_SWITCH_CRASH) && world_.started())
    {
        // The rows' focused toggle button is read through the old rows as well.
        QTableWidget* table = world_.panel().table();
        table->clearSelection();
        // Clearing the selection does not move the focus, so focus inside a cell widget is handed
        // to the table, which outlives its rows.
        if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && table->isAncestorOf(focus))
        {
            table->setFocus(Qt::OtherFocusReason);
        }
    }
}

void Driver::answer(const std::string& text)
{
    // Must come before the input that raises the question. Text that names no answer, including an
    // argument left out, closes the question without choosing.
    world_.dialogs().answer_questions(answer_from_text(text).value_or(Answer::CLOSE));
}

// Pages, profiles and lists ---------------------------------------------------------------------------------------

bool Driver::page(const Args& args)
{
    const std::optional<ui::Page> page = page_from_text(arg(args, 0));
    if (!page || !reach_main())
    {
        return false;
    }
    const std::string how = arg(args, 1);
    if (how == "key")
    {
        // Digit keys have consecutive codes, so the page with value 0 gets Ctrl+1 and the one with
        // value 1 gets Ctrl+2.
        press_in_window(Qt::Key_1 + static_cast<int>(*page), Qt::ControlModifier);
    }
    else if (how == "menu")
    {
        QAction* action = world_.window().page_actions.at(*page);
        // Triggering a disabled action does nothing, and the step would wrongly count as carried
        // out.
        if (!action->isEnabled())
        {
            return false;
        }
        action->trigger();
    }
    else if (how == "palette")
    {
        // The arguments are the way to open the palette, the query, the number of Down presses,
        // "run" or something else for Escape, and the answer to a question that may follow.
        return palette({"key", "go to " + arg(args, 0), "0", "run", "close"});
    }
    else
    {
        go_to(*page);
    }
    return true;
}

bool Driver::profile(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    ui::MainView& view = world_.view();
    const std::vector<std::string> names = view.profile_names();
    const auto found = std::find(names.begin(), names.end(), arg(args, 0));
    if (found == names.end())
    {
        return false;
    }
    // Rows before the first profile, such as the one for all profiles, shift the index: with a
    // first row of 1, the third name is at 1 + 2 = 3.
    const int target = view.first_profile_row() + static_cast<int>(found - names.begin());
    QComboBox* box = view.profile_selector();
    if (arg(args, 1) == "keys")
    {
        // Each arrow selects the next profile at once, as it does in a closed combo box.
        box->setFocus(Qt::TabFocusReason);
        // The limit on presses ends the loop if the box ignores the key. Going from row 1 to row 3
        // passes through row 2, so the profile in between is selected on the way, unlike with the
        // direct choice below.
        for (int presses = 0; presses < box->count() && box->currentIndex() != target; ++presses)
        {
            press(box, box->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        }
        return true;
    }
    // What choosing an item of the open list comes down to.
    box->setCurrentIndex(target);
    return true;
}

bool Driver::refresh(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const std::string how = arg(args, 0);
    if (how == "key")
    {
        press_in_window(Qt::Key_R, Qt::ControlModifier);
        return true;
    }
    if (how == "palette")
    {
        return palette({"key", "refresh", "0", "run", "close"});
    }
    if (how == "banner")
    {
        ui::Banner* banner = world_.view().banner();
        // The banner's button is an ordinary target only while the banner is showing; a hidden
        // banner or one without a usable button means the step does not apply.
        return banner->isVisible() && click(banner->findChild<QPushButton*>(QStringLiteral("bannerAction")));
    }
    return click(world_.view().refresh_button());
}

bool Driver::filter(const Args& args)
{
    const std::optional<ui::Page> page = page_from_text(arg(args, 0));
    if (!page || !reach_main())
    {
        return false;
    }
    go_to(*page);
    // The shortcut is left to find the filter, and the text then goes to whatever has the focus.
    // If the shortcut did not move it, the typing lands where a user's would.
    press_in_window(Qt::Key_F, Qt::ControlModifier);
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || focus->window() != &world_.window())
    {
        return false;
    }
    const std::string text = arg(args, 1);
    // A lone dash stands for clearing. Outside a line edit there is nothing to clear, so Home is
    // pressed there instead.
    if (text == "-")
    {
        if (qobject_cast<QLineEdit*>(focus) != nullptr)
        {
            press(focus, Qt::Key_A, Qt::ControlModifier);
            press(focus, Qt::Key_Backspace);
        }
        else
        {
            press(focus, Qt::Key_Home);
        }
        return true;
    }
    // Types at the cursor without clearing first, so the text joins what an earlier step left in
    // the field.
    QTest::keyClicks(focus, QString::fromStdString(text));
    return true;
}

bool Driver::segment(const Args& args)
{
    const std::optional<aws::FilterMode> mode = aws::filter_mode_from_text(arg(args, 0));
    if (!mode || !reach_main())
    {
        return false;
    }
    go_to(ui::Page::INSTANCES);
    return click(world_.instances().mode_button(*mode));
}

bool Driver::sort(const Args& args)
{
    const bool tunnels = arg(args, 0) == "tunnels";
    if (!reach_main())
    {
        return false;
    }
    go_to(tunnels ? ui::Page::TUNNELS : ui::Page::INSTANCES);
    QTableWidget& table = tunnels ? static_cast<QTableWidget&>(*world_.panel().table())
                                  : static_cast<QTableWidget&>(*world_.instances().table());
    QHeaderView* header = table.horizontalHeader();
    // Throws if the argument is not a number; a number beyond the header's columns makes the step
    // not apply.
    const int column = std::stoi(arg(args, 1, "0"));
    if (column < 0 || column >= header->count())
    {
        return false;
    }
    // Aims at the middle of the section, away from the resize handles at its edges: a section at
    // 100 that is 80 wide is clicked at 140. The viewport position already allows for sideways
    // scrolling.
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, header->height() / 2));
    return true;
}

bool Driver::instance_key(const Args& args)
{
    return table_key(args, false);
}

bool Driver::tunnel_key(const Args& args)
{
    return table_key(args, true);
}

bool Driver::table_key(const Args& args, bool tunnels)
{
    if (!reach_main())
    {
        return false;
    }
    go_to(tunnels ? ui::Page::TUNNELS : ui::Page::INSTANCES);
    QTableWidget* table = tunnels ? static_cast<QTableWidget*>(world_.panel().table())
                                  : static_cast<QTableWidget*>(world_.instances().table());
    const std::string key = arg(args, 0);
    // A word other than the first three falls through to Home.
    const int code = key == "up"       ? Qt::Key_Up
                     : key == "down"   ? Qt::Key_Down
                     : key == "return" ? Qt::Key_Return
                                       : Qt::Key_Home;
    // Focus is set directly so that the key reaches the rows, wherever an earlier step left it.
    table->setFocus(Qt::TabFocusReason);
    press(table, code);
    return true;
}

// Instances ---------------------------------------------------------------------------------------------------

bool Driver::instance_row(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    go_to(ui::Page::INSTANCES);
    // May clear the filter and the segment to bring the row back, so the step can change more than
    // the row it clicks.
    const std::optional<int> row = instance_row_of(arg(args, 0));
    if (!row)
    {
        return false;
    }
    return click_cell(*world_.instances().table(), *row,
                      arg(args, 1) == "star" ? ui::InstanceList::COLUMN_STAR : ui::InstanceList::COLUMN_NAME);
}

bool Driver::instance_button(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    go_to(ui::Page::INSTANCES);
    const std::optional<int> row = instance_row_of(arg(args, 0));
    if (!row)
    {
        return false;
    }
    QWidget* cell = cell_widget(*world_.instances().table(), *row, ui::InstanceList::COLUMN_ACTIONS);
    if (cell == nullptr)
    {
        return false;
    }
    // The shell button needs no dialog script, so one is prepared for the tunnel button alone, and
    // before the click that opens the dialog.
    const bool shell = arg(args, 1) == "shell";
    if (!shell)
    {
        script_tunnel_dialog(arg(args, 2), false);
    }
    return click(cell->findChild<QPushButton*>(shell ? QStringLiteral("shellButton") : QStringLiteral("tunnelButton")));
}

bool Driver::instance_sheet(const Args& args)
{
    // The sheet is opened by a real click on the row. The cast below then gives null if no sheet
    // came up or if it is one of another kind.
    if (!instance_row({arg(args, 0), "click"}))
    {
        return false;
    }
    auto* sheet = qobject_cast<ui::InstanceSheet*>(world_.view().sheet());
    if (sheet == nullptr)
    {
        return false;
    }
    const std::string what = arg(args, 1);
    if (what == "close")
    {
        return click(sheet->findChild<QPushButton*>(QStringLiteral("sheetClose")));
    }
    // Step words double as button keys, except that "tunnel" stands for the key "new_tunnel".
    QPushButton* button = sheet->button(QString::fromStdString(what == "tunnel" ? "new_tunnel" : what));
    // Checked before the dialog is scripted, so that a disabled button does not leave behind an
    // answer for a dialog that never opens.
    if (button == nullptr || !button->isEnabled())
    {
        return false;
    }
    if (what == "tunnel")
    {
        script_tunnel_dialog(arg(args, 2), false);
    }
    return click(button);
}

bool Driver::instance_menu(const Args& args)
{
    // A click selects the row and opens its sheet; Escape closes the sheet and leaves the row selected.
    if (!instance_row({arg(args, 0), "click"}))
    {
        return false;
    }
    if (ui::ActionSheet* sheet = world_.view().sheet())
    {
        press(sheet, Qt::Key_Escape);
        QCoreApplication::processEvents();
    }
    // With an overlay still open, the shortcut would not act on the selected row, so the step
    // gives up.
    if (world_.view().modal_open())
    {
        return false;
    }
    const std::string what = arg(args, 1);
    if (what == "favorite")
    {
        press_in_window(Qt::Key_D, Qt::ControlModifier);
    }
    else if (what == "tunnel")
    {
        script_tunnel_dialog(arg(args, 2), false);
        press_in_window(Qt::Key_T, Qt::ControlModifier);
    }
    else if (what == "copy")
    {
        press_in_window(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    }
    else
    {
        // Any word not handled above ends up here.
        press_in_window(Qt::Key_Return, Qt::ControlModifier);
    }
    return true;
}
// Tunnels -------------------------------------------------------------------------------------------------------

bool Driver::tunnel_row(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const std::optional<int> row = tunnel_visual_row(arg(args, 0));
    // An empty row ends the expression before it is dereferenced.
    return row && click_cell(*world_.panel().table(), *row, ui::TunnelPanel::COLUMN_NAME);
}

bool Driver::tunnel_toggle(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const std::optional<int> row = tunnel_visual_row(arg(args, 0));
    if (!row)
    {
        return false;
    }
    QWidget* cell = cell_widget(*world_.panel().table(), *row, ui::TunnelPanel::COLUMN_ACTIONS);
    if (cell == nullptr)
    {
        return false;
    }
    // Toggling may raise a question, and the answer has to be waiting when it does.
    answer(arg(args, 1));
    return click(cell->findChild<QPushButton*>(QStringLiteral("toggleButton")));
}

bool Driver::tunnel_sheet(const Args& args)
{
    if (!tunnel_row({arg(args, 0)}))
    {
        return false;
    }
    // The sheet stays usable without the selection, and the buttons below may rebuild the rows
    // under it.
    drop_tunnel_selection();
    auto* sheet = qobject_cast<ui::TunnelSheet*>(world_.view().sheet());
    if (sheet == nullptr)
    {
        return false;
    }
    const std::string what = arg(args, 1);
    if (what == "close")
    {
        return click(sheet->findChild<QPushButton*>(QStringLiteral("sheetClose")));
    }
    if (what == "env")
    {
        // The word "none" becomes a null string, which asks the sheet for the button that goes
        // with no environment.
        const std::string value = arg(args, 2);
        return click(sheet->environment_button(value == "none" ? QString() : QString::fromStdString(value)));
    }
    if (what == "toggle" || what == "remove")
    {
        answer(arg(args, 2));
        return click(sheet->button(QString::fromStdString(what)));
    }
    if (what == "copy")
    {
        return click(sheet->button(QStringLiteral("copy_endpoint")));
    }
    QPushButton* button = sheet->button(QString::fromStdString(what));
    // What remains are the buttons that open the tunnel dialog. As in the instance sheet, the
    // button is checked before a script is prepared; duplicating is marked by the second argument.
    if (button == nullptr || !button->isEnabled())
    {
        return false;
    }
    script_tunnel_dialog(arg(args, 2), what == "duplicate");
    return click(button);
}

bool Driver::tunnel_menu(const Args& args)
{
    const std::string what = arg(args, 1);
    // Removing the selected tunnel rebuilds the rows under the selection.
    if (what == "remove" && skipping(KnownFault::PROFILE_SWITCH_CRASH))
    {
        return false;
    }
    // A click selects the row and opens its sheet; Escape closes the sheet and leaves the row selected.
    if (!tunnel_row({arg(args, 0)}))
    {
        return false;
    }
    if (ui::ActionSheet* sheet = world_.view().sheet())
    {
        press(sheet, Qt::Key_Escape);
        QCoreApplication::processEvents();
    }
    if (world_.view().modal_open())
    {
        return false;
    }
    if (what == "toggle")
    {
        answer(arg(args, 2));
        press_in_window(Qt::Key_Return, Qt::ControlModifier);
    }
    else if (what == "edit")
    {
        script_tunnel_dialog(arg(args, 2), false);
        press_in_window(Qt::Key_E, Qt::ControlModifier);
    }
    else if (what == "remove")
    {
        answer(arg(args, 2));
        // The shortcut is meant for the table. In a text field, Ctrl+Backspace would delete a word
        // instead.
        world_.panel().table()->setFocus(Qt::OtherFocusReason);
        press(world_.panel().table(), Qt::Key_Backspace, Qt::ControlModifier);
    }
    else
    {
        press_in_window(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    }
    return true;
}

bool Driver::new_tunnel(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const std::string how = arg(args, 0);
    if (how == "palette")
    {
        // Prepared before the palette runs its entry, because the dialog opens from there.
        script_tunnel_dialog(arg(args, 1), false);
        return palette({"key", "new tunnel", "0", "run", "close"});
    }
    // Serves both remaining ways, the shortcut and the panel's button. A word other than "palette"
    // or "menu" means the button.
    script_tunnel_dialog(arg(args, 1), false);
    if (how == "menu")
    {
        press_in_window(Qt::Key_N, Qt::ControlModifier);
        return true;
    }
    go_to(ui::Page::TUNNELS);
    return click(world_.panel().findChild<QPushButton*>(QStringLiteral("newTunnelButton")));
}
// Overlays, the tray and the sidebar ------------------------------------------------------------------------------

bool Driver::palette(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    if (arg(args, 0) == "button")
    {
        // The result can be ignored: if the button could not be clicked, no palette is open and
        // the check below ends the step.
        click(world_.view().findChild<QPushButton*>(QStringLiteral("jumpButton")));
    }
    else
    {
        press_in_window(Qt::Key_K, Qt::ControlModifier);
    }
    const QPointer<ui::CommandPalette> opened = world_.view().command_palette();
    if (!opened)
    {
        return false;
    }
    // A rows change closes the palette at any point: what it offered was built from the rows before.
    if (const std::string query = arg(args, 1); query != "-")
    {
        QTest::keyClicks(opened->input(), QString::fromStdString(query));
    }
    // Stops early if the palette closes. An argument of "2" presses Down twice, and "0" leaves the
    // selection where the query put it.
    for (int step = std::stoi(arg(args, 2, "0")); step > 0 && opened; --step)
    {
        press(opened->input(), Qt::Key_Down);
    }
    answer(arg(args, 4));
    // Return or Escape is sent only if the palette opened by this step is still the current one.
    // One that closed by itself still counts as a step carried out, since that is allowed.
    if (opened && world_.view().command_palette() == opened)
    {
        press(opened->input(), arg(args, 3) == "run" ? Qt::Key_Return : Qt::Key_Escape);
    }
    return true;
}

bool Driver::tray(const Args& args)
{
    // The tray is reached through the controller and without reach_main, so this step also works
    // while the window is hidden or showing setup.
    QMenu* menu = world_.controller().tray()->menu();
    const QString prefix = QString::fromStdString(arg(args, 0)) + QStringLiteral(" — ");
    for (QAction* entry : menu->actions())
    {
        // The dash in the prefix makes the name match in full: "db" does not pick up an entry that
        // starts with "db-2 — ". The first item of the matching submenu is the one used.
        if (entry->menu() != nullptr && entry->text().startsWith(prefix) && !entry->menu()->actions().isEmpty())
        {
            QAction* item = entry->menu()->actions().front();
            if (!item->isEnabled())
            {
                return false;
            }
            answer(arg(args, 1));
            item->trigger();
            return true;
        }
    }
    return false;
}

bool Driver::sidebar(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const QString name = arg(args, 0) == "running" ? QStringLiteral("Running tunnels") : QStringLiteral("Favorites");
    // The side lists share an object name and are told apart by their accessible name. An index
    // past the end skips the list, as there would be no item to click.
    for (QListWidget* list : world_.view().findChildren<QListWidget*>(QStringLiteral("sideList")))
    {
        const int index = std::stoi(arg(args, 1, "0"));
        if (list->accessibleName() == name && index < list->count())
        {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                              list->visualItemRect(list->item(index)).center());
            return true;
        }
    }
    return false;
}

bool Driver::escape(const Args& /*args*/)
{
    if (!world_.started())
    {
        return false;
    }
    ui::MainView& view = world_.view();
    // Sends a single Escape and does not check the outcome, whereas reach_main insists on closing.
    // The sheet goes first when there is one; with neither open, the key goes to the focused
    // widget instead.
    if (QWidget* overlay = view.sheet() != nullptr ? static_cast<QWidget*>(view.sheet()) : view.command_palette())
    {
        press(overlay, Qt::Key_Escape);
        return true;
    }
    press_in_window(Qt::Key_Escape, Qt::NoModifier);
    return true;
}

} // namespace velmora::app::explore
