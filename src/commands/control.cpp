// The control command handlers.
#include "commands/control.h"

#include <utility>

#include "commands/json_text.h"
#include "commands/preferences.h"
#include "core/format.h"
#include "net/credentials.h"

namespace quenta::commands {

namespace {

// Joins a prefix and the error's text with a space into one output line. It returns void, like the
// handlers, so a handler can report a failure and leave in a single return statement.
void plainLine(const LineFunc& line, std::string_view word, const core::Err& err) {
  line(std::string(word) + " " + core::ErrText(err));
}

}  // namespace

// Both texts are read into locals before the store is touched, so a wrong kind in either member
// leaves the current credentials as they are. For example, a good "token" beside a numeric
// "refreshToken" prints a line and stores neither.
ipc::Handler OnCredentials(LineFunc line) {
  return [line = std::move(line)](const std::string& data) {
    auto [value, err] = ParseJSON(data);
    std::string token, refreshToken;
    if (!err && !value.is_null() && !value.is_object()) err = CannotUnmarshal(value, "value of type Credentials");
    if (!err && value.is_object()) {
      err = ReadTextMember(value, "token", token);
      if (!err) err = ReadTextMember(value, "refreshToken", refreshToken);
    }
    if (err) return plainLine(line, "credentials", err);
    net::Credentials().SetCredentials(token, refreshToken);
  };
}

ipc::Handler OnPauseResumeJob(transfer::ManagerPtr manager, MessageQueuePtr queue, std::shared_ptr<ipc::IPC> bus) {
  return [manager = std::move(manager), queue = std::move(queue), bus = std::move(bus)](const std::string& data) {
    // Title and code are the same for both failure paths below, so the notice is built once and
    // only its Message is filled in later. It is moved into the queue at most once per call, since
    // the first path returns.
    ipc::Message notice = ipc::New(ipc::MessageTypeError, "Pause/Resume failed", "", ipc::CodePauseResumeFailed);
    std::string responseEvent, jobID, action;
    auto [value, err] = ParseJSON(data);
    if (!err && !value.is_null() && !value.is_object()) err = CannotUnmarshal(value, "value of type PauseResumeJobWithResponse");
    if (!err && value.is_object()) {
      err = ReadTextMember(value, "responseEvent", responseEvent);
      // An absent or null "data" is no parse error: jobID and action stay empty, and the request
      // then ends as an invalid action further down.
      const auto payload = value.find("data");
      if (!err && payload != value.end() && !payload->is_null()) {
        if (!payload->is_object()) {
          err = core::Errorf("json: cannot unmarshal %s into field \"data\" of type PauseResumeJob", KindOf(*payload));
        } else {
          err = ReadTextMember(*payload, "jobId", jobID);
          if (!err) err = ReadTextMember(*payload, "action", action);
        }
      }
    }
    // A payload that cannot be read is answered by the notice alone, because the response event
    // may itself be the member that failed to read.
    if (err) {
      notice.Message = core::ErrText(err);
      queue->Send(std::move(notice));
      return;
    }

    core::Err opErr;
    if (action == "pause") {
      opErr = manager->PauseJob(jobID);
    } else if (action == "resume") {
      opErr = manager->ResumeJob(jobID);
    } else {
      // An unknown or empty action counts as a failed operation, not as a bad payload, so the
      // requester still gets a reply on its event.
      opErr = core::NewErr("invalid pause/resume action handler");
    }
    bus->Send(responseEvent, nlohmann::ordered_json{{"error", core::ErrText(opErr)}});
    if (opErr) {
      notice.Message = core::ErrText(opErr);
      queue->Send(std::move(notice));
    }
  };
}

// The list is parsed as a whole before the first cancel, so ["a", 3] cancels nothing, not even
// "a". A failing cancel does not stop the ones after it.
ipc::Handler OnCancelJobs(std::function<core::Err(const std::string& jobID)> cancel, LineFunc line) {
  return [cancel = std::move(cancel), line = std::move(line)](const std::string& data) {
    auto [ids, err] = ParseTextList(data);
    if (err) return plainLine(line, "OnCancelJobs", err);
    for (const std::string& id : ids) cancel(id);  // errors are not reported
  };
}

// Both managers get the same record. SetBandwidth picks the upload or the download members by the
// manager's own Type, so one command updates both directions.
ipc::Handler OnThrottle(transfer::ManagerPtr download, transfer::ManagerPtr upload) {
  return [download = std::move(download), upload = std::move(upload)](const std::string& data) {
    auto [preferences, err] = ParsePreferences(std::string_view(data));
    if (err) return;  // ignored, as the desktop app expects
    SetBandwidth(*download, preferences);
    SetBandwidth(*upload, preferences);
  };
}

ipc::Handler OnJobReorder(transfer::ManagerPtr download, transfer::ManagerPtr upload, LineFunc line) {
  return [download = std::move(download), upload = std::move(upload), line = std::move(line)](const std::string& data) {
    std::string jobID, nextJobID, prevJobID, transferType;
    auto [value, err] = ParseJSON(data);
    if (!err && !value.is_null() && !value.is_object()) err = CannotUnmarshal(value, "value of type JobReorder");
    if (!err && value.is_object()) {
      for (auto [key, out] : {std::pair{"jobId", &jobID}, std::pair{"nextJobId", &nextJobID},
                              std::pair{"prevJobId", &prevJobID}, std::pair{"transferType", &transferType}}) {
        // Once a read has failed the remaining members are skipped, which keeps the first error as
        // the one reported.
        if (!err) err = ReadTextMember(value, key, *out);
      }
    }
    if (err) return plainLine(line, "OnJobReorder", err);
    if (jobID.empty()) return line("Missing jobID, can not reorder job priority");
    // Any transferType other than the upload one, including an absent one, selects the download
    // manager.
    const transfer::ManagerPtr& manager = transferType == transfer::kUpload ? upload : download;
    // The next job takes precedence when both neighbours are given: jobId "a", nextJobId "b" and
    // prevJobId "c" moves "a" before "b" and ignores "c". With neither given, nothing moves.
    if (!nextJobID.empty()) {
      manager->MoveJobBefore(jobID, nextJobID);
    } else if (!prevJobID.empty()) {
      manager->MoveJobAfter(jobID, prevJobID);
    }
  };
}

// The text is handed on without checking that it names a known rule. A JSON null reaches set as an
// empty text.
ipc::Handler OnConflictSettingChange(std::function<void(const transfer::ConflictResolutionType&)> set) {
  return [set = std::move(set)](const std::string& data) {
    auto [value, err] = ParseText(data);
    if (err) return;  // ignored, as the desktop app expects
    set(value);
  };
}

// Only the proxy members are applied, but the whole record is read first. A wrong kind in another
// known member, such as a text for "throttle-upload", therefore prints a line and leaves the proxy
// unchanged.
ipc::Handler OnProxyChange(LineFunc line) {
  return [line = std::move(line)](const std::string& data) {
    auto [preferences, err] = ParsePreferences(std::string_view(data));
    if (err) return plainLine(line, "OnProxyChange", err);
    SetProxyFromPreferences(preferences);
  };
}

}  // namespace quenta::commands
