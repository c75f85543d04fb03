#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

class QListWidget;

namespace velmora::ui
{

// Which regions a profile's instances are listed in: a checklist of its partition's regions. None or one
// checked means the profile's own region alone.
class RegionsDialog : public QDialog
{
    Q_OBJECT

public:
    // `own`: the profile's region (checked when nothing else is); `chosen`: the regions listed today.
    RegionsDialog(const QString& profile, const std::string& own, const std::vector<std::string>& chosen,
                  QWidget* parent = nullptr);

    // The checked regions, the profile's own first, then in list order; empty with fewer than two.
    std::vector<std::string> regions() const;
    QListWidget* list() const { return list_; }

private:
    std::string own_;
    QListWidget* list_ = nullptr;
};

} // namespace velmora::ui
