/*
 * Turns the text of the config and credentials files into lists of named sections and answers
 * lookups on them. The path runs from locations to text to parsed sections; config sections are
 * then sorted by header into profiles, sso-sessions and services, while credentials sections keep
 * their header as the profile name. The merged list starts as a copy of the config profiles and
 * has the credentials laid over it, so each file's own view survives beside it. Lookups are linear
 * scans that return null for an unknown name, or else a pointer into the SharedConfig's own lists,
 * valid only while those lists live unchanged.
 */
#include "aws/api/shared_config.h"

#include "aws/api/errors.h"
#include "aws/api/ini_parser.h"
#include "aws/api/shell_words.h"
#include "core/atomic_file.h"
#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace velmora::aws::api
{

namespace
{

namespace fs = std::filesystem;

// Sets `key` in `target` from `source`, replacing a value or subsection of the same name in place.
void update_key(Section& target, const Section& source, const std::string& key)
{
    // Both positions are found before anything is erased. That is safe for the iterators because
    // values and subsections are separate vectors, so erasing from one leaves the iterator into
    // the other valid.
    auto value =
        std::find_if(target.values.begin(), target.values.end(), [&](const auto& e) { return e.first == key; });
    auto sub = std::find_if(target.subsections.begin(), target.subsections.end(),
                            [&](const auto& e) { return e.first == key; });
    // A plain value wins if the source holds the key in both forms. Whichever form is written, the
    // other is removed from the target, so a key never ends up as both a value and a subsection
    // there.
    if (const std::string* new_value = source.get(key))
    {
        if (sub != target.subsections.end())
        {
            target.subsections.erase(sub);
        }
        if (value != target.values.end())
        {
            value->second = *new_value;
        }
        else
        {
            target.values.emplace_back(key, *new_value);
        }
        return;
    }
    // The key must exist in the source: with no plain value found, the subsection pointer is
    // dereferenced without a null check. Callers meet this by passing keys they are iterating over
    // in that same source.
    const Settings* new_sub = source.subsection(key);
    if (value != target.values.end())
    {
        target.values.erase(value);
    }
    if (sub != target.subsections.end())
    {
        // The subsection is replaced whole, not merged: a target "s3" with two settings overlaid
        // by a source "s3" with one ends up with one.
        sub->second = *new_sub;
    }
    else
    {
        target.subsections.emplace_back(key, *new_sub);
    }
}

// Python dict assignment: a name seen before keeps its place and takes the new contents.
void upsert(std::vector<Section>& sections, Section section)
{
    const auto it =
        std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.name == section.name; });
    if (it != sections.end())
    {
        *it = std::move(section);
    }
    else
    {
        sections.push_back(std::move(section));
    }
}

// "[profile NAME]" and the like: botocore checks the prefix, then wants exactly two shlex words.
std::optional<std::string> prefixed_name(const std::string& header, std::string_view prefix)
{
    // Cheap filter on the leading characters; the word split below decides whether the header is
    // well formed.
    if (header.compare(0, prefix.size(), prefix) != 0)
    {
        return std::nullopt;
    }
    try
    {
        auto words = split_shell_words(header, QuoteRules::PYTHON_SHLEX);
        // For the prefix "profile", the header profile dev gives "dev" and profile "my dev" gives
        // "my dev", but an unquoted profile my dev splits into three words and yields nothing.
        if (words.size() == 2)
        {
            return std::move(words[1]);
        }
    }
    catch (const ShellWordsError&)
    {
        // botocore skips such a section
    }
    return std::nullopt;
}

// The pointer refers to an element of the given vector, so a later push_back or assignment to that
// vector can leave it dangling.
const Section* find_section(const std::vector<Section>& sections, std::string_view name)
{
    const auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.name == name; });
    return it == sections.end() ? nullptr : &*it;
}

// Python's os.path.expandvars: $NAME and ${NAME} from `env`, unknown ones left as written.
std::string expand_vars(const std::string& text, const core::EnvMap& env)
{
    const auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size())
    {
        if (text[i] != '$')
        {
            out += text[i++];
            continue;
        }
        std::size_t end = i + 1;
        std::string name;
        if (end < text.size() && text[end] == '{')
        {
            const auto close = text.find('}', end);
            // An unclosed brace ends the expansion: the rest of the text, "${" included, is copied
            // as it stands.
            if (close == std::string::npos)
            {
                out += text.substr(i);
                break;
            }
            name = text.substr(end + 1, close - end - 1);
            end = close + 1;
        }
        else
        {
            while (end < text.size() && is_word(text[end]))
            {
                ++end;
            }
            name = text.substr(i + 1, end - i - 1);
        }
        // An empty name, from a lone "$" or from "${}", skips the lookup and takes the same route
        // as an unknown variable: the original characters are copied.
        const auto it = name.empty() ? env.end() : env.find(name);
        out += it != env.end() ? it->second : text.substr(i, end - i);
        i = std::max(end, i + 1);
    }
    return out;
}

// HOME comes from the given map first, so a caller's environment overrides that of the process. A
// HOME present but empty is returned as empty; only an absent one reaches the fallback.
std::string home_of(const core::EnvMap& env)
{
    if (const auto it = env.find("HOME"); it != env.end())
    {
        return it->second;
    }
    return core::expand_user("~");
}

// Variables are expanded before the tilde, so a variable whose value begins with "~/" is still
// resolved. The plain "~" forms are handled here to honour the map's HOME; everything else goes to
// core::expand_user.
std::string expand_path(const std::string& path, const core::EnvMap& env)
{
    const std::string expanded = expand_vars(path, env);
    if (expanded == "~" || expanded.rfind("~/", 0) == 0)
    {
        return home_of(env) + expanded.substr(1);
    }
    return core::expand_user(expanded);
}

