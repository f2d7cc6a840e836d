// The storage routes, registered by Register (storage.h): object reads and
// upload part writes.
#pragma once

#include <memory>

#include "app/service.h"
#include "server/router.h"

namespace sim::storage {

class Uploads;

// GET and HEAD "/storage/objects/{key}" (routes "storage.get", "storage.head").
void RegisterObjectRoutes(server::Router& router, Service& service);
// PUT "/storage/uploads/{assetId}/{partIndex}" (route "storage.put").
void RegisterUploadRoutes(server::Router& router, Service& service, std::shared_ptr<Uploads> uploads);

// The answer to an address that fails its check; none when it is valid.
std::optional<server::Response> CheckAddress(const server::Request& request, const Service& service);

}  // namespace sim::storage
