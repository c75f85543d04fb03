#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace velmora::core
{

// A failure a user may see: what went wrong and what to do next.
class TarnlinkError : public std::runtime_error
{
public:
    TarnlinkError(std::string cause, std::string next_action);

    const std::string& cause() const noexcept { return cause_; }
    const std::string& next_action() const noexcept { return next_action_; }
    std::string message() const { return what(); }

private:
    std::string cause_;
    std::string next_action_;
};

class ConfigError : public TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

class PreflightError : public TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

class ProfileError : public TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

// The support folder, or an entry in it, is not the user's alone: a folder of another user or open to others,
// or a link where a file or folder of the app's own should be.
class SupportFolderError : public TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

// Names the default log folder of the platform, even when TARNLINK_HOME moves the files.
#if defined(__APPLE__)
inline constexpr const char* UNEXPECTED_NEXT_ACTION =
    "This is a bug \xE2\x80\x94 please report it with the log file from ~/Library/Application Support/Velmora/logs/.";
#else
inline constexpr const char* UNEXPECTED_NEXT_ACTION =
    "This is a bug \xE2\x80\x94 please report it with the log file from ~/.local/state/velmora/logs/.";
#endif

// One line for a dialog, toast, banner, status bar or log, whatever the failure.
std::string user_message(const std::exception& error);
std::string user_message(const std::exception_ptr& error);

// Readable (demangled) name of the dynamic type of an exception.
std::string type_name(const std::exception& error);

// Type, message and the chain of nested causes: the closest a C++ failure comes to a stack trace, for logs.
std::string describe_failure(const std::exception& error);

} // namespace velmora::core
