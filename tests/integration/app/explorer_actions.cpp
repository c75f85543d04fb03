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

std::map<std::string, std::string> script_fields(const std::string& script)
{
    std::map<std::string, std::string> fields;
    std::size_t from = 0;
    while (from < script.size())
    {
        const std::size_t comma = std::min(script.find(',', from), script.size());
        const std::string field = script.substr(from, comma - from);
        const std::size_t equals = field.find('=');
        if (equals != std::string::npos)
        {
            fields[field.substr(0, equals)] = field.substr(equals + 1);
        }
        from = comma + 1;
    }
    return fields;
}

std::string arg(const std::vector<std::string>& args, std::size_t index, const std::string& fallback = {})
{
    return index < args.size() ? args[index] : fallback;
}

QPushButton* button_with_text(const QWidget& root, const QString& text)
{
    for (QPushButton* button : root.findChildren<QPushButton*>())
    {
        if (button->text() == text)
        {
            return button;
        }
    }
    return nullptr;
}

} // namespace

Driver::Driver(World& world, Invariants& invariants, KnownFaults skip, std::function<void(const std::string&)> note)
    : world_(world), invariants_(invariants), skip_(std::move(skip)), note_(std::move(note))
{}

bool Driver::perform(const Step& step, std::vector<Violation>& found)
{
    found_ = &found;
    const Args& a = step.args;
    const std::string& action = step.action;
    bool done = false;
    if (action == "page")
    {
        done = page(a);
    }
    else if (action == "profile")
    {
        done = profile(a);
    }
    else if (action == "refresh")
    {
        done = refresh(a);
    }
    else if (action == "filter")
    {
        done = filter(a);
    }
    else if (action == "segment")
    {
        done = segment(a);
    }
    else if (action == "sort")
    {
        done = sort(a);
    }
    else if (action == "instance-row")
    {
        done = instance_row(a);
    }
    else if (action == "instance-key")
    {
        done = table_key(a, false);
    }
    else if (action == "instance-button")
    {
        done = instance_button(a);
    }
    else if (action == "instance-sheet")
    {
        done = instance_sheet(a);
    }
    else if (action == "instance-menu")
    {
        done = instance_menu(a);
    }
    else if (action == "add-instance")
    {
        done = add_instance(a);
    }
    else if (action == "tunnel-row")
    {
        done = tunnel_row(a);
    }
    else if (action == "tunnel-key")
    {
        done = table_key(a, true);
    }
    else if (action == "tunnel-toggle")
    {
        done = tunnel_toggle(a);
    }
    else if (action == "tunnel-sheet")
    {
        done = tunnel_sheet(a);
    }
    else if (action == "tunnel-menu")
    {
        done = tunnel_menu(a);
    }
    else if (action == "new-tunnel")
    {
        done = new_tunnel(a);
    }
    else if (action == "palette")
    {
        done = palette(a);
    }
    else if (action == "tray")
    {
        done = tray(a);
    }
    else if (action == "sidebar")
    {
        done = sidebar(a);
    }
    else if (action == "prefs")
    {
        done = prefs(a);
    }
    else if (action == "export")
    {
        done = export_config(a);
    }
    else if (action == "import")
    {
        done = import_config(a);
    }
    else if (action == "about")
    {
        done = about();
    }
    else if (action == "resize")
    {
        done = resize(a);
    }
    else if (action == "appearance")
    {
        world_.set_appearance(arg(a, 0) == "dark");
        done = true;
    }
    else if (action == "kill")
    {
        done = kill(a);
    }
    else if (action == "endpoint")
    {
        done = endpoint(a);
    }
    else if (action == "probe")
    {
        done = probe(a);
    }
    else if (action == "esc")
    {
        done = escape();
    }
    else if (action == "close-window")
    {
        done = close_window(a);
    }
    else if (action == "add-profile")
    {
        done = add_profile(a);
    }
    else if (action == "wait" || action == "settle")
    {
        done = true;
    }
    else
    {
        found.push_back({"step", "no such action: " + action});
    }
    drop_tunnel_selection();
    world_.dialogs().end_step();
    found_ = nullptr;
    return done;
}

