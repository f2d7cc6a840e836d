// The desktop app's control commands: fresh tokens, pause and resume,
// cancel, bandwidth limits, job order, the conflict rule and the proxy
// choice. Each On... builds the handler the wakeup set-up registers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/error.h"
#include "ipc/bus.h"
#include "ipc/message.h"
#include "transfer/manager.h"

namespace quenta::commands {

// Notices that handlers report; one pump task sends them as "message".
using MessageQueue = core::Chan<ipc::Message>;
using MessageQueuePtr = std::shared_ptr<MessageQueue>;

// Writes one plain text line (the line feed added) to standard output,
// beside the bus's JSON lines.
using LineFunc = std::function<void(std::string_view line)>;

// "credentials": {"token", "refreshToken"} into the credentials store,
// which releases the requests waiting for fresh tokens.
ipc::Handler OnCredentials(LineFunc line);
// "pause-resume-*-job": {"responseEvent", "data": {"jobId", "action"}};
// replies {"error": text} on the response event, and a failure also as
// notice 920.
ipc::Handler OnPauseResumeJob(transfer::ManagerPtr manager, MessageQueuePtr queue, std::shared_ptr<ipc::IPC> bus);
// "cancel-*-jobs": a list of job ids, each cancelled in turn.
ipc::Handler OnCancelJobs(std::function<core::Err(const std::string& jobID)> cancel, LineFunc line);
// "set-transfer-bandwidth": the bandwidth members of the preferences.
ipc::Handler OnThrottle(transfer::ManagerPtr download, transfer::ManagerPtr upload);
// "job-reorder": {"jobId", "nextJobId", "prevJobId", "transferType"}.
ipc::Handler OnJobReorder(transfer::ManagerPtr download, transfer::ManagerPtr upload, LineFunc line);
// "update-conflict-setting": the new rule as a JSON text.
ipc::Handler OnConflictSettingChange(std::function<void(const transfer::ConflictResolutionType&)> set);
// "update-proxy-settings": the proxy members of the preferences.
ipc::Handler OnProxyChange(LineFunc line);

}  // namespace quenta::commands
