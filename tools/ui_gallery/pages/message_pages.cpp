// The banner at each level, with and without a command and an action, and the toast at each level,
// also in a view too narrow for it.

#include "gallery.h"

#include "ui/theme.h"
#include "ui/widgets/banner.h"
#include "ui/widgets/toast.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velmora::gallery
{
namespace
{

using ui::BannerLevel;
using ui::ToastLevel;

// A string_view need not end in a null character, so the length is passed along; reading from
// data() alone could run past the end. An empty view gives an empty string.
QString qstring(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Above a stand-in page, as the main view places it.
QWidget* banner(const QString& text, BannerLevel level, const std::optional<QString>& command = std::nullopt,
                const std::optional<QString>& action = std::nullopt)
{
    // Each widget added to the layout becomes a child of this column, so the caller only has to
    // own the column, and findChild() on the canvas can reach everything in it.
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* widget = new ui::Banner;
    // The message is set before the accessible name is read for the caption at the end, so the
    // caption reports the name that goes with this message. An absent command or action is passed
    // on as such.
    widget->show_message(text, level, command, action);
    layout->addWidget(widget);
    auto* page = new QLabel("web-1    i-0a1b2c3d4e5f60718    Online");
    // The colour is copied into the style sheet as text and won't follow a later change of
    // appearance. That is enough here because the widget is built anew for each appearance.
    page->setStyleSheet(QStringLiteral("color: %1;").arg(qstring(ui::current_tokens().text)));
    layout->addWidget(page);
    // Takes up the spare height, so the banner and the label keep their natural heights at the top
    // of a canvas that is taller than both.
    layout->addStretch(1);
    return with_caption(column, QStringLiteral("Accessible name: %1").arg(widget->accessibleName()));
}

// A stand-in main view of the given width with the toast at its bottom.
QWidget* toast(const QString& text, ToastLevel level, int width)
{
    auto* view = new QWidget;
    // Style sheets can select a widget by its object name, and the attribute on the next line lets
    // a style sheet paint the background of a plain QWidget.
    view->setObjectName("pageStack");
    view->setAttribute(Qt::WA_StyledBackground);
    // The width is what the toast shots vary, so it is fixed here; otherwise the canvas layout
    // could stretch the view and a narrow one would no longer be narrow.
    view->setFixedSize(width, 150);
    auto* layout = new QVBoxLayout(view);
    auto* page = new QLabel("orders-db    5432    orders.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com:5432");
    page->setStyleSheet(QStringLiteral("color: %1;").arg(qstring(ui::current_tokens().text)));
    layout->addWidget(page);
    layout->addStretch(1);
    // Long enough that it never ends while the gallery looks at it.
    auto* widget = new ui::Toast(view, {600000, 600000});
    // The toast can't show its message yet, because the view has no place on screen while it is
    // being built. The text and level are parked on the toast as dynamic properties, and
    // show_toast() picks them up once the view is shown. The property names must match there.
    widget->setProperty("gallery_text", text);
    widget->setProperty("gallery_error", level == ToastLevel::ERROR);
    return view;
}

// The settle step of every toast shot. It captures nothing: what differs between the shots is read
// from the toast's own properties, so one function serves them all.
void show_toast(QWidget& canvas)
{
    auto* widget = canvas.findChild<ui::Toast*>();
    // The level was stored as a yes or no for "error", so every level other than ERROR comes back
    // as INFO. A missing property would read as an empty text and INFO, without any warning.
    widget->show_message(widget->property("gallery_text").toString(),
                         widget->property("gallery_error").toBool() ? ToastLevel::ERROR : ToastLevel::INFO);
}

// Most shots share a width of 760 and differ in height, to leave room for a command, a button or a
// second line of text. The last one is 440 wide, so that a long message has to wrap next to its
// button.
const PageRegistration banner_page([] {
    return Page{
        "banner",
        "Banner",
        {
            {"info",
             [] { return banner("Showing the hand-added instances only.", BannerLevel::INFO); },
             {},
             QSize(760, 150)},
            {"warning",
             [] {
                 return banner("Some instances may be missing: EC2 DescribeInstances was denied, so names and "
                               "states are not shown. Ask for ec2:DescribeInstances on this account.",
                               BannerLevel::WARNING);
             },
             {},
             QSize(760, 150)},
            {"error_with_command",
             [] {
                 return banner("The SSO session for profile dev-admin has expired. Sign in again, then retry.",
                               BannerLevel::ERROR, QString("aws sso login --profile dev-admin"), QString("Retry"));
             },
             {},
             QSize(760, 170)},
            {"sign_in_waiting",
             [] {
                 // The line break belongs to the message, so the banner has to handle text of more
                 // than one line. The command slot holds an address here, not a shell command.
                 return banner("Waiting for you to sign in in the browser…\nIf no browser opened, visit "
                               "https://device.sso.eu-west-1.amazonaws.com/ and enter the code WDKR-QPLM.",
                               BannerLevel::INFO, QString("https://device.sso.eu-west-1.amazonaws.com/"),
                               QString("Cancel"));
             },
             {},
             QSize(760, 200)},
            {"sign_in_expiring",
             [] {
                 // No command but an action: nullopt has to be written out to reach the last
                 // argument.
                 return banner("Your sign-in for corp ends in 10 min — 2 tunnel(s) depend on it.", BannerLevel::WARNING,
                               std::nullopt, QString("Sign in now"));
             },
             {},
             QSize(760, 150)},
            {"mfa_needed",
             [] {
                 return banner("Profile “admin” needs an MFA code. Enter the code from your MFA device.",
                               BannerLevel::ERROR, std::nullopt, QString("Enter MFA code"));
             },
             {},
             QSize(760, 150)},
            {"error_narrow",
             [] {
                 return banner("Access denied: the role DevReadOnly may not call ssm:DescribeInstanceInformation in "
                               "eu-west-1. Ask an administrator for the policy in the README.",
                               BannerLevel::ERROR, std::nullopt, QString("Retry"));
             },
             {},
             QSize(440, 200)},
        }};
});

// These shots leave out the canvas size, so the canvas follows the view, which has a fixed size of
// its own. Each one needs show_toast; without it the picture would show the view with no message.
const PageRegistration toast_page([] {
    return Page{
        "toast",
        "Toast",
        {
            {"info",
             [] { return toast("Opened a shell on web-1 (i-0a1b2c3d4e5f60718) in Terminal.", ToastLevel::INFO, 640); },
             show_toast},
            {"error", [] { return toast("The AWS CLI has not been located yet.", ToastLevel::ERROR, 640); },
             show_toast},
            {"long_in_narrow_view",
             [] {
                 // At 200 pixels the view is far narrower than this sentence, so the toast has to
                 // wrap or shorten it.
                 return toast("Could not start orders-db: port 5432 is already in use on 127.0.0.1. Pick another "
                              "local port in the tunnel's settings.",
                              ToastLevel::ERROR, 200);
             },
             show_toast},
            {"copied_ssh_config_entry",
             [] {
                 // A whole config entry with line breaks, indents and a final newline, as it would
                 // be copied. %h and %p are OpenSSH's own placeholders for host and port and stay
                 // in the text as they are.
                 return toast("Copied Host web-1\n    HostName i-0a1b2c3d4e5f60718\n    ProxyCommand aws ssm "
                              "start-session --target %h --document-name AWS-StartSSHSession --parameters "
                              "portNumber=%p --profile dev-admin --region eu-west-1\n",
                              ToastLevel::INFO, 720);
             },
             show_toast},
        }};
});

} // namespace
} // namespace velmora::gallery
