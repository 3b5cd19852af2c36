#pragma once

// The command's control-plane session over any CuspCommanding client: GetPolicy and
// GetCredentials through the control-plane library's operations, called directly (no shared
// client slot, no context added), with no collected data.

#include <memory>

#include "kestro/cli/control_plane_session.hpp"
#include "kestro/controlplane/cusp_commanding.hpp"

namespace kestro::cli {

std::unique_ptr<ControlPlaneSession> cusp_commander_session(
    std::unique_ptr<controlplane::CuspCommanding> client);

}  // namespace kestro::cli
