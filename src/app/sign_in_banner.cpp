/*
 * Picks the banner's extras by the error's dynamic type: only a CredentialsExpiredError adds the
 * login command, so an error sliced to its base class on the way here would show just its message
 * and Retry.
 */
#include "app/sign_in_banner.h"

#include "app/controller_common.h"

#include "aws/aws_errors.h"
#include "ui/main_view.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/banner.h"

namespace velmora::app
{

void show_sign_in_problem(ui::MainView& view, const core::TarnlinkError& error, const std::string& profile)
{
    std::optional<QString> command;
    if (dynamic_cast<const aws::CredentialsExpiredError*>(&error) != nullptr)
    {
        command = qt(aws::sso_login_command(profile));
    }
    const QString message = qt(error.message());
    view.activity()->add_event(message);
    view.banner()->show_message(message, ui::BannerLevel::ERROR, command, QStringLiteral("Retry"));
}

} // namespace velmora::app
