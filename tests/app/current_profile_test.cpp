/*
 * Checks how the current profile is picked from a list and how a change is announced. One object
 * serves a whole test; a spy collects its change signals and the callback given to it collects the
 * names to remember. Both records are cleared before the step under test, so the expectations
 * count that step's effects alone.
 */
#include "app/current_profile.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::app
{
namespace
{

std::vector<aws::Profile> profiles(std::initializer_list<const char*> names)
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

class CurrentProfileTest : public ::testing::Test
{
protected:
    std::vector<QString> changes() const
    {
        std::vector<QString> out;
        for (const QList<QVariant>& change : changed)
        {
            out.push_back(change.at(0).toString());
        }
        return out;
    }

    // Declared before `current`, whose callback appends to it; the spy comes last because it needs
    // the finished object to connect to.
    std::vector<std::string> remembered;
    CurrentProfile current{[this](const std::string& name) { remembered.push_back(name); }};
    QSignalSpy changed{&current, &CurrentProfile::changed};
};

TEST_F(CurrentProfileTest, ANewListSelectsThePreferredThenTheSelectedThenTheFirstAndAlwaysLoadsIt)
{
    struct Case
    {
        const char* what;
        std::vector<aws::Profile> list;
        std::optional<std::string> preferred;
        std::optional<std::string> selected;
    };
    // The cases run in order on one object and build on each other: "ops", selected by the first,
    // is the fallback in the second, where "prod" is not listed. In the fourth neither "prod" nor
    // "ops" is listed, so the first entry, "audit", wins.
    const std::vector<Case> cases = {
        {"the remembered one", profiles({"dev", "ops", "prod"}), "ops", "ops"},
        {"the remembered one is gone: the one selected so far", profiles({"dev", "ops"}), "prod", "ops"},
        {"the same list again loads it again", profiles({"dev", "ops"}), std::nullopt, "ops"},
        {"neither is listed: the first", profiles({"audit", "dev"}), "prod", "audit"},
        {"no profiles: none", {}, "dev", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        changed.clear();
        remembered.clear();
        current.set_profiles(c.list, c.preferred);
        EXPECT_EQ(current.current() ? std::optional<std::string>(current.current()->name) : std::nullopt, c.selected);
        if (c.selected)
        {
            EXPECT_EQ(changes(), std::vector<QString>{QString::fromStdString(*c.selected)});
            EXPECT_EQ(remembered, std::vector<std::string>{*c.selected});
        }
        else
        {
            // With nothing selected there is no name to announce, although "audit" was selected
            // until now.
            EXPECT_TRUE(changes().empty());
        }
    }
}

TEST_F(CurrentProfileTest, SelectingMovesOnlyToAListedProfileAndOnlyOnceForTheSameOne)
{
    current.set_profiles(profiles({"dev", "ops"}), "dev");
    changed.clear();
    remembered.clear();

    // A refused name must leave both the selection and the records untouched: the single entry
    // expected below comes from the first "ops", while the second returns true without announcing
    // anything.
    EXPECT_FALSE(current.select("prod"));
    EXPECT_TRUE(current.select("ops"));
    EXPECT_TRUE(current.select("ops"));
    EXPECT_EQ(current.current()->name, "ops");
    EXPECT_EQ(changes(), std::vector<QString>{"ops"});
    EXPECT_EQ(remembered, std::vector<std::string>{"ops"});
    EXPECT_EQ(current.find("dev")->name, "dev");
    EXPECT_FALSE(current.find("prod"));
}

} // namespace
} // namespace velmora::app