// Reaching the window -------------------------------------------------------------------------------------------

bool Driver::reach_main()
{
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
    for (int attempt = 0; attempt < 3 && view.modal_open(); ++attempt)
    {
        QWidget* overlay = view.sheet() != nullptr ? static_cast<QWidget*>(view.sheet()) : view.command_palette();
        press(overlay, Qt::Key_Escape);
        QCoreApplication::processEvents();
    }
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
    if (view.current_page() == page)
    {
        return;
    }
    QListWidget* nav = view.nav_list();
    QListWidgetItem* item = nav->item(static_cast<int>(page));
    QTest::mouseClick(nav->viewport(), Qt::LeftButton, Qt::NoModifier, nav->visualItemRect(item).center());
}

void Driver::press(QWidget* target, int key, Qt::KeyboardModifiers modifiers)
{
    // Waiting for the window runs the event loop, which may close the target (a palette whose rows changed).
    const QPointer<QWidget> guard(target);
    if (!guard)
    {
        return;
    }
    const QPointer<QWidget> window = target->window();
    if (QApplication::activeWindow() != window)
    {
        window->activateWindow();
        spin_until([&] { return !guard || !window || window->isActiveWindow(); }, 200ms);
    }
    if (guard)
    {
        QTest::keyClick(guard.data(), static_cast<Qt::Key>(key), modifiers);
    }
}

void Driver::press_in_window(int key, Qt::KeyboardModifiers modifiers)
{
    QWidget* focus = QApplication::focusWidget();
    press(focus != nullptr && focus->window() == &world_.window() ? focus : &world_.window(), key, modifiers);
}

bool Driver::click(QWidget* widget)
{
    if (widget == nullptr || !widget->isEnabled() || !widget->isVisibleTo(widget->window()))
    {
        return false;
    }
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    return true;
}

QWidget* Driver::cell_widget(QTableWidget& table, int row, int column)
{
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
    const auto row = [&]() -> std::optional<int> {
        const std::vector<std::string> ids = world_.instances().visible_ids();
        const auto found = std::find(ids.begin(), ids.end(), id);
        return found == ids.end() ? std::nullopt : std::optional<int>(static_cast<int>(found - ids.begin()));
    };
    go_to(ui::Page::INSTANCES);
    ui::InstanceList& list = world_.instances();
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
    if (!panel.visual_row_for(*id) && !panel.filter_text().isEmpty())
    {
        clear_field(panel.findChild<QLineEdit*>(QStringLiteral("tunnelFilter")));
    }
    return panel.visual_row_for(*id);
}

void Driver::clear_field(QLineEdit* field)
{
    if (field == nullptr || !click(field))
    {
        return;
    }
    press(field, Qt::Key_A, Qt::ControlModifier);
    press(field, Qt::Key_Backspace);
}

void Driver::drop_tunnel_selection()
{
    if (skipping(KnownFault::PROFILE_SWITCH_CRASH) && world_.started())
    {
        // The rows' focused toggle button is read through the old rows as well.
        QTableWidget* table = world_.panel().table();
        table->clearSelection();
        if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && table->isAncestorOf(focus))
        {
            table->setFocus(Qt::OtherFocusReason);
        }
    }
}

void Driver::answer(const std::string& text)
{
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
        press_in_window(Qt::Key_1 + static_cast<int>(*page), Qt::ControlModifier);
    }
    else if (how == "menu")
    {
        QAction* action = world_.window().page_actions.at(*page);
        if (!action->isEnabled())
        {
            return false;
        }
        action->trigger();
    }
    else if (how == "palette")
    {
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
    const int target = static_cast<int>(found - names.begin());
    QComboBox* box = view.profile_selector();
    if (arg(args, 1) == "keys")
    {
        // Each arrow selects the next profile at once, as it does in a closed combo box.
        box->setFocus(Qt::TabFocusReason);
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
    press_in_window(Qt::Key_F, Qt::ControlModifier);
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || focus->window() != &world_.window())
    {
        return false;
    }
    const std::string text = arg(args, 1);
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
    const int column = std::stoi(arg(args, 1, "0"));
    if (column < 0 || column >= header->count())
    {
        return false;
    }
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, header->height() / 2));
    return true;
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
    const int code = key == "up"       ? Qt::Key_Up
                     : key == "down"   ? Qt::Key_Down
                     : key == "return" ? Qt::Key_Return
                                       : Qt::Key_Home;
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
    const bool shell = arg(args, 1) == "shell";
    if (!shell)
    {
        script_tunnel_dialog(arg(args, 2), false);
    }
    return click(cell->findChild<QPushButton*>(shell ? QStringLiteral("shellButton") : QStringLiteral("tunnelButton")));
}

