#pragma once

#include "aws/model/profile.h"
#include "core/preflight.h"
#include "ui/widgets/check_row.h"

#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;

namespace velmora::ui
{

inline constexpr auto PROFILE_FIX_COMMAND = "aws configure --profile <name>";

// The headline of a passing profiles row: "{count} profile{s} found ({first four names}{ and N more})".
QString profiles_found_headline(const std::vector<aws::Profile>& profiles);

// The headline of a passing tool row: "{title}{ v<version>} found ({path})".
QString tool_found_headline(const QString& title, const core::BinaryStatus& status);

// The checklist shown while the environment is checked and whenever a tool or a profile is missing. It only
// shows results and emits requests; the controller runs the check and decides which page is shown.
class SetupView : public QWidget
{
    Q_OBJECT

public:
    explicit SetupView(QWidget* parent = nullptr);

    // Every row back to "…" with "Checking {title}…"; not ok until the next result.
    void set_checking();
    // `profile_error` is the full message of a profile enumeration failure.
    void update_results(const core::PreflightResult& result, const std::vector<aws::Profile>& profiles,
                        const std::optional<QString>& profile_error = std::nullopt);

    bool ok() const { return ok_; }
    // AWS CLI, Session Manager plugin, AWS profiles.
    std::array<CheckRow*, 3> rows() const { return {aws_row_, plugin_row_, profiles_row_}; }
    const QString& subheading() const;
    QPushButton* recheck_button() const { return recheck_button_; }
    QPushButton* reveal_button() const { return reveal_button_; }
    QPushButton* add_static_profile_button() const { return add_static_profile_button_; }
    QPushButton* add_sso_profile_button() const { return add_sso_profile_button_; }

Q_SIGNALS:
    void recheck_requested();
    void reveal_config_requested();
    void add_static_profile_requested();
    void add_sso_profile_requested();

private:
    void build_ui();
    static void show_tool(CheckRow& row, const core::BinaryStatus& status);

    QLabel* subheading_label_ = nullptr;
    CheckRow* aws_row_ = nullptr;
    CheckRow* plugin_row_ = nullptr;
    CheckRow* profiles_row_ = nullptr;
    QPushButton* add_static_profile_button_ = nullptr;
    QPushButton* add_sso_profile_button_ = nullptr;
    QPushButton* reveal_button_ = nullptr;
    QPushButton* recheck_button_ = nullptr;
    QString subheading_;
    bool ok_ = false;
};

} // namespace velmora::ui
