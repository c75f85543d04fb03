/*
 * Looks up members in parsed JSON whose shape is not known; the typed readers go through
 * find_member, so a missing member and one of the wrong type give the same absent answer.
 */
#include "core/json_members.h"

namespace velmora::core
{

// The pointer refers into `object` itself, so it must not outlive it or a change to its members.
const Json* find_member(const Json& object, std::string_view key)
{
    if (!object.is_object())
    {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Json& object, std::string_view key)
{
    const Json* value = find_member(object, key);
    if (value == nullptr || !value->is_string())
    {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::int64_t> positive_integer_member(const Json& object, std::string_view key)
{
    const Json* value = find_member(object, key);
    // An unsigned value above the int64 range turns negative in the conversion, so
    // 9223372036854775808 reads as absent.
    if (value == nullptr || !value->is_number_integer() || value->get<std::int64_t>() <= 0)
    {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

bool is_empty_like(const Json& value)
{
    if (value.is_null())
    {
        return true;
    }
    if (value.is_boolean())
    {
        return !value.get<bool>();
    }
    if (value.is_number())
    {
        // Compares by value, so 0.0 counts as zero too.
        return value == 0;
    }
    if (value.is_string())
    {
        return value.get_ref<const std::string&>().empty();
    }
    return value.empty();
}

} // namespace velmora::core
