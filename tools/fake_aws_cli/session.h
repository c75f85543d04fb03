#pragma once

// The port-forwarding session itself, as the plugin runs it (or `aws` with FAKE_AWS_INLINE=1):
// markers on the output, a listener on 127.0.0.1, byte relay to a target, and the misbehaviours
// tests ask for through the environment.

#include "fake_common.h"

#include <chrono>
#include <optional>
#include <string>

namespace velmora::fake
{

struct RelayTarget
{
    std::string host;
    int port = 0;
};

struct SessionSettings
{
    std::string session_id;
    int local_port = 0; // 0: an ephemeral port, reported in the ready line
    Stream stream = Stream::OUT;
    std::chrono::milliseconds ready_delay{0};
    bool never_ready = false;
    bool ignore_sigint = false;
    bool ignore_sigterm = false;
    std::optional<std::chrono::milliseconds> stop_listening_after; // counted from readiness
    std::optional<std::chrono::milliseconds> stall_after;          // counted from readiness
    bool destination_refused = false;                    // every connection fails at the far end; the session stays up
    std::optional<std::chrono::milliseconds> exit_after; // counted from the start
    int exit_code = 0;
    long flood_lines = 0;
    bool print_access_key = false;
    std::chrono::milliseconds split_interval{0};
    std::optional<RelayTarget> target;           // absent: echo what a client sends
    std::optional<std::string> ready_stamp_file; // gets "{id} {CLOCK_MONOTONIC ns}" just before the ready line

    // Everything but the id and the port, from the FAKE_AWS_* / FAKE_PLUGIN_* variables.
    // `target_instance`: the session's target, which FAKE_AWS_STALL_TARGETS may name.
    static SessionSettings from_environment(std::string session_id, int local_port,
                                            const std::string& target_instance = {});
};

// Parses "host:port"; absent when malformed.
std::optional<RelayTarget> parse_target(const std::string& text);

// Applies the signal switches: ignored signals are set to SIG_IGN before anything else happens.
void apply_ignored_signals(const SessionSettings& settings);

// Runs until SIGINT (status 0), the configured exit, or a listen failure (status 1). Never returns.
[[noreturn]] void run_session(const SessionSettings& settings);

} // namespace velmora::fake
