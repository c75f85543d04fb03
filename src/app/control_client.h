#pragma once

#include "app/command_line.h"
#include "app/control_protocol.h"
#include "core/paths.h"

#include <QString>

#include <string>

namespace velmora::app
{

// What a command prints and the status it ends with.
struct ControlResult
{
    int exit_code = 0;
    std::string out;
    std::string err;
    bool operator==(const ControlResult&) const = default;
};

// The output of a command once the app has answered it: its text on standard output, or the reason (and
// the matches of an ambiguous name) on standard error, and the status of the outcome.
ControlResult render_answer(const ControlCommand& command, const control::Answer& answer);
ControlResult no_app_result(const core::Paths& paths);
ControlResult timeout_result(const ControlCommand& command, const std::string& last_state);

// Sends the command to the app listening on `server_name` and reads its answer, following a waiting start's
// events, for at most the command's timeout. Blocking: for the command line, which has no window.
ControlResult run_control(const QString& server_name, const core::Paths& paths, const ControlCommand& command);

} // namespace velmora::app
