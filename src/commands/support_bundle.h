// "generate-support-bundle": the desktop app's request for a support bundle.
// Builds it (logs::Generate) and answers with its path on the reply event
// the request names; failures also go out as a notice.
#pragma once

#include <memory>

#include "ipc/bus.h"

namespace quenta::commands {

// The request {"responseEvent", "data": {"appVersion"}} is answered with
// {"bundlePath", "error"} (in this order; the path empty on failure). A
// payload that cannot be read gets the notice 510 and no answer; a failed
// bundle the notice 950 with the error's text.
ipc::Handler OnGenerateSupportBundle(std::shared_ptr<ipc::IPC> bus);

}  // namespace quenta::commands