bool Driver::instance_sheet(const Args& args)
{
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
    QPushButton* button = sheet->button(QString::fromStdString(what == "tunnel" ? "new_tunnel" : what));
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
        press_in_window(Qt::Key_Return, Qt::ControlModifier);
    }
    return true;
}

bool Driver::add_instance(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const QString id = QString::fromStdString(arg(args, 0));
    const QString label = QString::fromStdString(arg(args, 1));
    const bool accept = arg(args, 3) == "accept";
    world_.dialogs().answer_modal([this, id, label, accept](QDialog& shown) {
        auto* dialog = dynamic_cast<ui::AddInstanceDialog*>(&shown);
        if (dialog == nullptr)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        QTest::keyClicks(dialog->id_field(), id);
        QTest::keyClicks(dialog->label_field(), label);
        if (accept && click(dialog->ok_button()))
        {
            return dialog->result();
        }
        return static_cast<int>(QDialog::Rejected);
    });
    if (arg(args, 2) == "menu")
    {
        press_in_window(Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        return true;
    }
    go_to(ui::Page::INSTANCES);
    return click(world_.instances().findChild<QPushButton*>(QStringLiteral("addInstanceButton")));
}

// Tunnels -------------------------------------------------------------------------------------------------------

bool Driver::tunnel_row(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const std::optional<int> row = tunnel_visual_row(arg(args, 0));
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
    answer(arg(args, 1));
    return click(cell->findChild<QPushButton*>(QStringLiteral("toggleButton")));
}

bool Driver::tunnel_sheet(const Args& args)
{
    if (!tunnel_row({arg(args, 0)}))
    {
        return false;
    }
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
        script_tunnel_dialog(arg(args, 1), false);
        return palette({"key", "new tunnel", "0", "run", "close"});
    }
    script_tunnel_dialog(arg(args, 1), false);
    if (how == "menu")
    {
        press_in_window(Qt::Key_N, Qt::ControlModifier);
        return true;
    }
    go_to(ui::Page::TUNNELS);
    return click(world_.panel().findChild<QPushButton*>(QStringLiteral("newTunnelButton")));
}

void Driver::script_tunnel_dialog(const std::string& script, bool duplicating)
{
    const std::map<std::string, std::string> fields = script_fields(script);
    world_.dialogs().answer_modal([this, fields, duplicating](QDialog& shown) {
        auto* dialog = dynamic_cast<ui::TunnelDialog*>(&shown);
        if (dialog == nullptr)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        return run_tunnel_script(*dialog, fields, duplicating);
    });
}

