#pragma once

// The owners an application controller is built from, found as its children: what tests drive besides the
// views, the same objects the controller wires.

#include "app/current_profile.h"
#include "app/environment_check.h"
#include "app/instance_commands.h"
#include "app/inventory_flow.h"
#include "app/orphan_guard.h"
#include "app/restart_policy.h"
#include "app/settings_commands.h"
#include "app/tunnel_definitions.h"
#include "app/tunnel_starter.h"
#include "app/view_state_keeper.h"

#include <QObject>
#include <QString>

#include <stdexcept>

namespace velmora::test
{

template <typename Part> Part& part_of(const QObject& controller)
{
    Part* found = controller.findChild<Part*>(QString(), Qt::FindDirectChildrenOnly);
    if (found == nullptr)
    {
        throw std::logic_error(std::string("the controller has no ") + Part::staticMetaObject.className());
    }
    return *found;
}

} // namespace velmora::test
