// Random identifiers of sessions and connections sent to the service.
#pragma once

#include <string>

namespace quenta::net {

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

}  // namespace quenta::net