int Driver::run_tunnel_script(ui::TunnelDialog& dialog, const std::map<std::string, std::string>& fields,
                              bool duplicating)
{
    const auto field = [&](const char* name) {
        const auto found = fields.find(name);
        return found == fields.end() ? std::optional<std::string>() : std::optional<std::string>(found->second);
    };
    const std::optional<aws::Profile> profile = world_.current_profile();
    // The other saved tunnels of the profile and their ports.
    std::vector<core::TunnelDef> others;
    if (const core::ProfileConfig* saved =
            profile ? world_.controller().config().profiles.find(profile->name) : nullptr)
    {
        std::copy_if(saved->tunnels.begin(), saved->tunnels.end(), std::back_inserter(others),
                     [&](const core::TunnelDef& def) { return def.id != dialog.tunnel_id(); });
    }
    const auto used_by = [&](std::int64_t port) -> std::optional<std::string> {
        for (const core::TunnelDef& def : others)
        {
            if (def.local_port == port)
            {
                return def.name;
            }
        }
        return std::nullopt;
    };
    if (duplicating && found_ != nullptr)
    {
        const int offered = dialog.local_port_field()->value();
        if (const auto user = used_by(offered))
        {
            found_->push_back({"port-suggestion",
                               fmt::format("the copy is offered local port {}, which {} uses", offered, *user),
                               KnownFault::PORT_SUGGESTION});
        }
    }
    if (const auto name = field("name"))
    {
        dialog.name_field()->clear();
        QTest::keyClicks(dialog.name_field(), QString::fromStdString(*name));
    }
    if (const auto mode = field("mode"))
    {
        if (*mode == "instance")
        {
            click(dialog.instance_mode_button());
        }
        else if (const auto kind = core::remote_kind_from_text(*mode))
        {
            click(dialog.remote_mode_button());
            click(dialog.kind_button(*kind));
            QComboBox* host = dialog.host_field();
            if (*kind == core::RemoteKind::CUSTOM)
            {
                if (host->isEditable())
                {
                    host->clearEditText();
                    QTest::keyClicks(host->lineEdit(), QStringLiteral("db.internal.example"));
                }
            }
            else if (wait_for_endpoints(dialog))
            {
                pick_from_list(*host);
            }
        }
    }
    if (const auto target = field("target"))
    {
        const int index = dialog.target_field()->findData(QString::fromStdString(*target));
        if (index >= 0)
        {
            dialog.target_field()->setCurrentIndex(index);
        }
    }
    if (const auto environment = field("env"))
    {
        const int index = dialog.environment_field()->findData(
            *environment == "none" ? QString() : QString::fromStdString(*environment));
        if (index >= 0)
        {
            dialog.environment_field()->setCurrentIndex(index);
        }
    }
    if (const auto port = field("port"))
    {
        std::optional<int> value;
        if (*port == "free")
        {
            value = world_.fresh_port();
        }
        else if (*port == "busy")
        {
            value = world_.busy_port();
        }
        else if (*port == "taken" && !others.empty())
        {
            value = static_cast<int>(others.front().local_port);
        }
        if (value)
        {
            dialog.local_port_field()->setValue(*value);
        }
    }
    if (const auto autostart = field("auto"))
    {
        if (dialog.autostart_box()->isChecked() != (*autostart == "1"))
        {
            click(dialog.autostart_box());
        }
    }
    // The endpoint lookup answers after the dialog opened; a user picks from the list once it is there.
    if (QComboBox* host = dialog.host_field(); dialog.remote_mode_button()->isChecked() &&
                                               dialog.kind() != core::RemoteKind::CUSTOM &&
                                               host->currentText().isEmpty())
    {
        if (wait_for_endpoints(dialog))
        {
            pick_from_list(*host);
        }
    }
    spin_until([&] { return dialog.port_status_label()->text() != QStringLiteral("checking…"); }, world_.scaled(2s));
    check_port_hint(dialog);
    if (const auto reply = field("answer"))
    {
        answer(*reply);
    }
    const std::string end = field("end").value_or("save");
    QPushButton* finish = end == "start" ? dialog.save_and_start_button() : dialog.save_button();
    const bool finished = end != "cancel" && click(finish);
    if (!finished)
    {
        click(dialog.cancel_button());
    }
    if (note_)
    {
        note_(fmt::format("{}: {} ({} to {} via {}, port {} {})", dialog.windowTitle().toStdString(),
                          finished ? end : std::string("cancelled"), dialog.name_field()->text().toStdString(),
                          dialog.remote_mode_button()->isChecked() ? dialog.host_field()->currentText().toStdString()
                                                                   : std::string("the instance"),
                          dialog.target_field()->currentText().toStdString(), dialog.local_port_field()->value(),
                          dialog.port_status_label()->text().toStdString()));
    }
    return dialog.result();
}

