#pragma once

// Shared pieces of the stand-ins for `aws` and `session-manager-plugin`: environment switches,
// unbuffered line output, argv recording and the --version answer. See README.md for every switch.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::fake
{

enum class Stream
{
    OUT,
    ERR,
};

// The value of an environment variable, or absent when it is not set (an empty value is present).
std::optional<std::string> env_text(const char* name);

// Set to anything but "", "0", "false" or "no".
bool env_flag(const char* name);

// A non-negative whole number; exits with status 2 and a message when the value is not one.
std::optional<long> env_number(const char* name);

std::optional<std::chrono::milliseconds> env_ms(const char* name);

// "stdout" (the default) or "stderr".
Stream env_stream(const char* name);

// Writes one line and its line feed straight to the descriptor, so a pipe reader sees it at once.
// With a split interval the line goes out in two writes that far apart (a reader sees a torn line).
void emit_line(Stream stream, std::string_view line,
               std::chrono::milliseconds split_interval = std::chrono::milliseconds(0));

// Appends the argument vector as one JSON array line to the file named by `variable`, when set.
void record_argv(const char* variable, int argc, char** argv);
// Appends the names (never the values) of the AWS_* variables set, as one JSON array line, when set.
void record_aws_env_names(const char* variable);

// The whole file, mode 0600; exits with status 2 and a message when it cannot be written.
void write_text_file(const std::string& path, std::string_view text);

// Answers --version: "{prefix}_VERSION_HANG" sleeps for ever, "{prefix}_VERSION_TEXT" is the line
// (empty: print nothing), "{prefix}_VERSION_STREAM" where it goes, "{prefix}_VERSION_EXIT" the status.
int run_version(const std::string& prefix, const std::string& default_text);

[[noreturn]] void sleep_forever();

// Exits at once without running destructors; output was never buffered.
[[noreturn]] void quit(int status);

std::string random_session_id();

} // namespace velmora::fake
