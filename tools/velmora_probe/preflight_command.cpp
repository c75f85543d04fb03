/*
 * Finds the two external tools, asks for their versions and prints the result as one JSON object.
 * Locating comes first because the version step works on what was located; the result is then
 * converted status by status. The exit status does not tell whether the tools are usable, so a
 * calling script has to read the "ok" fields. There is no local error handling: bad options reach
 * the dispatcher as UsageError, and other exceptions end in main.
 */
#include "options.h"
#include "subcommand.h"

#include "core/json_text.h"
#include "core/preflight.h"

#include <array>
#include <optional>

namespace velmora::probe
{

namespace
{

// Shared by the parser's list and the later lookups. A lookup under a name that was not in the
// list would find no value, so both must use the same spelling.
constexpr std::string_view AWS_BINARY = "--aws-binary";
constexpr std::string_view PLUGIN_BINARY = "--plugin-binary";

constexpr std::string_view PREFLIGHT_USAGE =
    "usage: velmora-probe preflight [--aws-binary PATH] [--plugin-binary PATH]\n"
    "\n"
    "Locates aws and session-manager-plugin the way Velmora does, asks each for its version,\n"
    "and prints the outcome as one JSON object. Exits 0 whether or not the tools are usable.\n"
    "\n"
    "options:\n"
    "  --aws-binary PATH     check this aws instead of searching (the aws_binary preference)\n"
    "  --plugin-binary PATH  check this session-manager-plugin instead of searching (plugin_binary)\n"
    "  -h, --help            show this help and exit\n";

// Paths and overrides come from the file system and the command line and need not be UTF-8; JSON text must be.
core::Json text_or_null(const std::optional<std::string>& value)
{
    return value ? core::Json(core::decode_output(*value)) : core::Json(nullptr);
}

// Every key is written for every status, with null for a missing path, origin, version, problem or
// fix command. Fields that come from outside go through decode_output, since the JSON text must be
// UTF-8.
core::Json status_json(const core::BinaryStatus& status)
{
    core::Json json = core::Json::object();
    json["name"] = core::decode_output(status.name);
    json["path"] = text_or_null(status.path ? std::optional<std::string>(status.path->string()) : std::nullopt);
    json["origin"] = status.origin ? core::Json(core::to_text(*status.origin)) : core::Json(nullptr);
    json["version"] = text_or_null(status.version);
    json["version_ok"] = status.version_ok;
    json["problem"] = text_or_null(status.problem);
    json["bad_override"] = status.bad_override;
    json["fix_command"] = text_or_null(status.fix_command());
    json["ok"] = status.ok();
    return json;
}

core::Json result_json(const core::PreflightResult& result)
{
    core::Json statuses = core::Json::array();
    for (const auto& status : result.statuses())
    {
        statuses.push_back(status_json(status));
    }
    core::Json json = core::Json::object();
    json["ok"] = result.ok();
    json["statuses"] = std::move(statuses);
    return json;
}

int run_preflight(const std::vector<std::string>& args, std::ostream& out)
{
    constexpr std::array<std::string_view, 2> value_options{AWS_BINARY, PLUGIN_BINARY};
    const Options options = parse_options(args, value_options);
    if (options.help)
    {
        out << PREFLIGHT_USAGE;
        return 0;
    }
    // An option that was not given arrives as an absent value, which is distinct from one given as
    // empty text.
    const auto located = core::resolve_binaries(options.value(AWS_BINARY), options.value(PLUGIN_BINARY));
    out << core::to_json_text(result_json(core::probe_versions(located)));
    return 0;
}

} // namespace

const Subcommand PREFLIGHT_COMMAND{
    .name = "preflight",
    .summary = "locate aws and session-manager-plugin and read their versions",
    .usage = PREFLIGHT_USAGE,
    .run = run_preflight,
};

} // namespace velmora::probe
