// The text of a port file: the port checked for UTF-8 and escaped as a JSON
// string, both by the JSON library.
#include "tools/host-bridge/port_text.h"

#include <nlohmann/json.hpp>

namespace quenta::hostbridge {

std::optional<std::string> PortFileContent(std::string_view port) {
  try {
    return nlohmann::ordered_json{{"Port", std::string(port)}}.dump();
  } catch (const nlohmann::json::type_error&) {  // not valid UTF-8
    return std::nullopt;
  }
}

}  // namespace quenta::hostbridge
