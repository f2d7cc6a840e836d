// The server marker stored in and read from a context.
#include "net/server_context.h"

namespace quenta::net {

core::Context SetServerContext(const core::Context& ctx, std::string_view server) {
  return core::WithValue(ctx ? ctx : core::Background(), std::string(kServerContextKey),
                         ServerContext{std::string(server)});
}

bool IsGraphQlServer(const core::Context& ctx) {
  const ServerContext* s = core::ValueAs<ServerContext>(ctx, std::string(kServerContextKey));
  return s != nullptr && s->value == kGraphQlServer;
}

}  // namespace quenta::net
