/*
 * Holds a list of profiles and the selection made in it. set_profiles and select look a name up
 * with find and hand the match to choose, which records it, passes it to remember_ and emits
 * changed. select_all only raises a flag over selected_, so the name chosen before outlives it.
 */
#include "app/current_profile.h"

#include <algorithm>
#include <utility>

namespace velmora::app
{

CurrentProfile::CurrentProfile(std::function<void(const std::string&)> remember, QObject* parent)
    : QObject(parent), remember_(std::move(remember))
{}

void CurrentProfile::set_profiles(std::vector<aws::Profile> profiles, const std::optional<std::string>& preferred)
{
    profiles_ = std::move(profiles);
    Q_EMIT profiles_changed();
    if (profiles_.empty())
    {
        selected_.reset();
        return;
    }
    // With dev and prod listed, preferred "old" and selected_ "prod", the first pass finds nothing
    // and the second chooses prod.
    for (const std::optional<std::string>& name : {preferred, selected_})
    {
        if (const std::optional<aws::Profile> listed = name ? find(*name) : std::nullopt)
        {
            choose(*listed);
            return;
        }
    }
    choose(profiles_.front());
}

bool CurrentProfile::select(const std::string& name)
{
    const std::optional<aws::Profile> listed = find(name);
    if (!listed)
    {
        return false;
    }
    // Choosing the selected name again does nothing, unless all_ is set: then it ends that state.
    if (selected_ != name || all_)
    {
        choose(*listed);
    }
    return true;
}

void CurrentProfile::select_all()
{
    if (!all_ && !profiles_.empty())
    {
        all_ = true;
        Q_EMIT all_selected();
    }
}

std::optional<aws::Profile> CurrentProfile::current() const
{
    return selected_ && !all_ ? find(*selected_) : std::nullopt;
}

std::optional<aws::Profile> CurrentProfile::find(const std::string& name) const
{
    const auto found =
        std::find_if(profiles_.begin(), profiles_.end(), [&](const aws::Profile& p) { return p.name == name; });
    return found == profiles_.end() ? std::nullopt : std::optional<aws::Profile>(*found);
}

void CurrentProfile::choose(const aws::Profile& profile)
{
    // Both fields are set before changed goes out, so a slot that calls current() gets the new
    // profile.
    selected_ = profile.name;
    all_ = false;
    remember_(profile.name);
    Q_EMIT changed(QString::fromStdString(profile.name));
}

} // namespace velmora::app
