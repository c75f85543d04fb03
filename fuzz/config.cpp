// config.json as load and import_from read it once the bytes are in: JSON text, then migrate, then
// from_dict. Every refusal is a ConfigError (import_from promises that), and a config that loads
// saves to text that loads back as the same config.

#include "fuzz_support.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/json_text.h"

#include <optional>

using namespace velmora;

namespace
{

core::AppConfig read_config(const std::string& text)
{
    core::Json data = core::parse_json_text(text);
    if (!data.is_object())
    {
        throw core::ConfigError("not an object", core::config::FIX_FILE_NEXT_ACTION);
    }
    return core::config::from_dict(core::config::migrate(std::move(data)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(fuzz::as_text(data, size));
    std::optional<core::AppConfig> config;
    try
    {
        config = read_config(text);
    }
    catch (const core::JsonParseError&)
    {
        return 0;
    }
    catch (const core::ConfigError& error)
    {
        fuzz::check(!error.message().empty(), "a refusal without a message");
        return 0;
    }
    const std::string saved = core::to_json_text(core::config::to_dict(*config));
    std::optional<core::AppConfig> reloaded;
    try
    {
        reloaded = read_config(saved);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        fuzz::property_failed("a saved config does not load");
    }
    fuzz::check(*reloaded == *config, "a saved config loads as another config");
    fuzz::check(core::to_json_text(core::config::to_dict(*reloaded)) == saved, "saving is not stable");
    return 0;
}
