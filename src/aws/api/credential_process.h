#pragma once

#include "aws/api/aws_credentials.h"
#include "core/cancel.h"
#include "core/paths.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::aws::api
{

inline constexpr std::size_t CREDENTIAL_PROCESS_MAX_OUTPUT_BYTES = std::size_t{1024} * 1024;

// Runs a profile's credential_process. The command is split into words as a POSIX shell would (quotes
// and backslashes; no variables, globs, "~" or operators are expanded) and started without a shell, a
// bare program name looked up on PATH of `env`, which is also its whole environment. Standard output is
// capped; standard error is never read into a message or log line. Throws CredentialProcessError,
// whose text names the profile but never the command's output, and core::CancelledError, with the command's
// whole process group ended, once `cancel` is cancelled.
Credentials run_credential_process(const std::string& profile, const std::string& command, const core::EnvMap& env,
                                   std::chrono::milliseconds timeout, const core::CancelToken& cancel = {});

// {"Version": 1, "AccessKeyId", "SecretAccessKey", "SessionToken"?, "Expiration"? (ISO 8601)}.
Credentials parse_credential_process_output(const std::string& profile, std::string_view output);

} // namespace velmora::aws::api
