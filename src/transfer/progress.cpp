// The progress records' JSON forms (keys in the wire order, empty optional
// values left out) and their compact texts, and PartProgress::Reset.
#include "transfer/progress.h"

#include <exception>
#include <string_view>

#include "core/json_util.h"
#include "logs/file_logger.h"

namespace quenta::transfer {

namespace {

// An error as its text; success as null.
nlohmann::ordered_json errorJSON(const core::Err& err) {
  if (!err) return nullptr;
  return err->Message();
}

// The compact text of a record. A writer failure goes to the log of jobID
// (the default log when that job has none) and gives the empty text.
template <class Record>
std::string loggedText(const Record& record, std::string_view jobID) {
  // Building the object and writing it both sit inside the try, so a std::exception from either
  // ends as a log line. Callers must expect an empty string, which is not valid JSON.
  try {
    return core::DumpJSON(record.MarshalJSON());
  } catch (const std::exception& e) {
    logs::WithID(jobID)->Println(e.what());
    return "";
  }
}

}  // namespace

// MarshalJSON writes the error whatever the state is, so the error is cleared together with the
// state; otherwise a pending part would still report the failure of its last attempt.
void PartProgress::Reset() {
  Bytes = 0;
  Error = nullptr;
  State = PendingState;
}

nlohmann::ordered_json PartProgress::MarshalJSON() const {
  // ordered_json keeps keys in the order of insertion, so the order of these assignments is the
  // order in the text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["partId"] = ID;
  j["fileId"] = FileID;
  j["jobId"] = JobID;
  j["bytes"] = Bytes;
  j["totalBytes"] = TotalBytes;
  j["totalFileBytes"] = TotalFileBytes;
  j["error"] = errorJSON(Error);
  // The qualifier is needed: inside this method the plain name finds the member MarshalJSON, which
  // hides the free function for states.
  j["state"] = transfer::MarshalJSON(State);
  return j;
}

nlohmann::ordered_json FileProgress::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["fileId"] = ID;
  j["jobId"] = JobID;
  j["bytes"] = Bytes;
  j["totalBytes"] = TotalBytes;
  j["error"] = errorJSON(Error);
  j["state"] = transfer::MarshalJSON(State);
  return j;
}

nlohmann::ordered_json ItemProgress::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["jobId"] = JobID;
  j["assetId"] = AssetID;
  j["bytes"] = Bytes;
  j["timestamp"] = core::FormatRFC3339Nano(Timestamp);
  j["transferType"] = TransferType;
  j["isFolder"] = IsFolder;
  j["path"] = Path;
  if (RetryCount != 0) j["retryCount"] = RetryCount;
  if (Size != 0) j["size"] = Size;
  j["state"] = transfer::MarshalJSON(State);
  if (!MimeType.empty()) j["mimeType"] = MimeType;
  if (!Extension.empty()) j["extension"] = Extension;
  j["transferRate"] = net::MarshalJSON(TransferRate.get());
  if (!Error.empty()) j["error"] = Error;
  return j;
}

std::string ItemProgress::String() const { return loggedText(*this, JobID); }

nlohmann::ordered_json Statistic::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pending"] = Pending;
  j["downloading"] = Downloading;
  j["uploading"] = Uploading;
  j["complete"] = Complete;
  j["folderCreated"] = FolderCreated;
  j["verified"] = Verified;
  // A count here, unlike the text or null that part and file records put under the same key.
  j["error"] = Error;
  j["canceled"] = Canceled;
  j["skipped"] = Skipped;
  j["total"] = Total;
  j["totalFolder"] = TotalFolder;
  return j;
}

// A Statistic carries no job ID, so it cannot name a job's log as loggedText needs; the error is
// dropped.
std::string Statistic::String() const {
  try {
    return core::DumpJSON(MarshalJSON());
  } catch (const std::exception&) {
    return "";
  }
}

nlohmann::ordered_json JobProgress::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["jobId"] = ID;
  j["jobName"] = Name;
  j["bytes"] = Bytes;
  j["totalBytes"] = TotalBytes;
  j["isCanceled"] = IsCanceled;
  j["isPaused"] = IsPaused;
  j["isComplete"] = IsComplete;
  j["stats"] = Statistic.MarshalJSON();
  j["timestamp"] = core::FormatRFC3339Nano(Timestamp);
  j["transferType"] = TransferType;
  j["transferRate"] = net::MarshalJSON(TransferRate.get());
  j["partsInTransfer"] = PartsInTransfer;
  if (IsPlanning) j["isPlanning"] = true;
  return j;
}

std::string JobProgress::String() const { return loggedText(*this, ID); }

}  // namespace quenta::transfer
