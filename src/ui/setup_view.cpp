/*
 * Builds a checklist page with one row each for the AWS CLI, the Session Manager plugin and the
 * AWS profiles. The constructor lays out the widgets and then puts the page in its checking state;
 * from there set_checking() and update_results() move it between "checking" and a result. Both of
 * them write the rows, the subheading and ok_ together, so the three agree. Tool statuses and the
 * profile list become headlines through show_tool() and the two headline functions, while button
 * clicks are passed on as signals and handled elsewhere.
 */
#include "ui/setup_view.h"

#include "sessions/qt_text.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstddef>

namespace velmora::ui
{
namespace
{

constexpr std::size_t NAMED_PROFILES = 4;

const QString CHECKING_TEXT = QStringLiteral("Checking your environment…");
const QString READY_TEXT = QStringLiteral("Everything is ready.");
const QString NEEDS_TEXT = QStringLiteral("Velmora needs the following before it can start.");

// The object name is the handle by which style sheets and findChild() reach the button. The parent
// owns it; the caller still has to place it in a layout and connect it.
QPushButton* button(QWidget* parent, const QString& text, const QString& tip, const char* object_name)
{
    auto* widget = new QPushButton(text, parent);
    widget->setObjectName(object_name);
    widget->setToolTip(tip);
    return widget;
}

} // namespace

// Six profiles a to f give "6 profiles found (a, b, c, d and 2 more)", one gives "1 profile found
// (a)". update_results() handles an empty list itself, so it never asks for a headline with empty
// parentheses.
QString profiles_found_headline(const std::vector<aws::Profile>& profiles)
{
    QStringList names;
    const std::size_t named = std::min(profiles.size(), NAMED_PROFILES);
    for (std::size_t i = 0; i < named; ++i)
    {
        names.append(qt_text(profiles[i].name));
    }
    // The subtraction is unsigned and would wrap to a huge number for fewer than four profiles, so
    // it is evaluated only once the size is known to be larger. Exactly four adds nothing.
    const QString more = profiles.size() > NAMED_PROFILES
                             ? QStringLiteral(" and %1 more").arg(profiles.size() - NAMED_PROFILES)
                             : QString();
    // One arg() call with all four values fills the markers in a single pass. Chained calls would
    // also expand a "%2" that happens to occur in a profile name.
    return QStringLiteral("%1 profile%2 found (%3%4)")
        .arg(QString::number(profiles.size()), profiles.size() == 1 ? QString() : QStringLiteral("s"),
             names.join(QStringLiteral(", ")), more);
}

QString tool_found_headline(const QString& title, const core::BinaryStatus& status)
{
    // The " v" is tied to the version, so an unknown version drops both: "AWS CLI found
    // (/usr/bin/aws)" instead of "AWS CLI v2.1 found (/usr/bin/aws)".
    const QString version = status.version ? QStringLiteral(" v") + qt_text(*status.version) : QString();
    const QString path = status.path ? QString::fromStdString(status.path->string()) : QString();
    return QStringLiteral("%1%2 found (%3)").arg(title, version, path);
}

SetupView::SetupView(QWidget* parent) : QWidget(parent)
{
    // The order matters: set_checking() dereferences the rows and the subheading label that
    // build_ui() creates.
    build_ui();
    set_checking();
}

void SetupView::build_ui()
{
    setObjectName("setupView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 24);
    layout->setSpacing(12);

    auto* heading = new QLabel(QStringLiteral("Velmora"), this);
    heading->setObjectName("setupHeading");
    QFont heading_font = heading->font();
    heading_font.setPixelSize(22);
    heading_font.setWeight(QFont::DemiBold);
    heading->setFont(heading_font);
    layout->addWidget(heading);

    subheading_label_ = new QLabel(CHECKING_TEXT, this);
    subheading_label_->setObjectName("setupSubheading");
    subheading_label_->setWordWrap(true);
    layout->addWidget(subheading_label_);
    layout->addSpacing(8);

    // These titles are read back through title() for the headlines, for example "Checking AWS
    // CLI…", so renaming a row changes those texts too.
    aws_row_ = new CheckRow(QStringLiteral("AWS CLI"), this);
    aws_row_->setObjectName("awsCheck");
    plugin_row_ = new CheckRow(QStringLiteral("Session Manager plugin"), this);
    plugin_row_->setObjectName("pluginCheck");
    profiles_row_ = new CheckRow(QStringLiteral("AWS profiles"), this);
    profiles_row_->setObjectName("profilesCheck");
    // rows() copies the three pointers when called, so all rows must exist by now. Its order is
    // also the order on screen.
    for (CheckRow* row : rows())
    {
        layout->addWidget(row);
    }
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    add_static_profile_button_ =
        button(this, "Add profile (static keys)",
               "Runs aws configure --profile <name> in a terminal — the app never sees the keys", "addStaticProfile");
    add_sso_profile_button_ =
        button(this, "Add profile (SSO)", "Runs aws configure sso --profile <name> in a terminal", "addSsoProfile");
    reveal_button_ =
        button(this, "Reveal config file",
               "Open the folder containing config.json, where binary paths can be overridden", "revealConfig");
    recheck_button_ = button(this, "Re-check", "", "recheck");
    recheck_button_->setDefault(true);
    recheck_button_->setAutoDefault(true);
    buttons->addWidget(add_static_profile_button_);
    buttons->addWidget(add_sso_profile_button_);
    buttons->addStretch(1);
    buttons->addWidget(reveal_button_);
    buttons->addWidget(recheck_button_);
    layout->addLayout(buttons);

    connect(recheck_button_, &QPushButton::clicked, this, &SetupView::recheck_requested);
    connect(reveal_button_, &QPushButton::clicked, this, &SetupView::reveal_config_requested);
    connect(add_static_profile_button_, &QPushButton::clicked, this, &SetupView::add_static_profile_requested);
    connect(add_sso_profile_button_, &QPushButton::clicked, this, &SetupView::add_sso_profile_requested);
}

const QString& SetupView::subheading() const
{
    return subheading_;
}

void SetupView::set_checking()
{
    for (CheckRow* row : rows())
    {
        row->set_state(CheckState::CHECKING, QStringLiteral("Checking %1…").arg(row->title()));
    }
    subheading_ = CHECKING_TEXT;
    subheading_label_->setText(subheading_);
    // Drops the outcome of an earlier check, so ok() cannot report an old success while a new
    // check is running.
    ok_ = false;
}

// A failing row carries as much help as the status offers: a headline alone, a headline with a
// command, or both with a note. The tool's own problem text takes precedence over the generic "was
// not found" sentence.
void SetupView::show_tool(CheckRow& row, const core::BinaryStatus& status)
{
    if (status.ok())
    {
        row.set_state(CheckState::PASS, tool_found_headline(row.title(), status));
        return;
    }
    const QString headline = status.problem ? qt_text(*status.problem) : qt_text(status.name) + " was not found.";
    const std::optional<core::InstallFix> fix = status.fix();
    if (!fix)
    {
        row.set_state(CheckState::FAIL, headline);
        return;
    }
    row.set_state(CheckState::FAIL, headline, qt_text(fix->command),
                  fix->note ? std::optional<QString>(qt_text(*fix->note)) : std::nullopt);
}

void SetupView::update_results(const core::PreflightResult& result, const std::vector<aws::Profile>& profiles,
                               const std::optional<QString>& profile_error)
{
    show_tool(*aws_row_, result.aws);
    show_tool(*plugin_row_, result.plugin);

    // An enumeration error is tested first, so its message is shown even when the list is empty as
    // well; otherwise the row would wrongly claim that nothing is configured.
    if (profile_error)
    {
        profiles_row_->set_state(CheckState::FAIL, *profile_error, QString(PROFILE_FIX_COMMAND));
    }
    else if (profiles.empty())
    {
        profiles_row_->set_state(CheckState::FAIL, QStringLiteral("No AWS profiles configured."),
                                 QString(PROFILE_FIX_COMMAND));
    }
    else
    {
        profiles_row_->set_state(CheckState::PASS, profiles_found_headline(profiles));
    }

    // Repeats the conditions of the profiles row above, so the two must change together. Two
    // working tools and two profiles still give false if profile_error is set.
    ok_ = result.ok() && !profiles.empty() && !profile_error;
    subheading_ = ok_ ? READY_TEXT : NEEDS_TEXT;
    subheading_label_->setText(subheading_);
}

} // namespace velmora::ui