bool Driver::wait_for_endpoints(ui::TunnelDialog& dialog)
{
    // Until the list fills, or the hint says the lookup found nothing.
    spin_until(
        [&] {
            return dialog.host_field()->count() > 0 ||
                   !dialog.hint_label()->text().startsWith(QStringLiteral("Loading"));
        },
        world_.scaled(2s));
    return dialog.host_field()->count() > 0;
}

void Driver::pick_from_list(QComboBox& box)
{
    // An arrow key picks the next entry as a click in the open list does (activated), which setCurrentIndex does
    // not.
    const int before = box.currentIndex();
    box.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&box, Qt::Key_Down);
    if (box.currentIndex() == before)
    {
        QTest::keyClick(&box, Qt::Key_Up);
    }
}

void Driver::check_port_hint(ui::TunnelDialog& dialog)
{
    static const QRegularExpression hint(QStringLiteral("— (\\d+) is free"));
    const QRegularExpressionMatch match = hint.match(dialog.port_status_label()->text());
    const std::optional<aws::Profile> profile = world_.current_profile();
    if (!match.hasMatch() || !profile || found_ == nullptr)
    {
        return;
    }
    const std::int64_t offered = match.captured(1).toLongLong();
    if (const core::ProfileConfig* saved = world_.controller().config().profiles.find(profile->name))
    {
        for (const core::TunnelDef& def : saved->tunnels)
        {
            if (def.local_port == offered && def.id != dialog.tunnel_id())
            {
                found_->push_back({"port-suggestion",
                                   fmt::format("the dialog calls port {} free, which {} uses", offered, def.name),
                                   KnownFault::PORT_SUGGESTION});
                return;
            }
        }
    }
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
    for (int step = std::stoi(arg(args, 2, "0")); step > 0 && opened; --step)
    {
        press(opened->input(), Qt::Key_Down);
    }
    answer(arg(args, 4));
    if (opened && world_.view().command_palette() == opened)
    {
        press(opened->input(), arg(args, 3) == "run" ? Qt::Key_Return : Qt::Key_Escape);
    }
    return true;
}

bool Driver::tray(const Args& args)
{
    QMenu* menu = world_.controller().tray()->menu();
    const QString prefix = QString::fromStdString(arg(args, 0)) + QStringLiteral(" — ");
    for (QAction* entry : menu->actions())
    {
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

bool Driver::escape()
{
    if (!world_.started())
    {
        return false;
    }
    ui::MainView& view = world_.view();
    if (QWidget* overlay = view.sheet() != nullptr ? static_cast<QWidget*>(view.sheet()) : view.command_palette())
    {
        press(overlay, Qt::Key_Escape);
        return true;
    }
    press_in_window(Qt::Key_Escape, Qt::NoModifier);
    return true;
}

// The windows of the menus ------------------------------------------------------------------------------------

bool Driver::prefs(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const bool save = arg(args, 0) == "save";
    const std::string restart = arg(args, 1);
    world_.dialogs().answer_modal([this, save, restart](QDialog& shown) {
        auto* dialog = dynamic_cast<ui::PreferencesDialog*>(&shown);
        if (dialog == nullptr || !save)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        if (restart != "keep" && dialog->restart_box()->isChecked() != (restart == "restart-on"))
        {
            click(dialog->restart_box());
        }
        click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save));
        return dialog->result();
    });
    world_.window().preferences_action->trigger();
    return true;
}

bool Driver::export_config(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    world_.dialogs().choose_file(world_.exports_dir() / arg(args, 0));
    world_.dialogs().answer_modal([this](QDialog& shown) {
        click(button_with_text(shown, QStringLiteral("Export Config…")));
        return static_cast<int>(QDialog::Rejected);
    });
    world_.window().preferences_action->trigger();
    return true;
}

bool Driver::import_config(const Args& args)
{
    const std::filesystem::path source = world_.exports_dir() / arg(args, 0);
    if (!std::filesystem::exists(source) || !reach_main())
    {
        return false;
    }
    world_.dialogs().choose_file(source);
    world_.dialogs().answer_questions(Answer::ACCEPT);
    world_.dialogs().answer_modal([this](QDialog& shown) {
        click(button_with_text(shown, QStringLiteral("Import Config…")));
        return static_cast<int>(QDialog::Rejected);
    });
    invariants_.note_import();
    world_.window().preferences_action->trigger();
    return true;
}

