#pragma once

#include "appearance.h"

#include <QMainWindow>

#include <optional>

class QComboBox;
class QScrollArea;
class QTreeWidget;

namespace velmora::gallery
{

// Browses every page and state on screen, in the system appearance or a forced one.
class Browser : public QMainWindow
{
    Q_OBJECT

public:
    // Starts in the given appearance; absent: the system's.
    explicit Browser(AppearanceSwitch& appearance, std::optional<ui::Appearance> start = std::nullopt,
                     QWidget* parent = nullptr);

private:
    void show_current();

    AppearanceSwitch& appearance_;
    QTreeWidget* tree_ = nullptr;
    QComboBox* appearance_box_ = nullptr;
    QScrollArea* area_ = nullptr;
};

} // namespace velmora::gallery
