/*
 * Shows the regions of a profile's partition as a checklist and reads the choice back from the
 * boxes. The constructor fills the list and sets the first checks; regions() then works from the
 * rows alone, so a chosen region that has no row is not returned. The dialog stores nothing
 * itself: the caller asks for regions() once it is accepted.
 */
#include "ui/regions_dialog.h"

#include "aws/model/regions.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::ui
{

RegionsDialog::RegionsDialog(const QString& profile, const std::string& own, const std::vector<std::string>& chosen,
                             QWidget* parent)
    : QDialog(parent), own_(own)
{
    setWindowTitle(QStringLiteral("Regions of %1").arg(profile));
    setObjectName(QStringLiteral("regionsDialog"));
    setModal(true);
    auto* hint = new QLabel(QStringLiteral("Instances are listed in every region checked, side by side."));
    hint->setWordWrap(true);
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("regionsList"));
    for (const std::string_view region : aws::partition_regions(own))
    {
        auto* item = new QListWidgetItem(QString::fromUtf8(region.data(), static_cast<qsizetype>(region.size())));
        // Without the selectable flag a row can only be checked, not highlighted.
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        // An empty choice stands for the own region alone; otherwise `chosen` decides, even when
        // it leaves the own region out.
        const bool listed =
            chosen.empty() ? region == own : std::find(chosen.begin(), chosen.end(), region) != chosen.end();
        item->setCheckState(listed ? Qt::Checked : Qt::Unchecked);
        list_->addItem(item);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(list_, 1);
    layout->addWidget(buttons);
}

std::vector<std::string> RegionsDialog::regions() const
{
    std::vector<std::string> checked;
    for (int row = 0; row < list_->count(); ++row)
    {
        if (list_->item(row)->checkState() == Qt::Checked)
        {
            checked.push_back(list_->item(row)->text().toStdString());
        }
    }
    if (checked.size() < 2)
    {
        return {};
    }
    // The profile's own region stays the first: its identity call and its tunnels' default go there.
    if (const auto own = std::find(checked.begin(), checked.end(), own_); own != checked.end())
    {
        // Moves the own region to the front and keeps the others in order: {a, b, own, c} becomes
        // {own, a, b, c}.
        std::rotate(checked.begin(), own, own + 1);
    }
    return checked;
}

} // namespace velmora::ui
