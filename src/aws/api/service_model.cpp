/*
 * Holds the service descriptions that the protocol code reads, and looks up operations and shapes
 * in them. The built-in models are joined from text pieces, parsed on first use and kept for the
 * rest of the process. References handed out point into a ServiceModel and last as long as it
 * does.
 */
#include "aws/api/service_model.h"

#include <fmt/format.h>

#include <map>
#include <stdexcept>

namespace velmora::aws::api
{
namespace
{

// The pieces are parts of one JSON text, so a single piece need not be valid JSON.
constexpr std::string_view MODEL_PIECES[] = {
#include "aws/api/service_models.inc"
};

const std::map<std::string, ServiceModel, std::less<>>& builtin_models()
{
    // A local static is initialised once, even when several threads arrive together. If parsing
    // throws, the next call tries again.
    static const auto models = [] {
        std::string text;
        for (const std::string_view piece : MODEL_PIECES)
        {
            text += piece;
        }
        core::Json all = core::parse_json_text(text);
        std::map<std::string, ServiceModel, std::less<>> out;
        for (auto& [service, model] : all.items())
        {
            // Moves each model out of `all`, which is thrown away afterwards.
            out.emplace(service, ServiceModel(service, std::move(model)));
        }
        return out;
    }();
    return models;
}

} // namespace

ServiceModel::ServiceModel(std::string service, core::Json model)
    : service_(std::move(service)), model_(std::move(model))
{
    // Checked once here, so that metadata(), operation() and shape() can reach their part with
    // at() and no test of their own.
    for (const char* part : {"metadata", "operations", "shapes"})
    {
        if (!model_.is_object() || !model_.contains(part) || !model_.at(part).is_object())
        {
            throw std::invalid_argument(fmt::format("The {} service model has no {}", service_, part));
        }
    }
}

std::string ServiceModel::protocol() const
{
    return metadata().value("protocol", "");
}

std::string ServiceModel::signing_name() const
{
    // Falls back twice: signingName, then endpointPrefix, then the name the model was created
    // with.
    return metadata().value("signingName", metadata().value("endpointPrefix", service_));
}

const core::Json& ServiceModel::operation(std::string_view name) const
{
    const core::Json& operations = model_.at("operations");
    const auto it = operations.find(name);
    if (it == operations.end())
    {
        throw std::invalid_argument(fmt::format("Unknown operation {} of service {}", name, service_));
    }
    return *it;
}

const core::Json& ServiceModel::shape(std::string_view name) const
{
    const core::Json& shapes = model_.at("shapes");
    const auto it = shapes.find(name);
    if (it == shapes.end())
    {
        throw std::invalid_argument(fmt::format("The {} service model has no shape {}", service_, name));
    }
    return *it;
}

const core::Json& ServiceModel::resolve(const core::Json& reference) const
{
    return shape(reference.at("shape").get_ref<const std::string&>());
}

const ServiceModel& builtin_service_model(std::string_view service)
{
    const auto& models = builtin_models();
    // The map's transparent comparison accepts the string_view directly, without building a
    // std::string.
    const auto it = models.find(service);
    if (it == models.end())
    {
        throw std::invalid_argument(fmt::format("Unknown service {}", service));
    }
    return it->second;
}

} // namespace velmora::aws::api
