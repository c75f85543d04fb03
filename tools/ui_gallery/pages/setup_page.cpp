// The setup page while checking, with each failure it can show, and with everything passed; the accessible
// names a screenshot cannot show go into the caption.

#include "gallery.h"

#include "ui/setup_view.h"

#include <QStringList>

#include <initializer_list>
#include <string>
#include <vector>

namespace velmora::gallery
{
namespace
{

using core::BinaryStatus;
using core::Origin;
using core::PreflightResult;

// Shows the setup view once for each outcome of its checks. An Outcome starts out with everything
// passed, and each failure function changes only the part it is about. shot() stores the outcome
// in a builder, and page() later feeds it to a new view and reads the row names for the caption.
BinaryStatus aws_ok()
{
    return {.name = "aws", .path = "/usr/local/bin/aws", .origin = Origin::PATH, .version = "2.36.14"};
}

// Fields not named here, such as version_ok and problem, keep their defaults, as they do in
// aws_ok().
BinaryStatus plugin_ok()
{
    return {.name = "session-manager-plugin",
            .path = "/usr/local/sessionmanagerplugin/bin/session-manager-plugin",
            .origin = Origin::PROBE,
            .version = "1.2.835.0"};
}

// Only the name is filled in; the rest of each profile stays at its defaults.
std::vector<aws::Profile> named(std::initializer_list<const char*> names)
{
    std::vector<aws::Profile> out;
    for (const char* name : names)
    {
        aws::Profile profile;
        profile.name = name;
        out.push_back(profile);
    }
    return out;
}

std::vector<aws::Profile> team_profiles()
{
    return named({"default", "dev-admin", "staging", "prod-readonly", "sandbox", "audit"});
}

// The member initializers describe a passing setup, so Outcome{} alone is the "all_passed" shot.
struct Outcome
{
    PreflightResult result{aws_ok(), plugin_ok()};
    std::vector<aws::Profile> profiles = team_profiles();
    std::optional<QString> profile_error{};
};

// Without an outcome update_results() is not called, so the view stays as constructed, which is
// the "checking" shot.
QWidget* page(const std::optional<Outcome>& outcome)
{
    auto* view = new ui::SetupView;
    if (outcome)
    {
        view->update_results(outcome->result, outcome->profiles, outcome->profile_error);
    }
    QStringList names;
    // Runs after the update, so the names match the results on show.
    for (const ui::CheckRow* row : view->rows())
    {
        names.append(row->accessibleName());
    }
    return with_caption(view, QStringLiteral("Accessible names:\n%1").arg(names.join('\n')));
}

Shot shot(QString state, std::optional<Outcome> outcome)
{
    // The outcome is captured by value, because the parameter is gone by the time the builder
    // runs.
    return {std::move(state), [outcome] { return page(outcome); }, {}, QSize(760, 520)};
}

Outcome missing_aws()
{
    Outcome out;
    // Replaces the whole status, so the path and version of the passing one do not linger.
    out.result.aws = {.name = "aws", .problem = "aws was not found."};
    return out;
}

Outcome aws_v1()
{
    Outcome out;
    // Edits the passing status in place, so the path stays: the program was found, only its
    // version fails.
    out.result.aws.version = "1.29.0";
    out.result.aws.version_ok = false;
    out.result.aws.problem = "AWS CLI v1.29.0 found, but v2 is required.";
    return out;
}

Outcome bad_override()
{
    Outcome out;
    // Like a missing program, this has no path or version; the flag sets it apart.
    out.result.aws = {.name = "aws",
                      .problem = "config.json points aws at a path that does not exist or is not executable: "
                                 "/home/dana/bin/aws. Use Reveal config file to correct or remove it.",
                      .bad_override = true};
    return out;
}

Outcome missing_plugin()
{
    Outcome out;
    out.result.plugin = {.name = "session-manager-plugin", .problem = "session-manager-plugin was not found."};
    return out;
}

Outcome no_profiles()
{
    Outcome out;
    // An empty list with no error means the config was read and held no profiles.
    // unreadable_config() has the same empty list but adds an error.
    out.profiles.clear();
    return out;
}

Outcome unreadable_config()
{
    Outcome out;
    out.profiles.clear();
    out.profile_error = "Your AWS config could not be read — it may have a syntax error. Check ~/.aws/config, or "
                        "run `aws configure` to recreate it.";
    return out;
}

Outcome one_profile()
{
    Outcome out;
    out.profiles = named({"default"});
    return out;
}

const PageRegistration setup_page([] {
    return Page{"setup_view",
                "Setup page",
                {
                    shot("checking", std::nullopt),
                    shot("missing_aws", missing_aws()),
                    shot("aws_v1", aws_v1()),
                    shot("bad_override", bad_override()),
                    shot("missing_plugin", missing_plugin()),
                    shot("no_profiles", no_profiles()),
                    shot("unreadable_aws_config", unreadable_config()),
                    shot("all_passed_one_profile", one_profile()),
                    shot("all_passed", Outcome{}),
                }};
});

} // namespace
} // namespace velmora::gallery
