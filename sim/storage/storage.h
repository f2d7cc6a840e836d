// Object storage of the simulated service: ranged GET of objects and PUT of
// upload parts at presigned addresses, the storage error document, and the
// assembly of uploaded parts into an asset with a delayed checksum.
#pragma once

#include "app/service.h"
#include "server/router.h"

namespace sim::storage {

void Register(server::Router& router, Service& service);

// Ends the background work of the storage registered for this service
// (assembly and checksums of uploads). Call before the service's state goes
// away; uploads still pending are left unfinished. Safe to call twice.
void Shutdown(Service& service);

}  // namespace sim::storage
