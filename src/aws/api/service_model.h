#pragma once

#include "core/json_text.h"

#include <string>
#include <string_view>

namespace velmora::aws::api
{

// One service's model in botocore's service-2.json layout (operations, shapes, metadata), reduced to what
// the wire protocols read.
class ServiceModel
{
public:
    // Throws std::invalid_argument when the model lacks metadata, operations or shapes.
    ServiceModel(std::string service, core::Json model);

    const std::string& service() const { return service_; }
    const core::Json& metadata() const { return model_.at("metadata"); }
    // "query", "ec2", "json" or "rest-json".
    std::string protocol() const;
    // The SigV4 service name: signingName, else endpointPrefix.
    std::string signing_name() const;
    // Throws std::invalid_argument for an operation the model does not hold.
    const core::Json& operation(std::string_view name) const;
    // Throws std::invalid_argument for a shape the model does not hold.
    const core::Json& shape(std::string_view name) const;
    // The shape a member, list member or operation input/output reference points to.
    const core::Json& resolve(const core::Json& reference) const;

private:
    std::string service_;
    core::Json model_;
};

// The models generated into service_models.inc: sts, ssm, ec2, rds, elasticache, sso and sso-oidc with the
// operations Velmora calls. Parsed once, on first use. Throws std::invalid_argument for another service.
const ServiceModel& builtin_service_model(std::string_view service);

} // namespace velmora::aws::api
