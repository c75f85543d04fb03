#pragma once

// Reading scenario fields with messages that name the field; shared by the scenario parsers.

#include "scenario.h"

#include <set>

namespace velmora::fake_aws::fields
{

[[noreturn]] void fail(const std::string& where, const std::string& what);
const core::Json& require_object(const core::Json& value, const std::string& where);
void check_keys(const core::Json& object, const std::string& where, const std::set<std::string>& known);
// A required string unless `fallback` is given.
std::string get_string(const core::Json& object, const char* key, const std::string& where,
                       const std::optional<std::string>& fallback = std::nullopt);
std::optional<std::string> get_optional_string(const core::Json& object, const char* key, const std::string& where);
int get_int(const core::Json& object, const char* key, const std::string& where, int fallback);
bool get_bool(const core::Json& object, const char* key, const std::string& where, bool fallback);
std::optional<TimePoint> get_time(const core::Json& object, const char* key, const std::string& where);
// The list at `key`, empty when absent.
const core::Json& array_at(const core::Json& object, const char* key, const std::string& where);
// A port field: absent gives `fallback`, null gives no port.
std::optional<int> get_port(const core::Json& object, const std::string& where, std::optional<int> fallback);
// An endpoint field: absent gives `fallback`, null none, a string that address with the fallback's port, an
// object {"address", "port"} (no port there means none).
std::optional<Endpoint> get_endpoint(const core::Json& object, const char* key, const std::string& where,
                                     std::optional<Endpoint> fallback);
// "where[index]"
std::string at(const std::string& where, std::size_t index);

// The RDS and ElastiCache parts of a scenario.
void parse_rds(const core::Json& json, Scenario& scenario);
void parse_elasticache(const core::Json& json, Scenario& scenario);

} // namespace velmora::fake_aws::fields
