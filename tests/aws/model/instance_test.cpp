/*
 * Checks the rules that turn discovered instances into the list a user sees, without any AWS call.
 * Small instances are built in memory, passed through the reachability, matching, filtering and
 * sorting functions, and reduced to their ids, so that one comparison covers both content and
 * order. Most tests walk a table of cases, with SCOPED_TRACE naming the one that failed. The last
 * tests cover the text forms of the enums, the note on a degraded discovery and the display text
 * of endpoints.
 */
#include "aws/model/discovery_result.h"
#include "aws/model/endpoints.h"
#include "aws/model/instance.h"

#include <gtest/gtest.h>

namespace velmora::aws
{
namespace
{

using Ids = std::vector<std::string>;

// The ping status comes before the state here, whereas reachability() takes the state first. Both
// are optional strings, so swapped arguments would still compile.
Instance make(std::string id, std::optional<std::string> name = std::nullopt,
              std::optional<std::string> ping = std::nullopt, std::optional<std::string> state = std::nullopt,
              std::optional<std::string> label = std::nullopt)
{
    Instance instance;
    instance.instance_id = std::move(id);
    instance.name = std::move(name);
    instance.ssm_status = std::move(ping);
    instance.state = std::move(state);
    instance.label = std::move(label);
    // This asks whether a label is present, not whether it has text, so an empty label also makes
    // the instance a manual one.
    if (instance.label)
    {
        instance.source = InstanceSource::MANUAL;
    }
    return instance;
}

Ids ids_of(const std::vector<Instance>& instances)
{
    Ids ids;
    for (const Instance& instance : instances)
    {
        ids.push_back(instance.instance_id);
    }
    return ids;
}

TEST(Reachability, FirstMatchingRuleWins)
{
    struct Case
    {
        std::optional<std::string> state;
        std::optional<std::string> ping;
        Reachability expected;
    };
    // The rows follow the order of the rules. An "Online" ping decides alone; then
    // "ConnectionLost" or "Inactive" means OFFLINE; then a stopped state means OFFLINE, which is
    // how the unrecognised ping "SomethingNew" ends up there. Whatever remains is UNKNOWN, even
    // for a running instance.
    const std::vector<Case> cases{
        {"running", "Online", Reachability::ONLINE},
        {"stopped", "Online", Reachability::ONLINE}, // the agent's word beats EC2's
        {std::nullopt, "Online", Reachability::ONLINE},
        {"running", "ConnectionLost", Reachability::OFFLINE},
        {"running", "Inactive", Reachability::OFFLINE},
        {std::nullopt, "Inactive", Reachability::OFFLINE},
        {"stopped", std::nullopt, Reachability::OFFLINE},
        {"stopped", "SomethingNew", Reachability::OFFLINE},
        {"running", std::nullopt, Reachability::UNKNOWN},
        {std::nullopt, std::nullopt, Reachability::UNKNOWN}, // a manual entry discovery did not find
        {"pending", "online", Reachability::UNKNOWN},        // the texts are compared exactly
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.state.value_or("-") + "/" + c.ping.value_or("-"));
        EXPECT_EQ(reachability(c.state, c.ping), c.expected);
        // The member function must give the same answer as the free function for the same pair of
        // values.
        EXPECT_EQ(make("i-1", std::nullopt, c.ping, c.state).reachability(), c.expected);
    }
    EXPECT_EQ(to_text(Reachability::OFFLINE), "OFFLINE");
    EXPECT_EQ(tooltip(Reachability::UNKNOWN),
              "Not reporting to SSM, or discovery could not see it. A session may still work.");
}

TEST(Instance, DisplayNameIsTheFirstNonEmptyOfNameLabelAndId)
{
    EXPECT_EQ(make("i-0abc", "web-1", std::nullopt, std::nullopt, "bastion").display_name(), "web-1");
    EXPECT_EQ(make("i-0abc", std::nullopt, std::nullopt, std::nullopt, "bastion").display_name(), "bastion");
    // An empty name counts as absent, so the label is used; in the next line the label is empty
    // too and the id is left.
    EXPECT_EQ(make("i-0abc", "", std::nullopt, std::nullopt, "bastion").display_name(), "bastion");
    EXPECT_EQ(make("i-0abc", "", std::nullopt, std::nullopt, "").display_name(), "i-0abc");
    // Lower-casing has to cover letters outside ASCII. The id is the second part of the key, so
    // equal names still have a fixed order.
    EXPECT_EQ(make("i-0abc", "Ünïcødé").sort_key(), (std::pair<std::string, std::string>{"ünïcødé", "i-0abc"}));
}

TEST(Instance, MatchesTheTrimmedLowerCaseNeedleAnywhereInIdNameAndLabel)
{
    const Instance web = make("i-0abc", "web-1", std::nullopt, std::nullopt, "bastion");
    // The Greek needle below stops before the final letter, because a capital sigma becomes one of
    // two lower-case letters depending on its place in the word.
    const Instance greek = make("i-0def", "ΔΙΑΚΟΜΙΣΤΗΣ Ёж");
    struct Case
    {
        // Points at one of the two locals above, which outlive the table.
        const Instance* instance;
        std::string needle;
        bool expected;
    };
    const std::vector<Case> cases{
        {&web, "", true},
        {&web, "   ", true}, // blanks only: matches like the empty needle
        {&web, "WEB", true},
        {&web, "i-0ab", true},
        {&web, "bast", true},
        {&web, "  Web-1  ", true},
        {&web, "web-1 bastion", true}, // the fields are joined by one blank
        {&web, "i-0abc web", true},
        {&web, "web bastion", false}, // not split into words
        {&web, "db", false},
        {&greek, "διακομιστ", true},
        {&greek, "ёж", true},
        {&web, "\u00a0web", true}, // no-break space (Option+Space)
        {&web, "web\u3000", true}, // ideographic space
        {&web, "\u00a0\u00a0", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("needle '" + c.needle + "'");
        EXPECT_EQ(c.instance->matches(c.needle), c.expected);
        // A list of one instance must be kept exactly when matches() accepts it, which ties the
        // filter to the same matching rule.
        EXPECT_EQ(filter_instances({*c.instance}, c.needle).size(), c.expected ? 1U : 0U);
    }
}

// GoogleTest builds a new fixture for each test, so every test starts from this same fleet. The
// data contains the awkward cases: "web" and "Web" differ only in case, i-2 has no name and is
// ordered by its id, and i-3 and i-5 are online, i-1 and i-4 offline and i-2 unknown.
class FilterAndSort : public ::testing::Test
{
protected:
    // Input order deliberately not sorted.
    std::vector<Instance> fleet{
        make("i-3", "web", "Online"),         make("i-1", "db", std::nullopt, "stopped"),
        make("i-4", "api", "ConnectionLost"), make("i-2", std::nullopt, std::nullopt, "running"),
        make("i-5", "Web", "Online"),
    };
};

TEST_F(FilterAndSort, ModesNarrowTheTextMatchesAndKeepInputOrder)
{
    // Both lists are in a different order from the fleet, so a result in their order would fail:
    // favourites name i-5 before i-1, but i-1 is expected first. The unknown id i-404 must be
    // ignored.
    const Ids favorites{"i-5", "i-1", "i-404"};
    const Ids recent{"i-2", "i-3"};
    struct Case
    {
        std::string needle;
        FilterMode mode;
        Ids expected;
    };
    // The needle and the mode must both accept an instance. "db" finds i-1, which is stopped, so
    // nothing is left in ONLINE mode.
    const std::vector<Case> cases{
        {"", FilterMode::ALL, {"i-3", "i-1", "i-4", "i-2", "i-5"}},
        {"web", FilterMode::ALL, {"i-3", "i-5"}},
        {"", FilterMode::FAVORITES, {"i-1", "i-5"}},
        {"web", FilterMode::FAVORITES, {"i-5"}},
        {"", FilterMode::RECENT, {"i-3", "i-2"}},
        {"", FilterMode::ONLINE, {"i-3", "i-5"}},
        {"db", FilterMode::ONLINE, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(to_text(c.mode)) + " '" + c.needle + "'");
        EXPECT_EQ(ids_of(filter_instances(fleet, c.needle, {.mode = c.mode, .favorites = favorites, .recent = recent})),
                  c.expected);
    }
    // Each collection belongs to its own mode only, and an empty one passes nothing.
    EXPECT_TRUE(filter_instances(fleet, "", {.mode = FilterMode::FAVORITES, .recent = recent}).empty());
    EXPECT_TRUE(filter_instances(fleet, "", {.mode = FilterMode::RECENT, .favorites = favorites}).empty());
}

TEST_F(FilterAndSort, RestrictToKeepsInputOrderAndIgnoresUnknownIds)
{
    EXPECT_EQ(ids_of(restrict_to(fleet, Ids{"i-5", "i-404", "i-3"})), (Ids{"i-3", "i-5"}));
    // An empty list means that nothing is allowed, not that there is no restriction.
    EXPECT_TRUE(restrict_to(fleet, Ids{}).empty());
}

TEST_F(FilterAndSort, SortInstancesOrdersByLowerCaseDisplayNameThenId)
{
    // The keys in order are api, db, i-2, web and web; the tie between the last two is settled by
    // id, i-3 before i-5.
    EXPECT_EQ(ids_of(sort_instances(fleet)), (Ids{"i-4", "i-1", "i-2", "i-3", "i-5"}));
}

TEST_F(FilterAndSort, SortByFieldIsStableInBothDirectionsWithFavouritesFirst)
{
    const Ids no_favorites;
    // Gives i-4 rank 0 and i-1 rank 1, while the three unused instances share rank 2 and stay in
    // input order.
    const Ids recent{"i-4", "i-1", "i-4"}; // newest first, with a repeat
    struct Case
    {
        std::string title;
        std::optional<SortField> field;
        bool descending;
        Ids favorites;
        Ids expected;
    };
    // Descending is not the ascending list reversed: instances that tie keep their input order, as
    // i-1 and i-4 do under reachability in both directions. Favourites form a leading group that
    // the direction does not move, and within that group the same ordering applies. Ascending
    // reachability runs ONLINE, OFFLINE, UNKNOWN.
    const std::vector<Case> cases{
        {"no field keeps input order", std::nullopt, false, {}, {"i-3", "i-1", "i-4", "i-2", "i-5"}},
        {"no field, favourites move up", std::nullopt, false, {"i-2", "i-4"}, {"i-4", "i-2", "i-3", "i-1", "i-5"}},
        {"id ascending", SortField::ID, false, {}, {"i-1", "i-2", "i-3", "i-4", "i-5"}},
        {"id descending", SortField::ID, true, {}, {"i-5", "i-4", "i-3", "i-2", "i-1"}},
        // web and Web tie on the lower-cased name: input order in both directions.
        {"name ascending", SortField::NAME, false, {}, {"i-4", "i-1", "i-2", "i-3", "i-5"}},
        {"name descending", SortField::NAME, true, {}, {"i-3", "i-5", "i-2", "i-1", "i-4"}},
        {"name descending, favourites stay first", SortField::NAME, true, {"i-4"}, {"i-4", "i-3", "i-5", "i-2", "i-1"}},
        {"reachability ascending", SortField::REACHABILITY, false, {}, {"i-3", "i-5", "i-1", "i-4", "i-2"}},
        {"reachability descending", SortField::REACHABILITY, true, {}, {"i-2", "i-1", "i-4", "i-3", "i-5"}},
        {"last used ascending: newest first, never used after",
         SortField::LAST_USED,
         false,
         {},
         {"i-4", "i-1", "i-3", "i-2", "i-5"}},
        {"last used descending: never used first", SortField::LAST_USED, true, {}, {"i-3", "i-2", "i-5", "i-1", "i-4"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(ids_of(sort_instances_by(fleet, c.field,
                                           {.descending = c.descending, .favorites = c.favorites, .recent = recent})),
                  c.expected);
    }
}

TEST(LastUsedRanks, CountDistinctIdsSoRepeatsNeverTieWithTheNeverUsed)
{
    struct Case
    {
        Ids recent;
        std::vector<std::pair<std::string, std::size_t>> expected;
    };
    // An id that was never used ranks at the number of distinct ids, 2 in the first two rows. In
    // the second row "a" must rank 1; its position in the list is 2, which would tie with the
    // unused "c". With no history, every id ranks 0.
    const std::vector<Case> cases{
        {{"b", "a", "b"}, {{"b", 0}, {"a", 1}, {"c", 2}}},
        {{"b", "b", "a"}, {{"b", 0}, {"a", 1}, {"c", 2}}},
        {{}, {{"a", 0}}},
    };
    for (const Case& c : cases)
    {
        const LastUsedRanks ranks(c.recent);
        for (const auto& [id, rank] : c.expected)
        {
            EXPECT_EQ(ranks.rank(id), rank) << id;
        }
    }
}

TEST(TextForms, RoundTripAndRejectUnknownTexts)
{
    for (const FilterMode mode : {FilterMode::ALL, FilterMode::FAVORITES, FilterMode::RECENT, FilterMode::ONLINE})
    {
        EXPECT_EQ(filter_mode_from_text(to_text(mode)), mode);
    }
    for (const SortField field : {SortField::ID, SortField::NAME, SortField::REACHABILITY, SortField::LAST_USED})
    {
        EXPECT_EQ(sort_field_from_text(to_text(field)), field);
    }
    // Fixes the actual spelling, which the round trips above would not notice if it changed on
    // both sides.
    EXPECT_EQ(sort_field_from_text("last_used"), SortField::LAST_USED);
    EXPECT_EQ(filter_mode_from_text("Online"), std::nullopt);
    EXPECT_EQ(to_text(InstanceSource::MANUAL), "manual");
}

TEST(DiscoveryResult, NoteNamesWhatIsMissingFirstMatchWins)
{
    struct Case
    {
        bool ssm_denied, ec2_denied, unreachable;
        std::optional<std::string> note;
    };
    // The first row sets all three flags and still expects the message about reaching AWS, so that
    // check comes before the denials. The message for both denials must in turn be tested before
    // the ones for a single denial.
    const std::vector<Case> cases{
        {true, true, true,
         "Discovery is unavailable \u2014 Velmora could not reach AWS. Only manually added instances are shown."},
        {true, true, false,
         "Discovery is unavailable \u2014 this identity cannot call ssm:DescribeInstanceInformation or "
         "ec2:DescribeInstances. Only manually added instances are shown."},
        {true, false, false,
         "SSM inventory unavailable \u2014 this identity cannot call ssm:DescribeInstanceInformation, so "
         "reachability is unknown."},
        {false, true, false, "Instance names unavailable \u2014 this identity cannot call ec2:DescribeInstances."},
        {false, false, false, std::nullopt},
    };
    for (const Case& c : cases)
    {
        const DiscoveryResult result{{}, c.ssm_denied, c.ec2_denied, c.unreachable};
        EXPECT_EQ(result.note(), c.note);
        // A result counts as degraded exactly when there is a note to show.
        EXPECT_EQ(result.degraded(), c.note.has_value());
    }
}

TEST(Endpoints, DisplayTextIsHostPortDashLabel)
{
    // The parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((RdsEndpoint{"db.example", 5432, "orders (writer)"}.display_text()),
              "db.example:5432 \u2014 orders (writer)");
    EXPECT_EQ((ElastiCacheEndpoint{"c.example", 6379, "redis", "c (redis, primary)"}.display_text()),
              "c.example:6379 \u2014 c (redis, primary)");
}

} // namespace
} // namespace velmora::aws
