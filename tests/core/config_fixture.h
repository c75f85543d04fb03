/*
 * Gives the config.json tests a common ground: a temporary folder per test, a fixed moment and
 * time zone, and short ways to build documents and collect error text. with_tunnel builds on
 * with_profile, and validation_error runs a text through parsing, migration and from_dict without
 * touching the disk. small_config and SMALL_FILE_TEXT are two forms of one config and have to be
 * changed together.
 */
#pragma once

// What the config.json suites share: a temporary file, a fixed moment and time zone, and builders.

#include "core/config.h"
#include "core/errors.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace velmora::core::config_fixture
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// The leading space lets this be appended straight after the sentence that names the fault.
inline constexpr const char* FIX = " Fix the file, or delete it to start from defaults.";

// 2024-03-05 07:08:09 UTC.
inline const std::chrono::system_clock::time_point MOMENT =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 8min + 9s;

// Sets the process time zone (POSIX TZ text) for one test, restoring the previous one after.
class TimeZone
{
public:
    explicit TimeZone(const char* zone)
    {
        // The old value is copied into a string because setenv may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("TZ"))
        {
            saved_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        // An unset TZ and an empty one mean different things, so a variable that was absent is
        // removed again and not set to empty text.
        if (saved_)
        {
            ::setenv("TZ", saved_->c_str(), 1);
        }
        else
        {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the zone a second time, possibly after another zone had been set.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

// GoogleTest builds a new fixture object for each test, so no test sees files left by another.
class Config : public ::testing::Test
{
protected:
    TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in order of
    // declaration. The path is only a name here; no file exists until a test writes one.
    fs::path file = dir / "config.json";
};

// The full message of the ConfigError thrown by `action`, or "" when it throws none.
template <class Action> inline std::string config_error(Action&& action)
{
    // Only ConfigError is turned into text. Any other exception passes through and fails the test
    // that called this.
    try
    {
        action();
    }
    catch (const ConfigError& e)
    {
        return e.message();
    }
    return "";
}

inline std::string validation_error(const std::string& text)
{
    // With no path involved, the messages use the default name config.json.
    return config_error([&text] { config::from_dict(config::migrate(parse_json_text(text))); });
}

// A version 2 document whose only profile "p" has the given body.
inline std::string with_profile(const std::string& profile)
{
    return R"({"version": 2, "profiles": {"p": )" + profile + "}}";
}

// A document with one tunnel "db": its required values, then `more` members.
inline std::string with_tunnel(const std::string& more)
{
    return with_profile(R"({"tunnels": [{"id": "t1", "name": "db", "target_instance": "i-12345678")" + more + "}]}");
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again: "a-a" with a to aa gives "aa-aa". The searched text must not be
    // empty, as that matches everywhere and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
    return text;
}

inline std::string nested_arrays(std::size_t depth)
{
    // Depth 2 gives [[]]: valid JSON whose only feature is its nesting.
    return std::string(depth, '[') + std::string(depth, ']');
}

inline AppConfig small_config()
{
    AppConfig c;
    c.preferences.aws_binary = "/opt/homebrew/bin/aws";
    c.preferences.auto_refresh_seconds = 120;
    c.last_profile = "dev";
    ProfileConfig& dev = c.profile("dev");
    dev.region = "eu-west-1";
    dev.manual_instances = {{"i-0123456789abcdef0", "bastion"}, {"i-12345678", std::nullopt}};
    // The name is split in two literals because a hex escape takes every hex digit that follows;
    // unsplit, the e of "es" would join \xA9.
    dev.tunnels = {TunnelDef{.id = "t1",
                             .name = "Base de donn\xC3\xA9"
                                     "es",
                             .target_instance = "i-12345678",
                             .remote_port = 5432,
                             .local_port = 15432,
                             .remote_host = "db.internal",
                             .autostart = true,
                             .environment = Environment::PROD}};
    dev.shell.document = std::nullopt;
    // Asking for an unknown profile adds it, so this gives "ops" with nothing but defaults.
    c.profile("ops");
    return c;
}

// Has to equal the saved form of small_config byte for byte, including key order, two-space
// indentation and the final newline. Absent values appear as null and the accented letter as an
// escape. Optional members that are left out when unset, such as regions, do not appear.
inline const std::string SMALL_FILE_TEXT = R"({
  "version": 2,
  "preferences": {
    "aws_binary": "/opt/homebrew/bin/aws",
    "plugin_binary": null,
    "auto_refresh_seconds": 120,
    "confirm_quit_with_active_sessions": true,
    "terminal": "Terminal",
    "restart_failed_tunnels": false,
    "tunnel_check_seconds": 60,
    "desktop_notifications": true,
    "keep_running_in_tray": false,
    "start_at_login": false,
    "sign_in_no_browser": false,
    "sign_in_timeout_seconds": 300
  },
  "last_profile": "dev",
  "profiles": {
    "dev": {
      "region": "eu-west-1",
      "manual_instances": [
        {
          "id": "i-0123456789abcdef0",
          "label": "bastion"
        },
        {
          "id": "i-12345678",
          "label": null
        }
      ],
      "tunnels": [
        {
          "id": "t1",
          "name": "Base de donn\u00e9es",
          "target_instance": "i-12345678",
          "remote_host": "db.internal",
          "remote_port": 5432,
          "local_port": 15432,
          "autostart": true,
          "environment": "prod",
          "check": "auto",
          "engine": null
        }
      ],
      "shell": {
        "document": null,
        "command": "cd ~ && bash"
      }
    },
    "ops": {
      "region": null,
      "manual_instances": [],
      "tunnels": [],
      "shell": {
        "document": "AWS-StartInteractiveCommand",
        "command": "cd ~ && bash"
      }
    }
  }
}
)";

} // namespace velmora::core::config_fixture
