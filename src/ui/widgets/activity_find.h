#pragma once

// Finding text in the Activity log: where a text occurs, which occurrence to go to next, and what to tell the
// reader about it. Pure, so the rules are tested without a widget.

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace velmora::ui
{

// Where each case-insensitive occurrence of `needle` starts in `text`, each one after the previous one ends.
std::vector<qsizetype> find_matches(const QString& text, const QString& needle);

enum class FindDirection
{
    NEXT,
    PREVIOUS,
};

struct FindStep
{
    std::size_t index = 0; // into the matches
    bool wrapped = false;  // went round the end (or the start) of the log to get there
};

// The match to go to from position `from`: going on, the first one starting after `from` (or at it, when
// `include_from`); going back, the last one starting before it. Past the last (or the first) it goes round.
std::optional<FindStep> find_step(const std::vector<qsizetype>& matches, qsizetype from, FindDirection direction,
                                  bool include_from);

// What the reader is told: "No matches", "12 matches" while none is chosen, "3 of 12" on one, with where the
// search went round.
QString find_status(std::size_t count, std::optional<FindStep> step, FindDirection direction);

} // namespace velmora::ui
