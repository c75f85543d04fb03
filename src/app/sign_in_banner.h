#pragma once

#include "core/errors.h"

#include <string>

namespace velmora::ui
{
class MainView;
} // namespace velmora::ui

namespace velmora::app
{

// A credential or access problem of `profile`: the error banner with its full message (the SSO sign-in command
// when the sign-in expired) and Retry, and the same message on the Activity page.
void show_sign_in_problem(ui::MainView& view, const core::TarnlinkError& error, const std::string& profile);

} // namespace velmora::app
