// The control interface under "/_sim/": scripts faults, reads counters and
// the request log, expires tokens and addresses, changes settings, and
// drives the realtime channel. Present only when the program is started
// with its control flag, and every call must carry the control key.
#pragma once

#include <string>

#include "app/service.h"
#include "control/controller.h"
#include "server/router.h"

namespace sim::control {

void Register(server::Router& router, Service& service, Controller& controller, std::string key);

}  // namespace sim::control
