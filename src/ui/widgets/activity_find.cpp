/*
 * Scans a text for a search string and picks which occurrence to move to. The scan yields
 * ascending start positions, which the step choice relies on for its binary search. No state is
 * kept between calls, so positions fit only the text they were scanned from.
 */
#include "ui/widgets/activity_find.h"

#include <algorithm>

namespace velmora::ui
{

std::vector<qsizetype> find_matches(const QString& text, const QString& needle)
{
    std::vector<qsizetype> matches;
    // An empty needle matches at every position and has size 0, so the loop below would never
    // advance.
    if (needle.isEmpty())
    {
        return matches;
    }
    qsizetype at = text.indexOf(needle, 0, Qt::CaseInsensitive);
    while (at >= 0)
    {
        matches.push_back(at);
        // Resuming past the whole match keeps matches apart: "aa" in "aaaa" gives 0 and 2, not 1.
        at = text.indexOf(needle, at + needle.size(), Qt::CaseInsensitive);
    }
    return matches;
}

std::optional<FindStep> find_step(const std::vector<qsizetype>& matches, qsizetype from, FindDirection direction,
                                  bool include_from)
{
    if (matches.empty())
    {
        return std::nullopt;
    }
    if (direction == FindDirection::NEXT)
    {
        // With matches 3 and 10 and `from` 3, lower_bound gives index 0 and upper_bound index 1.
        const auto found = include_from ? std::lower_bound(matches.begin(), matches.end(), from)
                                        : std::upper_bound(matches.begin(), matches.end(), from);
        if (found == matches.end())
        {
            return FindStep{0, true};
        }
        return FindStep{static_cast<std::size_t>(found - matches.begin()), false};
    }
    // The first match at or after `from`; its predecessor starts strictly before, so 10 steps back
    // to 3, and 3 wraps to the last.
    const auto after = std::lower_bound(matches.begin(), matches.end(), from);
    if (after == matches.begin())
    {
        return FindStep{matches.size() - 1, true};
    }
    return FindStep{static_cast<std::size_t>(after - matches.begin()) - 1, false};
}

QString find_status(std::size_t count, std::optional<FindStep> step, FindDirection direction)
{
    if (count == 0)
    {
        return QStringLiteral("No matches");
    }
    if (!step)
    {
        return count == 1 ? QStringLiteral("1 match") : QStringLiteral("%1 matches").arg(count);
    }
    QString text = QStringLiteral("%1 of %2").arg(step->index + 1).arg(count);
    if (step->wrapped)
    {
        text += direction == FindDirection::NEXT ? QStringLiteral(", from the top") : QStringLiteral(", from the end");
    }
    return text;
}

} // namespace velmora::ui
