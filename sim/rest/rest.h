// REST v2 of the simulated service: assets, children with page links,
// create, batch delete, upload status, projects, accounts, teams, review
// links, library search, folder trees and health.
#pragma once

#include "app/service.h"
#include "server/router.h"

namespace sim::rest {

void Register(server::Router& router, Service& service);

}  // namespace sim::rest
