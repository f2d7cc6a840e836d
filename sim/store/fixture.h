// Loads the service's state from a JSON fixture (format in docs/sim.md),
// and the built-in demo project.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace sim::store {

// Fills the store from a fixture document. Returns an error text (empty on
// success) that names the offending member.
std::string LoadFixture(Store& store, const nlohmann::json& fixture);
// The built-in demo: realistic media names and sizes.
nlohmann::json DemoFixture();

}  // namespace sim::store
