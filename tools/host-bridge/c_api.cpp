// libHostBridge's C entry points: they turn C texts into the C++ operations'
// arguments and keep every exception on this side of the boundary.
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_bridge.h"
#include "host_bridge/port_file.h"
#include "tools/host-bridge/failure_log.h"
#include "tools/host-bridge/group_containers.h"

using quenta::hostbridge::FileURL;

extern "C" int HostBridgeWritePort(const char* port, const char* fileURL) {
  try {
    const std::optional<FileURL> url = fileURL ? FileURL::FromString(fileURL) : std::nullopt;
    if (!url) {
      quenta::hostbridge::LogFailure(fileURL ? "\"" + std::string(fileURL) + "\" is not a file URL"
                                             : std::string("no file URL was given"));
      return 1;
    }
    return quenta::hostbridge::PortFile::writePortTo(port, *url);
  } catch (...) {
    quenta::hostbridge::LogFailure("The port file could not be written: out of memory");
    return 1;
  }
}

extern "C" char* CopyAppGroupContainerPath(const char* groupID) {
  if (groupID == nullptr) return nullptr;
  try {
    const std::optional<std::string> path = quenta::hostbridge::GroupContainerPath(groupID);
    return path ? ::strdup(path->c_str()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}
