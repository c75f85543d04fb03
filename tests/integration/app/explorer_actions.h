#pragma once

// Carries out one step on the real window the way a user would: mouse clicks on the rows and their buttons, the
// keyboard for shortcuts, arrows and Escape, and scripted answers for the modal dialogs and questions the step
// raises. A step whose subject is not there (a tunnel not listed, a disabled button) does nothing.

#include "explorer_invariants.h"
#include "explorer_steps.h"

#include "core/config.h"

#include <Qt>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QDialog;
class QLineEdit;
class QTableWidget;
class QWidget;

namespace velmora::ui
{
class TunnelDialog;
enum class Page;
} // namespace velmora::ui

namespace velmora::app::explore
{

class World;

class Driver
{
public:
    // `note` hears what a step's dialogs came to, for a run's log.
    Driver(World& world, Invariants& invariants, KnownFaults skip, std::function<void(const std::string&)> note = {});

    // Carries out the step's action (not its pause); false when there was nothing to act on. What a step checks
    // on its own way (a dialog's suggestion, bytes through a tunnel) goes into `found`.
    bool perform(const Step& step, std::vector<Violation>& found);

private:
    using Args = std::vector<std::string>;

    static std::string arg(const Args& args, std::size_t index, const std::string& fallback = {});

    // One a step action; each answers whether it found something to act on.
    bool page(const Args& args);
    bool profile(const Args& args);
    bool refresh(const Args& args);
    bool filter(const Args& args);
    bool segment(const Args& args);
    bool sort(const Args& args);
    bool instance_row(const Args& args);
    bool instance_key(const Args& args);
    bool instance_button(const Args& args);
    bool instance_sheet(const Args& args);
    bool instance_menu(const Args& args);
    bool tunnel_row(const Args& args);
    bool tunnel_key(const Args& args);
    bool tunnel_toggle(const Args& args);
    bool tunnel_sheet(const Args& args);
    bool tunnel_menu(const Args& args);
    bool new_tunnel(const Args& args);
    bool palette(const Args& args);
    bool tray(const Args& args);
    bool sidebar(const Args& args);
    bool escape(const Args& args);
    // explorer_dialog_steps.cpp
    bool add_instance(const Args& args);
    bool prefs(const Args& args);
    bool export_config(const Args& args);
    bool import_config(const Args& args);
    bool about(const Args& args);
    bool add_profile(const Args& args);
    bool close_window(const Args& args);
    // explorer_world_steps.cpp
    bool resize(const Args& args);
    bool appearance(const Args& args);
    bool kill(const Args& args);
    bool endpoint(const Args& args);
    bool probe(const Args& args);
    // explorer_feature_steps.cpp
    bool activity_find(const Args& args);
    bool activity_times(const Args& args);
    bool activity_filter(const Args& args);
    bool tray_window(const Args& args);
    bool nothing(const Args& /*args*/) { return true; }

    bool table_key(const Args& args, bool tunnels);

    // The main window as a user reaches it: not while the setup page shows; an open sheet or palette is closed
    // first, as a user must before clicking behind it.
    bool reach_main();
    void go_to(ui::Page page);
    void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void press_in_window(int key, Qt::KeyboardModifiers modifiers);
    bool click(QWidget* widget);
    // Scrolls the row into view and clicks its cell.
    bool click_cell(QTableWidget& table, int row, int column);
    QWidget* cell_widget(QTableWidget& table, int row, int column);
    std::optional<std::string> tunnel_id(const std::string& name) const;
    // The table row showing the instance or tunnel, after clearing a filter that hides it.
    std::optional<int> instance_row_of(const std::string& id);
    std::optional<int> tunnel_visual_row(const std::string& name);
    void clear_field(QLineEdit* field);
    // A known fault may be left alone: no selection of the tunnel table, nor a focused row button, outlives the
    // click that made it.
    void drop_tunnel_selection();
    bool skipping(KnownFault fault) const { return skip_.count(fault) > 0; }
    void answer(const std::string& text);

    // The tunnel dialog's answer for `script` ("field=value,...,end=save").
    void script_tunnel_dialog(const std::string& script, bool duplicating);
    int run_tunnel_script(ui::TunnelDialog& dialog, const std::map<std::string, std::string>& fields, bool duplicating);
    void check_port_hint(ui::TunnelDialog& dialog);
    void pick_from_list(QComboBox& box);
    bool wait_for_endpoints(ui::TunnelDialog& dialog);

    // Production starts: what the tunnels were before the step, and after it whether each start by hand asked as
    // it should. A start asks unless it is the dialog's Save & Start, or a Retry of a failed tunnel whose start
    // the user confirmed in this run, to the same destination, with no stop by hand since.
    struct ProdBefore
    {
        bool active = false;
        bool failed = false;
        core::TunnelDef saved;
    };
    std::map<std::string, ProdBefore> prod_before() const;
    void check_prod_questions(const Step& step, bool done, const std::map<std::string, ProdBefore>& before,
                              std::size_t asked_before);
    std::optional<core::TunnelDef> saved_definition(const std::string& id) const;
    // A connection command or address the step produced names the port its tunnel's session is bound to.
    void check_connection(const std::optional<std::string>& tunnel_id, const QString& clipboard_before,
                          std::size_t urls_before);
    // A dialog ended by discarding its changes saved nothing.
    void check_discarded();
    void check_added_instance(const std::string& id);

    World& world_;
    Invariants& invariants_;
    KnownFaults skip_;
    std::vector<Violation>* found_ = nullptr;
    std::function<void(const std::string&)> note_;
    int probes_ = 0;
    std::map<std::string, core::TunnelDef> prod_confirmed_;
    std::optional<std::string> started_in_dialog_;
    std::optional<core::ProfileMap> discarded_over_;
};

} // namespace velmora::app::explore
