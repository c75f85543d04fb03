#pragma once

#include "core/paths.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The AWS shared config and credentials files, read the way the AWS CLI v2 reads them (see ini_parser.h)
// and mapped to profiles, sso-sessions and services as botocore does.
namespace velmora::aws::api
{

// In file order; a key appears once.
using Settings = std::vector<std::pair<std::string, std::string>>;

struct Section
{
    std::string name;
    Settings values;
    // "s3 =" followed by indented "key = value" lines. Keys inside are kept as written (not lower-cased).
    std::vector<std::pair<std::string, Settings>> subsections;

    const std::string* get(std::string_view key) const;
    const Settings* subsection(std::string_view key) const;
    // A plain value or a subsection of that name.
    bool contains(std::string_view key) const;
};

struct ConfigFileLocations
{
    std::string config_file;
    std::string credentials_file;

    // AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE ($VAR and ~ expanded) else $HOME/.aws/config and
    // $HOME/.aws/credentials. A variable set to an empty text names no file, as with the CLI.
    static ConfigFileLocations from_environment(const core::EnvMap& env);
};

inline constexpr std::size_t SHARED_CONFIG_MAX_BYTES = std::size_t{4} * 1024 * 1024;

class SharedConfig
{
public:
    SharedConfig() = default;

    // Missing files (and paths that are not regular files) read as empty; an unreadable one is logged and
    // read as empty too, as the CLI does. Unparsable or oversized → ConfigParseError naming file and line.
    static SharedConfig load(const ConfigFileLocations& where);
    // The same from texts; the names only appear in error messages.
    static SharedConfig from_texts(std::string_view config_text, std::string_view credentials_text,
                                   const std::string& config_name = "config",
                                   const std::string& credentials_name = "credentials");

    // Merged view: config-file profiles in file order, then credentials-only ones; a credentials-file
    // value replaces the config-file value of the same key.
    const std::vector<Section>& profiles() const { return profiles_; }
    const Section* profile(std::string_view name) const;
    const Section* sso_session(std::string_view name) const;
    const Section* services(std::string_view name) const;

    // One file's own view of a profile; the credential chain reads static keys from each in turn.
    const Section* config_file_profile(std::string_view name) const;
    const Section* credentials_file_profile(std::string_view name) const;

private:
    std::vector<Section> profiles_;
    std::vector<Section> config_profiles_;
    std::vector<Section> credentials_profiles_;
    std::vector<Section> sso_sessions_;
    std::vector<Section> services_;
};

} // namespace velmora::aws::api
