// The port file: {"Port":"<port>"} with the port as a JSON string, written
// atomically; a failure becomes one error entry in the platform log.
#include <string>

#include "host_bridge/port_file.h"
#include "tools/common/atomic_file.h"
#include "tools/host-bridge/failure_log.h"
#include "tools/host-bridge/port_text.h"

namespace quenta::hostbridge {

int PortFile::writePortTo(const char* port, const FileURL& url) {
  try {
    if (port == nullptr) {
      LogFailure("The port file \"" + url.path() + "\" was not written: no port text was given");
      return 1;
    }
    const std::optional<std::string> content = PortFileContent(port);
    if (!content) {
      LogFailure("The port file \"" + url.path() + "\" was not written: the port text is not valid UTF-8");
      return 1;
    }
    if (const std::optional<std::string> error = tools::ReplaceFileAtomically(url.path(), *content)) {
      LogFailure(*error);
      return 1;
    }
    return 0;
  } catch (...) {
    LogFailure("The port file could not be written: out of memory");
    return 1;
  }
}

}  // namespace quenta::hostbridge