bool Driver::about()
{
    if (!reach_main())
    {
        return false;
    }
    world_.window().about_action->trigger();
    return true;
}

bool Driver::add_profile(const Args& args)
{
    if (!reach_main())
    {
        return false;
    }
    const bool accept = arg(args, 1) == "accept";
    world_.dialogs().answer_modal([this, accept](QDialog& shown) {
        auto* dialog = dynamic_cast<ui::AddProfileDialog*>(&shown);
        if (dialog == nullptr || !accept)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        QTest::keyClicks(dialog->name_field(), QStringLiteral("explore-new"));
        return click(dialog->ok_button()) ? dialog->result() : static_cast<int>(QDialog::Rejected);
    });
    QAction* action =
        arg(args, 0) == "sso" ? world_.window().add_sso_profile_action : world_.window().add_static_profile_action;
    action->trigger();
    return true;
}

bool Driver::close_window(const Args& args)
{
    if (!reach_main() || !world_.controller().tunnels()->has_active() ||
        !world_.controller().config().preferences.confirm_quit_with_active_sessions)
    {
        return false;
    }
    // Quitting for real ends the run: here the question is always turned down.
    answer(arg(args, 0) == "close" ? "close" : "reject");
    if (world_.window().close() || !world_.window().isVisible())
    {
        found_->push_back({"quit", "the window closed although the quit question was turned down"});
        world_.window().show();
    }
    return true;
}

// The world around the app ----------------------------------------------------------------------------------------

bool Driver::resize(const Args& args)
{
    if (!world_.started())
    {
        return false;
    }
    const std::string size = arg(args, 0);
    world_.window().resize(size == "min" ? ui::MINIMUM_SIZE : size == "wide" ? QSize(1440, 900) : ui::DEFAULT_SIZE);
    return true;
}

bool Driver::kill(const Args& args)
{
    if (!world_.started())
    {
        return false;
    }
    std::set<std::string> ids;
    for (const auto& [profile, saved] : world_.controller().config().profiles)
    {
        for (const core::TunnelDef& def : saved.tunnels)
        {
            if (def.name == arg(args, 0))
            {
                ids.insert(def.id);
            }
        }
    }
    bool killed = false;
    for (const auto& [id, entry] : core::read_runtime_file(world_.runtime_file()))
    {
        if (ids.count(id) > 0 && entry.pid > 1)
        {
            killed = ::kill(static_cast<pid_t>(-entry.pid), SIGKILL) == 0 || killed;
        }
    }
    return killed;
}

bool Driver::endpoint(const Args& args)
{
    world_.fail_endpoint(arg(args, 0, "deny"), std::chrono::milliseconds(std::stoi(arg(args, 1, "500"))));
    return true;
}

bool Driver::probe(const Args& args)
{
    if (!world_.started())
    {
        return false;
    }
    const sessions::TunnelManager& manager = *world_.controller().tunnels();
    for (const sessions::ActiveSession& session : manager.sessions())
    {
        const std::optional<std::string> name = world_.tunnel_name(session.key);
        if (name != arg(args, 0) || session.state != sessions::SessionState::RUNNING || !session.local_port)
        {
            continue;
        }
        const pid_t pid = session.process.value_or(-1);
        const std::string payload = fmt::format("probe {} through {}", ++probes_, session.key);
        const std::optional<std::string> reply = test::exchange(static_cast<int>(*session.local_port), payload);
        const sessions::ActiveSession* now = manager.session(session.key);
        // A tunnel that ended meanwhile (a kill, a fault) owes no answer.
        if (reply != payload && now != nullptr && now->state == sessions::SessionState::RUNNING &&
            now->process == pid && found_ != nullptr)
        {
            found_->push_back({"probe", fmt::format("bytes sent through {} on port {} came back as \"{}\"", session.key,
                                                    *session.local_port, reply.value_or("nothing"))});
        }
        return true;
    }
    return false;
}

} // namespace velmora::app::explore
