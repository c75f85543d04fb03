#pragma once

#include "aws/model/profile.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app
{

// The profiles of the last environment check that passed, and the one selected. Every way of choosing a profile
// (the selector, the palette, a new list at start) goes through select or set_profiles, and the one route from
// there to loading it is the changed signal. Lives on the main thread.
class CurrentProfile : public QObject
{
    Q_OBJECT

public:
    // `remember` saves a newly selected profile for the next start (the configuration's last_profile).
    explicit CurrentProfile(std::function<void(const std::string& name)> remember, QObject* parent = nullptr);

    // A new list: `preferred` is selected when listed, else the profile selected so far when still listed, else
    // the first. changed follows, even when the same profile stays selected: its list is loaded afresh.
    void set_profiles(std::vector<aws::Profile> profiles, const std::optional<std::string>& preferred);
    // The user's choice; false, with nothing changed, for a profile not listed. changed follows a new choice.
    bool select(const std::string& name);
    // Every profile at once: current() is absent until a profile is chosen again. all_selected follows.
    void select_all();
    bool all() const { return all_; }

    const std::vector<aws::Profile>& profiles() const { return profiles_; }
    std::optional<aws::Profile> current() const;
    std::optional<aws::Profile> find(const std::string& name) const;

Q_SIGNALS:
    void profiles_changed();
    void changed(const QString& name);
    void all_selected();

private:
    void choose(const aws::Profile& profile);

    std::function<void(const std::string&)> remember_;
    std::vector<aws::Profile> profiles_;
    std::optional<std::string> selected_;
    bool all_ = false;
};

} // namespace velmora::app
