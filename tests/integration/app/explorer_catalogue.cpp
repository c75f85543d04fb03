// The catalogue of steps and the generator that picks from it: what a user (or the world around the app) does
// next, weighted, with arguments drawn from the explorer's own model of what earlier steps meant to do.

#include "explorer_steps.h"
#include "explorer_world.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace velmora::app::explore
{

namespace
{

// Turns a seed into a repeatable list of weighted random steps, and converts steps and known-fault
// names to and from text. `generate_steps` asks one `Generator` for step after step; `next` lets
// `pick` choose a maker by weight and draws again when that maker has nothing to offer. The makers
// share one random stream and one `Model`, which they read for arguments and update with what the
// step is meant to do, so the order of calls decides the outcome. `Step::text` and `Step::parse`
// are the two halves of the saved form of a run, and nothing here touches the app itself.
constexpr std::pair<KnownFault, const char*> FAULT_NAMES[] = {
    {KnownFault::PROFILE_SWITCH_CRASH, "profile-switch-crash"}, {KnownFault::IMPORT_LOST, "import-lost"},
    {KnownFault::EDITED_PORT_SHOWN, "edited-port-shown"},       {KnownFault::RESTART_UNLISTED, "restart-unlisted"},
    {KnownFault::BLANK_OUTPUT_LINE, "blank-output-line"},       {KnownFault::PORT_SUGGESTION, "port-suggestion"},
    {KnownFault::DOUBLE_START_LOAD, "double-start-load"},       {KnownFault::STALE_RESTART_ROW, "stale-restart-row"},
};

// The generator's own idea of the app: what the steps so far meant to do, never what the app did.
struct ModelTunnel
{
    std::string name;
    bool prod = false;
};

// The maps are keyed by profile name, so a tunnel or a manual instance belongs to the profile that
// was selected when its step was made. The model may drift from the app, for instance when a save
// is refused; the cost is a step that names something absent.
struct Model
{
    std::string profile = FIRST_PROFILE_SELECTED;
    std::map<std::string, std::vector<ModelTunnel>> tunnels;
    std::map<std::string, std::vector<std::string>> manual;
    std::vector<std::string> exports;
    int made = 0;
    bool keep_running = false; // in the tray, as the last saved preferences said
    bool hidden = false;       // closed to the tray since it last showed

    // One counter serves all the prefixes, so a number is never used twice: new-1, then ren-2,
    // then dup-3. It advances even when the dialog that asked for the name ends in a cancel.
    std::string next_name(const char* prefix) { return fmt::format("{}-{}", prefix, ++made); }
};

// Each draw advances `random_`, so adding, removing or reordering a draw, even in one maker,
// changes the steps an existing seed produces from that point on.
class Generator
{
public:
    // Starts the model from the same scenario lists that describe the starting world, so the first
    // steps can already name tunnels and a manual instance.
    Generator(std::uint64_t seed, const GenerateOptions& options) : random_(seed), options_(options)
    {
        for (const ScenarioTunnel& tunnel : scenario_tunnels())
        {
            model_.tunnels[tunnel.profile].push_back({tunnel.name, tunnel.prod});
        }
        model_.manual["dev"].push_back(SCENARIO_MANUAL_INSTANCE);
    }

    // Makers change the model as they run, so a step returned from here has already been counted
    // as done. The pause is drawn last, after the step's own arguments.
    Step next()
    {
        // The loop ends because makers such as `page` and `refresh` always yield a step. A maker
        // that returns nothing, such as `import_config` before any export, merely costs another
        // turn.
        for (;;)
        {
            // A window in the tray is mostly brought back first: little else reaches it.
            std::optional<Step> step = model_.hidden && chance(60) ? show_window() : pick()();
            if (step)
            {
                // A wait brings its own length of 400 to 2399 ms, which a drawn pause would
                // overwrite, and a settle keeps the default of `Step`.
                if (step->action != "wait" && step->action != "settle")
                {
                    step->pause_ms = pause();
                }
                return *step;
            }
        }
    }

private:
    using Make = std::function<std::optional<Step>()>;

    // Takes the remainder rather than using a standard distribution, because the engine's numbers
    // are fixed by the standard while a distribution's algorithm may differ between libraries.
    // Zero gives 0 without a draw.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : random_() % n; }
    // The roll is 0 to 99, so 0 percent never succeeds and 100 always does.
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
    // The vector must not be empty: `below(0)` answers 0, and element 0 would then be read from
    // nothing. The result refers into the vector and is valid only as long as that is.
    template <typename T> const T& one_of(const std::vector<T>& items) { return items[below(items.size())]; }
    // A braced list cannot deduce the template's `T`, so calls with literal words land here.
    // Repeating a word in the list raises its odds.
    std::string one_of(std::initializer_list<const char*> items)
    {
        return *(items.begin() + static_cast<std::ptrdiff_t>(below(items.size())));
    }

    // About 60% of pauses are 1 to 40 ms, 35% are 40 to 299 ms and 5% are 300 to 799 ms. The cap
    // is applied after both draws, so changing `max_pause_ms` shortens pauses without altering
    // which steps a seed gives.
    int pause()
    {
        const std::uint64_t roll = below(100);
        int ms = 0;
        if (roll < 60)
        {
            ms = 1 + static_cast<int>(below(40));
        }
        else if (roll < 95)
        {
            ms = 40 + static_cast<int>(below(260));
        }
        else
        {
            ms = 300 + static_cast<int>(below(500));
        }
        return std::min(ms, options_.max_pause_ms);
    }

    // Returns the maker without running it, so the model changes for the chosen entry alone. The
    // position of an entry matters as well as its weight: moving one gives the same roll a
    // different step.
    Make pick()
    {
        struct Entry
        {
            int weight;
            Make make;
        };
        const std::vector<Entry> table = {
            {14, [this] { return tunnel_toggle(); }},
            {4, [this] { return tunnel_row(); }},
            {3, [this] { return keys("tunnel-key"); }},
            {12, [this] { return tunnel_sheet(); }},
            {5, [this] { return tunnel_menu(); }},
            {4, [this] { return new_tunnel(); }},
            {8, [this] { return profile(); }},
            {8, [this] { return page(); }},
            {3,
             [this] {
                 return Step{"refresh", {one_of({"button", "key", "palette", "banner"})}};
             }},
            {4, [this] { return filter(); }},
            {2,
             [this] {
                 return Step{"segment", {one_of({"all", "favorites", "recent", "online"})}};
             }},
            {2, [this] { return sort(); }},
            {5, [this] { return instance_row(); }},
            {3, [this] { return keys("instance-key"); }},
            {4, [this] { return instance_button(); }},
            {3, [this] { return instance_menu(); }},
            {5, [this] { return instance_sheet(); }},
            {2, [this] { return add_instance(); }},
            {5, [this] { return palette(); }},
            {3, [this] { return tray(); }},
            {2,
             [this] {
                 return Step{"sidebar", {one_of({"running", "favorites"}), std::to_string(below(3))}};
             }},
            {2, [this] { return prefs(); }},
            {2, [this] { return export_config(); }},
            {2, [this] { return import_config(); }},
            {1,
             [this] {
                 return Step{"about", {}};
             }},
            {2,
             [this] {
                 return Step{"resize", {one_of({"min", "default", "wide"})}};
             }},
            {1,
             [this] {
                 return Step{"appearance", {one_of({"light", "dark"})}};
             }},
            {3, [this] { return kill(); }},
            {2, [this] { return endpoint(); }},
            {2, [this] { return probe(); }},
            {3,
             [this] {
                 return Step{"esc", {}};
             }},
            {1,
             [this] {
                 // Marks the window as hidden when the preferences keep the app in the tray,
                 // whatever answer is drawn next. Once set, it stays set until `show_window`.
                 model_.hidden = model_.hidden || model_.keep_running;
                 // Accepted 60% of the time, rejected 20% and closed 20%.
                 return Step{"close-window", {answer(20, 60)}};
             }},
            {4, [this] { return activity_find(); }},
            {2,
             [this] {
                 return Step{"activity-times", {chance(50) ? "on" : "off"}};
             }},
            {2, [this] { return activity_filter(); }},
            {1,
             [this] {
                 // The quit question is never given "accept", so no generated step confirms
                 // quitting from the tray.
                 return Step{"tray-window", {"quit", chance(50) ? "reject" : "close"}};
             }},
            {1,
             [this] {
                 // Accepted 40% of the time, rejected 50% and closed 10%.
                 return Step{"add-profile", {one_of({"static", "sso"}), answer(50, 40)}};
             }},
            {2,
             [this] {
                 // The third value is the step's pause, which `next` leaves alone for this action.
                 return Step{"wait", {}, 400 + static_cast<int>(below(2000))};
             }},
            {5,
             [this] {
                 return Step{"settle", {}};
             }},
        };
        // Weights are relative and need not add up to 100. They now come to 139, so a tunnel
        // toggle, at 14, is about one pick in ten.
        int total = 0;
        for (const Entry& entry : table)
        {
            total += entry.weight;
        }
        auto roll = static_cast<int>(below(static_cast<std::uint64_t>(total)));
        for (const Entry& entry : table)
        {
            // Walks the weights as consecutive ranges. A roll of 15 is not below 14, so 14 comes
            // off, and the remaining 1 is below the next weight of 4, which picks `tunnel_row`.
            if (roll < entry.weight)
            {
                return entry.make;
            }
            roll -= entry.weight;
        }
        return table.back().make;
    }

    // "accept" most of the time, "reject" or "close" the rest.
    std::string answer(int reject_percent = 20, int accept_percent = 70)
    {
        // The reject share comes first in the parameter list but second in the range. With the
        // defaults, 0 to 69 accepts, 70 to 89 rejects and 90 to 99 closes.
        const std::uint64_t roll = below(100);
        if (roll < static_cast<std::uint64_t>(accept_percent))
        {
            return "accept";
        }
        return roll < static_cast<std::uint64_t>(accept_percent + reject_percent) ? "reject" : "close";
    }

    // A tunnel of the selected profile, now and then one of another profile (listed while it runs).
    std::optional<ModelTunnel> some_tunnel(bool own_only = false)
    {
        // A copy, because the pool may be replaced below. Looking up a profile that has no tunnels
        // yet adds an empty entry for it, which is harmless to the other makers.
        std::vector<ModelTunnel> pool = model_.tunnels[model_.profile];
        // The chance is drawn only when the profile has tunnels of its own. The wider pool holds
        // every profile's tunnels, the selected one's included, so fewer than 15% of picks really
        // come from elsewhere.
        if (!own_only && (pool.empty() || chance(15)))
        {
            pool.clear();
            for (const auto& [profile, tunnels] : model_.tunnels)
            {
                pool.insert(pool.end(), tunnels.begin(), tunnels.end());
            }
        }
        // Reached when no profile has a tunnel; `one_of` must not see an empty list.
        if (pool.empty())
        {
            return std::nullopt;
        }
        return one_of(pool);
    }

    // Mixes the scenario's instances with those added by hand to the selected profile, so an
    // instance added under another profile is not offered here.
    std::string some_instance()
    {
        std::vector<std::string> pool = scenario_instances();
        const auto& manual = model_.manual[model_.profile];
        pool.insert(pool.end(), manual.begin(), manual.end());
        return one_of(pool);
    }

    std::optional<Step> tunnel_toggle()
    {
        const auto tunnel = some_tunnel();
        if (!tunnel)
        {
            return std::nullopt;
        }
        // The question's answer varies only for a tunnel the model believes to be prod; for others
        // it is a fixed "accept" and takes no draw.
        return Step{"tunnel-toggle", {tunnel->name, tunnel->prod ? answer() : "accept"}};
    }

    std::optional<Step> tunnel_row()
    {
        const auto tunnel = some_tunnel();
        return tunnel ? std::optional<Step>(Step{"tunnel-row", {tunnel->name}}) : std::nullopt;
    }

    std::optional<Step> keys(const char* action)
    {
        // "down" is listed twice, so it comes up two times in five and the selection tends to
        // travel down the table.
        return Step{action, {one_of({"up", "down", "down", "return", "home"})}};
    }

    std::optional<Step> tunnel_sheet()
    {
        const auto tunnel = some_tunnel();
        if (!tunnel)
        {
            return std::nullopt;
        }
        // One roll of 20 covers the actions: 0-3 toggle, 4-5 copy, 6-8 edit, 9-10 duplicate, 11-12
        // remove, 13-15 env, 16 close and 17-19 connect. The tests below run in order, so each
        // upper bound relies on the ones before it.
        const std::uint64_t roll = below(20);
        if (roll >= 17)
        {
            return Step{"tunnel-sheet", {tunnel->name, "connect"}};
        }
        if (roll < 4)
        {
            return Step{"tunnel-sheet", {tunnel->name, "toggle", tunnel->prod ? answer() : "accept"}};
        }
        if (roll < 6)
        {
            return Step{"tunnel-sheet", {tunnel->name, "copy"}};
        }
        if (roll < 9)
        {
            return Step{"tunnel-sheet", {tunnel->name, "edit", edit_script()}};
        }
        if (roll < 11)
        {
            return Step{"tunnel-sheet", {tunnel->name, "duplicate", new_script("dup")}};
        }
        if (roll < 13)
        {
            // The tunnel stays in the model even when the removal is accepted, so later steps may
            // still name it and find nothing to act on.
            return Step{"tunnel-sheet", {tunnel->name, "remove", answer(30, 60)}};
        }
        if (roll < 16)
        {
            const std::string value = one_of({"prod", "staging", "dev", "local", "none"});
            // Later toggles of this tunnel then draw a varied answer, or stop doing so, to match
            // the new environment.
            mark_prod(tunnel->name, value == "prod");
            return Step{"tunnel-sheet", {tunnel->name, "env", value}};
        }
        return Step{"tunnel-sheet", {tunnel->name, "close"}};
    }

    std::optional<Step> tunnel_menu()
    {
        const auto tunnel = some_tunnel();
        if (!tunnel)
        {
            return std::nullopt;
        }
        const std::string what = one_of({"toggle", "toggle", "edit", "remove", "copy"});
        if (what == "edit")
        {
            return Step{"tunnel-menu", {tunnel->name, what, edit_script()}};
        }
        if (what == "toggle" || what == "remove")
        {
            // Unlike the row toggle, an answer is drawn here whether or not the model holds the
            // tunnel to be prod.
            return Step{"tunnel-menu", {tunnel->name, what, answer()}};
        }
        return Step{"tunnel-menu", {tunnel->name, what}};
    }

    std::optional<Step> new_tunnel()
    {
        return Step{"new-tunnel", {one_of({"button", "menu", "palette"}), new_script("new")}};
    }

    // A tunnel dialog's answer: fields to change, then how it ends.
    std::string script(bool creating, const std::string& name_prefix)
    {
        std::vector<std::string> fields;
        std::optional<std::string> name;
        // A new or duplicated tunnel is always named, while an edit renames in 30% of cases and
        // otherwise leaves the name out of the script.
        if (creating || chance(30))
        {
            name = model_.next_name(name_prefix.c_str());
            fields.push_back("name=" + *name);
        }
        // Asks for a free port 20% of the time, a busy one 15% and a taken one 10%; the remaining
        // 55% leave the field out.
        const std::uint64_t port = below(100);
        if (port < 20)
        {
            fields.emplace_back("port=free");
        }
        else if (port < 35)
        {
            fields.emplace_back("port=busy");
        }
        else if (port < 45)
        {
            fields.emplace_back("port=taken");
        }
        bool prod = false;
        if (chance(35))
        {
            const std::string value = one_of({"prod", "staging", "dev", "local", "none"});
            prod = value == "prod";
            fields.push_back("env=" + value);
        }
        if (chance(creating ? 50 : 15))
        {
            fields.push_back("target=" + one_of(scenario_instances()));
        }
        if (chance(creating ? 60 : 15))
        {
            fields.push_back("mode=" + one_of({"instance", "rds", "elasticache", "custom"}));
        }
        if (chance(15))
        {
            fields.push_back(std::string("auto=") + (chance(50) ? "1" : "0"));
        }
        // Ends in a save 55% of the time, save and start 25%, and cancel 20%.
        const std::uint64_t end = below(100);
        const std::string ending = end < 55 ? "save" : (end < 80 ? "start" : "cancel");
        fields.push_back("end=" + ending);
        // How a Cancel (asked for, or after a save that did not take) goes: the key or the button, and what the
        // discard question gets; Keep Editing then saves after all, or discards.
        bool saved_after_all = false;
        // A script that ends in a save carries these fields in one case out of five, and they
        // matter only if the dialog has to be cancelled after all.
        if (ending == "cancel" || chance(20))
        {
            if (chance(40))
            {
                fields.emplace_back("quit=esc");
            }
            if (chance(40))
            {
                fields.emplace_back("discard=keep");
                if (chance(50))
                {
                    fields.emplace_back("then=save");
                    saved_after_all = true;
                }
            }
        }
        // Only a script that names a tunnel and is meant to save adds to the model. For example
        // "name=new-3,end=cancel,discard=keep,then=save" adds new-3, but without "then=save" it
        // adds nothing.
        if ((ending != "cancel" || saved_after_all) && name)
        {
            // An edit may not take (a taken port, say): the old name stays in the model beside the new one.
            model_.tunnels[model_.profile].push_back({*name, prod});
        }
        // Joined with commas and no spaces, because the whole script is one argument and
        // `Step::parse` splits a line at whitespace.
        std::string text;
        for (const std::string& field : fields)
        {
            text += (text.empty() ? "" : ",") + field;
        }
        if (chance(15))
        {
            text += ",answer=" + answer();
        }
        return text;
    }

    std::string new_script(const char* prefix) { return script(true, prefix); }
    std::string edit_script() { return script(false, "ren"); }

    // Matches by name across all profiles, because the copy `some_tunnel` hands out does not say
    // which profile it came from. Tunnels that share a name are all marked.
    void mark_prod(const std::string& name, bool prod)
    {
        for (auto& [profile, tunnels] : model_.tunnels)
        {
            for (ModelTunnel& tunnel : tunnels)
            {
                if (tunnel.name == name)
                {
                    tunnel.prod = prod;
                }
            }
        }
    }

    // The model changes profile as the step is made, so following steps draw tunnels and instances
    // from the new one, and new tunnels are filed under it.
    std::optional<Step> profile()
    {
        const std::string& name = one_of(scenario_profiles());
        model_.profile = name;
        return Step{"profile", {name, chance(75) ? "popup" : "keys"}};
    }

    std::optional<Step> page()
    {
        // Values in a braced list are evaluated left to right, so the page is drawn before the way
        // to reach it. As plain function arguments the order would be unspecified, and a seed
        // could give different steps elsewhere.
        return Step{
            "page",
            {one_of({"instances", "tunnels", "tunnels", "activity"}), one_of({"key", "sidebar", "menu", "palette"})}};
    }

    std::optional<Step> filter()
    {
        return Step{"filter",
                    {one_of({"instances", "tunnels", "activity"}),
                     one_of({"web", "db", "a1", "prod", "zz", "5432", "grafana", "-", "-", "batch"})}};
    }

    std::optional<Step> sort()
    {
        return chance(50) ? Step{"sort", {"instances", one_of({"0", "1", "2", "3"})}}
                          : Step{"sort", {"tunnels", one_of({"0", "1", "2", "3"})}};
    }

    std::optional<Step> instance_row()
    {
        return Step{"instance-row", {some_instance(), chance(40) ? "star" : "click"}};
    }

    std::optional<Step> instance_button()
    {
        if (chance(45))
        {
            return Step{"instance-button", {some_instance(), "shell"}};
        }
        return Step{"instance-button", {some_instance(), "tunnel", new_script("new")}};
    }

    std::optional<Step> instance_menu()
    {
        const std::string what = one_of({"favorite", "favorite", "tunnel", "copy", "launch"});
        if (what == "tunnel")
        {
            return Step{"instance-menu", {some_instance(), what, new_script("new")}};
        }
        return Step{"instance-menu", {some_instance(), what}};
    }

    std::optional<Step> instance_sheet()
    {
        const std::string id = some_instance();
        const std::string what = one_of({"launch", "tunnel", "favorite", "favorite", "copy_id", "copy_command",
                                         "copy_ssh", "copy_ssh_config", "remove", "close"});
        // The extra script is built only for the action that uses it, since building one also adds
        // a tunnel to the model.
        if (what == "tunnel")
        {
            return Step{"instance-sheet", {id, what, new_script("new")}};
        }
        if (what == "remove")
        {
            // Only instances added by hand are removed, so the id drawn above is dropped in favour
            // of one from this list. With none left the maker yields nothing and `next` draws
            // again.
            auto& manual = model_.manual[model_.profile];
            if (manual.empty())
            {
                return std::nullopt;
            }
            // Has to be a copy: a reference into `manual` would refer to a shifting element while
            // `erase` is moving the others.
            const std::string gone = one_of(manual);
            std::erase(manual, gone);
            return Step{"instance-sheet", {gone, what}};
        }
        return Step{"instance-sheet", {id, what}};
    }

    std::optional<Step> add_instance()
    {
        // There are just six possible ids, from i-0f000000000000001 to i-0f000000000000006, so a
        // long run adds the same one again and brings back removed ones.
        const std::string id = fmt::format("i-0f{:015x}", below(6) + 1);
        const std::string ending = chance(80) ? "accept" : "reject";
        auto& manual = model_.manual[model_.profile];
        // Keeps an id once per profile, so that a removal takes it out fully and it is not picked
        // more often. The step itself is issued for a repeated id too.
        if (ending == "accept" && std::find(manual.begin(), manual.end(), id) == manual.end())
        {
            manual.push_back(id);
        }
        return Step{"add-instance", {id, fmt::format("box-{}", below(9)), chance(50) ? "button" : "menu", ending}};
    }

    std::optional<Step> palette()
    {
        const std::string query = one_of(
            {"-", "start", "stop", "shell", "go", "grafana", "refresh", "new", "db", "web", "copy", "open", "psql"});
        // The answer is drawn for every query, as the generator cannot tell whether the chosen
        // entry will raise a question.
        return Step{
            "palette",
            {chance(70) ? "key" : "button", query, std::to_string(below(4)), chance(80) ? "run" : "esc", answer()}};
    }

    std::optional<Step> tray()
    {
        const auto tunnel = some_tunnel();
        return tunnel ? std::optional<Step>(Step{"tray", {tunnel->name, tunnel->prod ? answer() : "accept"}})
                      : std::nullopt;
    }

    std::optional<Step> prefs()
    {
        const bool save = chance(70);
        const std::string tray = one_of({"keep", "tray-on", "tray-on", "tray-off"});
        // A cancelled dialog still carries the drawn choices in its step but must not change the
        // model, and "keep" leaves the earlier setting standing.
        if (save && tray != "keep")
        {
            model_.keep_running = tray == "tray-on";
        }
        return Step{"prefs",
                    {save ? "save" : "cancel", one_of({"keep", "keep", "restart-on", "restart-off"}), tray,
                     one_of({"keep", "notify-on", "notify-off"})}};
    }

    std::optional<Step> show_window()
    {
        // The one place that clears the flag; `next` comes here for 60% of steps while the model
        // holds the window to be hidden.
        model_.hidden = false;
        return Step{"tray-window", {"show"}};
    }

    std::optional<Step> activity_find()
    {
        std::string keys;
        // Up to three presses, possibly none, and an "esc" can only come last, as in
        // "next,f3,esc".
        for (auto presses = below(4); presses > 0; --presses)
        {
            keys += (keys.empty() ? "" : ",") + one_of({"next", "next", "prev", "f3", "shift-f3"});
        }
        if (chance(25))
        {
            keys += keys.empty() ? "esc" : ",esc";
        }
        // A dash stands in for an empty key list: an empty argument would disappear when the
        // step's text is split into words again.
        return Step{"activity-find",
                    {one_of({"start", "grafana", "Tunnel", "port", "e", "failed", "zz", "127.0.0.1", "-"}),
                     keys.empty() ? "-" : keys}};
    }

    std::optional<Step> activity_filter()
    {
        const auto tunnel = some_tunnel();
        // Names a tunnel 70% of the time if there is one, and otherwise asks for "all".
        return Step{"activity-filter", {tunnel && chance(70) ? tunnel->name : "all"}};
    }

    std::optional<Step> export_config()
    {
        // The list of exports only grows, so its size gives a new number each time: export-1.json,
        // then export-2.json.
        const std::string file = fmt::format("export-{}.json", model_.exports.size() + 1);
        model_.exports.push_back(file);
        return Step{"export", {file}};
    }

    std::optional<Step> import_config()
    {
        // An import needs a file that an earlier step was meant to write. When the import fault is
        // to be skipped no import is generated at all, and its share of picks goes to the other
        // steps.
        if (model_.exports.empty() || options_.skip.count(KnownFault::IMPORT_LOST) > 0)
        {
            return std::nullopt;
        }
        return Step{"import", {one_of(model_.exports)}};
    }

    std::optional<Step> kill()
    {
        const auto tunnel = some_tunnel();
        return tunnel ? std::optional<Step>(Step{"kill", {tunnel->name}}) : std::nullopt;
    }

    std::optional<Step> endpoint()
    {
        // The second argument is a number from 200 to 1699.
        return Step{"endpoint", {one_of({"deny", "throttle", "error", "slow"}), std::to_string(200 + below(1500))}};
    }

    std::optional<Step> probe()
    {
        const auto tunnel = some_tunnel();
        return tunnel ? std::optional<Step>(Step{"probe", {tunnel->name}}) : std::nullopt;
    }

    std::mt19937_64 random_;
    GenerateOptions options_;
    Model model_;
};

} // namespace

// Writes for example "tunnel-row web ~40ms", with the pause present even when it is 0. To read
// back unchanged, an argument must be non-empty, hold no whitespace and not begin with '~'.
std::string Step::text() const
{
    std::string line = action;
    for (const std::string& arg : args)
    {
        line += ' ';
        line += arg;
    }
    return line + fmt::format(" ~{}ms", pause_ms);
}

// Checks only the form of the line: an unknown action or a wrong number of arguments passes.
// `error` may be null and is written only on failure, and a line without a pause keeps the
// default.
std::optional<Step> Step::parse(std::string_view line, std::string* error)
{
    std::istringstream words{std::string(line)};
    std::vector<std::string> tokens;
    for (std::string word; words >> word;)
    {
        tokens.push_back(word);
    }
    if (tokens.empty())
    {
        if (error != nullptr)
        {
            *error = "an empty step";
        }
        return std::nullopt;
    }
    Step step;
    step.action = tokens.front();
    for (std::size_t i = 1; i < tokens.size(); ++i)
    {
        const std::string& token = tokens[i];
        if (token.front() == '~')
        {
            // Drops the leading '~' and the last two characters, so "~40ms" gives "40". The size
            // test keeps the subtraction from wrapping around on a short word and leaves "~ms"
            // without digits, which is refused below.
            const std::string digits = token.size() > 3 ? token.substr(1, token.size() - 3) : std::string();
            if (i + 1 != tokens.size() || !token.ends_with("ms") || digits.empty() ||
                digits.find_first_not_of("0123456789") != std::string::npos)
            {
                if (error != nullptr)
                {
                    *error = "a pause is the last word, as in ~40ms: " + token;
                }
                return std::nullopt;
            }
            step.pause_ms = std::stoi(digits);
            continue;
        }
        step.args.push_back(token);
    }
    return step;
}

// The first bad line throws, so a caller gets either the whole list or nothing.
std::vector<Step> parse_steps(const std::vector<std::string>& lines)
{
    std::vector<Step> steps;
    for (const std::string& line : lines)
    {
        // Blank lines are skipped, and so are lines whose first visible character is '#'. A '#'
        // further along is read as part of the step.
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
        {
            continue;
        }
        std::string error;
        std::optional<Step> step = Step::parse(line, &error);
        if (!step)
        {
            throw std::invalid_argument("not a step: \"" + line + "\": " + error);
        }
        steps.push_back(std::move(*step));
    }
    return steps;
}

// Writes one step to a line, the layout `parse_steps` reads.
std::string steps_text(const std::vector<Step>& steps)
{
    std::string text;
    for (const Step& step : steps)
    {
        text += step.text() + "\n";
    }
    return text;
}

// A fault missing from the table comes out as "unknown", which `known_fault_from_text` does not
// turn back into a fault.
std::string to_text(KnownFault fault)
{
    for (const auto& [known, name] : FAULT_NAMES)
    {
        if (known == fault)
        {
            return name;
        }
    }
    return "unknown";
}

std::optional<KnownFault> known_fault_from_text(std::string_view text)
{
    for (const auto& [known, name] : FAULT_NAMES)
    {
        if (text == name)
        {
            return known;
        }
    }
    return std::nullopt;
}

std::optional<KnownFaults> parse_known_faults(std::string_view text, std::string* error)
{
    KnownFaults faults;
    // "all" counts only as the entire text; inside a list such as "all,import-lost" it is looked
    // up as a name and refused.
    if (text == "all")
    {
        faults.insert(std::begin(ALL_KNOWN_FAULTS), std::end(ALL_KNOWN_FAULTS));
        return faults;
    }
    std::size_t from = 0;
    // Runs once more when `from` equals the size, where `substr` is still valid and gives an empty
    // name. For "import-lost," the second turn starts at 12, finds nothing, and moves `from` to
    // 13, which ends the loop.
    while (from <= text.size())
    {
        // Without a further comma `find` answers `npos`, and the minimum turns that into the end
        // of the text.
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view name = text.substr(from, comma - from);
        // Empty names are passed over, so an empty text means no faults and a stray comma does no
        // harm.
        if (!name.empty())
        {
            const auto fault = known_fault_from_text(name);
            if (!fault)
            {
                if (error != nullptr)
                {
                    *error = "no known fault is called " + std::string(name);
                }
                return std::nullopt;
            }
            faults.insert(*fault);
        }
        from = comma + 1;
    }
    return faults;
}

// The same seed and options give the same steps, and a smaller count gives the beginning of the
// longer list, so a run can be shortened without changing what comes first.
std::vector<Step> generate_steps(std::uint64_t seed, std::size_t count, const GenerateOptions& options)
{
    Generator generator(seed, options);
    std::vector<Step> steps;
    steps.reserve(count);
    while (steps.size() < count)
    {
        steps.push_back(generator.next());
    }
    return steps;
}

} // namespace velmora::app::explore