std::string read_config_file(const std::string& path)
{
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing, so a missing
    // file takes this exit too.
    if (path.empty() || !fs::is_regular_file(path, error))
    {
        return {};
    }
    const auto size = fs::file_size(path, error);
    // Rejects a large file before loading it. The limit is inclusive, so exactly 4 MiB passes; if
    // the size cannot be obtained, the check after the read still applies.
    if (!error && size > SHARED_CONFIG_MAX_BYTES)
    {
        throw ConfigParseError(fmt::format("Unable to parse config file: {} (larger than {} MiB).", path,
                                           SHARED_CONFIG_MAX_BYTES / (std::size_t{1024} * 1024)));
    }
    try
    {
        std::string text = core::read_file(path);
        // Checked again on the bytes actually read, since the file may have grown after the first
        // check or its size may have been unavailable.
        if (text.size() > SHARED_CONFIG_MAX_BYTES)
        {
            throw ConfigParseError(fmt::format("Unable to parse config file: {} (larger than {} MiB).", path,
                                               SHARED_CONFIG_MAX_BYTES / (std::size_t{1024} * 1024)));
        }
        return text;
    }
    catch (const fs::filesystem_error& e)
    {
        // The CLI silently skips a file it cannot open; we at least say so.
        core::logger("tarnlink.aws.api.config")
            ->warn("Cannot read {}: {}; reading it as empty.", path, e.code().message());
        return {};
    }
}

} // namespace

const std::string* Section::get(std::string_view key) const
{
    const auto it = std::find_if(values.begin(), values.end(), [&](const auto& e) { return e.first == key; });
    return it == values.end() ? nullptr : &it->second;
}

const Settings* Section::subsection(std::string_view key) const
{
    const auto it = std::find_if(subsections.begin(), subsections.end(), [&](const auto& e) { return e.first == key; });
    return it == subsections.end() ? nullptr : &it->second;
}

bool Section::contains(std::string_view key) const
{
    return get(key) != nullptr || subsection(key) != nullptr;
}

ConfigFileLocations ConfigFileLocations::from_environment(const core::EnvMap& env)
{
    const auto pick = [&](const char* variable, const char* default_name) {
        // A variable that is present decides the outcome even when empty: the empty path it yields
        // is later read as empty text, with no fallback to the default location.
        if (const auto it = env.find(variable); it != env.end())
        {
            return it->second.empty() ? std::string() : expand_path(it->second, env);
        }
        return home_of(env) + "/.aws/" + default_name;
    };
    return ConfigFileLocations{pick("AWS_CONFIG_FILE", "config"), pick("AWS_SHARED_CREDENTIALS_FILE", "credentials")};
}

SharedConfig SharedConfig::from_texts(std::string_view config_text, std::string_view credentials_text,
                                      const std::string& config_name, const std::string& credentials_name)
{
    SharedConfig config;
    // Sections matching none of the branches are dropped. "[default]" and "[profile default]" both
    // become "default", and through upsert the later one replaces the earlier one's contents
    // entirely while keeping its place.
    for (Section& section : parse_ini_sections(config_text, config_name))
    {
        if (auto name = prefixed_name(section.name, "profile"))
        {
            section.name = std::move(*name);
            upsert(config.config_profiles_, std::move(section));
        }
        else if (auto session = prefixed_name(section.name, "sso-session"))
        {
            section.name = std::move(*session);
            upsert(config.sso_sessions_, std::move(section));
        }
        else if (auto services = prefixed_name(section.name, "services"))
        {
            section.name = std::move(*services);
            upsert(config.services_, std::move(section));
        }
        else if (section.name == "default")
        {
            upsert(config.config_profiles_, std::move(section));
        }
    }
    // No prefix handling here: a credentials header is the profile name as written, so "[profile
    // dev]" in this file would not match the config profile "dev".
    config.credentials_profiles_ = parse_ini_sections(credentials_text, credentials_name);

    // Copied only once all config sections are sorted, and before the overlay, so that
    // config_file_profile keeps returning values untouched by the credentials file.
    config.profiles_ = config.config_profiles_;
    for (const Section& credentials : config.credentials_profiles_)
    {
        auto it = std::find_if(config.profiles_.begin(), config.profiles_.end(),
                               [&](const Section& s) { return s.name == credentials.name; });
        if (it == config.profiles_.end())
        {
            config.profiles_.push_back(credentials);
            continue;
        }
        // Merging goes key by key: if config has region and output and credentials has region and
        // a key id, the result keeps config's output, takes credentials' region and gains the key
        // id.
        for (const auto& [key, value] : credentials.values)
        {
            update_key(*it, credentials, key);
        }
        for (const auto& [key, value] : credentials.subsections)
        {
            update_key(*it, credentials, key);
        }
    }
    return config;
}

SharedConfig SharedConfig::load(const ConfigFileLocations& where)
{
    return from_texts(read_config_file(where.config_file), read_config_file(where.credentials_file), where.config_file,
                      where.credentials_file);
}

const Section* SharedConfig::profile(std::string_view name) const
{
    return find_section(profiles_, name);
}

const Section* SharedConfig::sso_session(std::string_view name) const
{
    return find_section(sso_sessions_, name);
}

const Section* SharedConfig::services(std::string_view name) const
{
    return find_section(services_, name);
}

const Section* SharedConfig::config_file_profile(std::string_view name) const
{
    return find_section(config_profiles_, name);
}

const Section* SharedConfig::credentials_file_profile(std::string_view name) const
{
    return find_section(credentials_profiles_, name);
}

} // namespace velmora::aws::api
