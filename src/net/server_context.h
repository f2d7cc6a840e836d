// The server marker of a request scope: which form of the service (REST or
// GraphQL) the calls made under a context use.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"

namespace quenta::net {

// A text type of its own, so that a plain text stored under the same key is
// not taken for a marker.
struct ServerContext {
  std::string value;
  bool operator==(const ServerContext&) const = default;
};

inline constexpr std::string_view kServerContextKey = "server-context";
inline constexpr std::string_view kGraphQlServer = "/graphql";

// A child of ctx (Background when null) that carries server as its
// ServerContext under "server-context".
core::Context SetServerContext(const core::Context& ctx, std::string_view server);

// True exactly when ctx carries the ServerContext "/graphql".
bool IsGraphQlServer(const core::Context& ctx);

}  // namespace quenta::net
