// The upload planner: settings, the job log and the job, the paths of a
// request into items and failed stand-ins, confinement, and the hand-over of
// the items to the job.
#include "upload/planner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "api/permissions.h"
#include "core/format.h"
#include "core/io.h"
#include "fileutil/path_validation.h"
#include "fileutil/root.h"
#include "logs/file_logger.h"
#include "logs/log_header.h"
#include "net/server_context.h"
#include "upload/file.h"
#include "upload/folder_walk.h"
#include "upload/path_text.h"

namespace quenta::upload {

namespace {

// cleanPath makes the path absolute first, so a bare "clip.mov" yields the working folder and
// "/clip.mov" yields "/". The "." is left for a name that could not be made absolute.
std::string parentFolder(const std::string& path) {
  const std::string clean = cleanPath(path);
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// Where a file given by itself is read: the folder that holds it and its
// name there, with the links of its path resolved now, as the allowed roots
// judge it.
core::Result<std::pair<fileutil::RootPtr, std::string>> sourceOf(const std::string& path) {
  // realpath allocates its result with malloc, so the pointer must be released with free, not
  // delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return core::SysError("realpath", path, errno);
  const std::string resolved(real.get());
  // Folder and name both come from the resolved path, so they can differ from the path the item
  // shows: a link "/a/x" to "/b/clip.mov" gives the folder "/b" and the name "clip.mov".
  auto [folder, err] = fileutil::Root::Remember(parentFolder(resolved));
  if (err) return err;
  return std::make_pair(folder, baseName(resolved));
}

// The items of one path, or the failed stand-in the job gets instead.
void planPath(const std::string& path, const Settings& s, const JobPtr& job, Items& items) {
  // stat follows links, so a link to a folder is walked as a folder and a link to a file has its
  // target's size.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno before the comparison below.
    const int code = errno;
    const core::Err cause = core::SysError("stat", path, code);
    if (code == ENOENT) {
      job->AddSkippedItem(path, std::nullopt,
                          core::Errorf("Skipping upload because the path does not exist: \"%s\"\n%v", path, cause));
    } else {
      job->AddSkippedItem(path, std::nullopt,
                          core::Errorf("Skipping upload. Failed to read the path: \"%s\"\n%v", path, cause));
    }
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    auto handler = [&job](const std::string& p, std::optional<int64_t> size, core::Err err) {
      job->AddSkippedItem(p, size, std::move(err));
    };
    auto [walked, err] = getFolderContents(path, s.FolderAssetID, job->ID, s.IncludeHiddenFiles, handler);
    if (err) {
      job->AddSkippedItem(path, std::nullopt,
                          core::Errorf("Skipping upload. Failed to read the path: \"%s\"\n%v", path, err));
      return;
    }
    items.insert(items.end(), walked.begin(), walked.end());
    return;
  }
  const auto size = static_cast<int64_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) {
    job->AddSkippedItem(path, size, core::Errorf("Skipping upload. Not a regular file: \"%s\"", path));
    return;
  }
  auto [source, sourceErr] = sourceOf(path);
  if (sourceErr) {
    job->AddSkippedItem(path, size,
                        core::Errorf("Skipping upload. Failed to read the path: \"%s\"\n%v", path, sourceErr));
    return;
  }
  FilePtr file = NewFile(cleanPath(path), job->ID, size);
  file->SetParentAssetID(s.FolderAssetID);
  // The identity comes from the stat above, the same one that gave the size, so both describe one
  // file even if the path is replaced in between.
  file->SetSource(source.first, source.second, fileutil::IdentityOf(st));
  items.push_back(file);
}

}  // namespace

// ---- settings, log and job ----

core::Err Settings::validate() const {
  // Paths runs these checks first, which is why createJob and uploadItems use Client and Manager
  // without testing them for null.
  if (JobID.empty()) return core::NewErr("`JobID` is missing");
  if (FolderAssetID.empty()) return core::NewErr("Please set the `FolderID` of the target asset");
  if (!Client) return core::NewErr("Please set a http `Client`");
  if (!Manager || Manager->Type != transfer::kUpload) {
    return core::NewErr("An upload manager is required to be set and to be configured for uploads");
  }
  return nullptr;
}

// A folder named in the settings wins over logFolder, which Paths derives from the first path. The
// header is written on every call.
core::Result<std::string> setupLogFilePath(const std::string& logFolder, const Settings& settings) {
  const std::string folder = settings.LogFolderPath.empty() ? logFolder : settings.LogFolderPath;
  auto [log, err] = logs::createLoggerIfDoesntExist(settings.JobID, folder, settings.LogFileName);
  if (err) return err;
  log->Printf("%s\n\n", logs::GetLogHeader() + core::Sprintf("\nAccount version: %d", settings.AccountVersion));
  return logs::GetLogFilePath(log);
}

// The headers and the server choice must be in the context before CreateJob, which builds the job
// from it; uploadItems later reads the server back from the job's context. The result is null when
// the manager returns a job of another type, and Paths turns that into an error.
JobPtr createJob(const core::Context& ctx, const Settings& settings) {
  core::Context c = core::WithValue(ctx ? ctx : core::Background(), std::string(apiclient::kHeadersKey),
                                    settings.Client->Headers());
  if (settings.AccountVersion == 4) c = net::SetServerContext(c, net::kGraphQlServer);
  auto job = std::dynamic_pointer_cast<Job>(settings.Manager->CreateJob(c, settings.JobID, NewJob, settings.Client));
  if (job) job->SetName(settings.JobName);
  return job;
}

// ---- items ----

FileCount getFileCountAndTotalBytes(const Items& items) {
  FileCount out;
  for (const UploadItemPtr& item : items) {
    if (!item || item->IsFolder()) continue;
    ++out.count;
    out.totalBytes += item->AsJobItem()->Size();
  }
  return out;
}

// The batch gets a name only when the request has a single top-level item. One folder holding
// three files gives one top-level folder, no top-level file, three files in total and the folder's
// name; two separate files leave the name unset. Nested folders are not counted.
transfer::TransferBatchMetadata generateTransferBatchMetadata(const Items& items) {
  transfer::TransferBatchMetadata meta;
  std::string fileName;
  std::string folderName;
  for (const UploadItemPtr& item : items) {
    if (!item) continue;
    const bool topLevel = item->ParentID().empty();
    if (item->IsFolder()) {
      if (!topLevel) continue;
      ++meta.TopLevelFolderCount;
      folderName = item->Name();
      continue;
    }
    ++meta.TotalFilesCount;
    if (topLevel) {
      ++meta.TopLevelFileCount;
      fileName = item->Name();
    }
  }
  if (meta.TopLevelFileCount == 1 && meta.TopLevelFolderCount == 0) meta.Name = fileName;
  if (meta.TopLevelFolderCount == 1 && meta.TopLevelFileCount == 0) meta.Name = folderName;
  return meta;
}

core::Err uploadItems(const Items& items, const JobPtr& job, const Settings& settings) {
  if (job->IsCanceled()) return core::NewErr("Job was canceled");
  if (items.empty()) return core::NewErr("Nothing to upload");
  const FileCount files = getFileCountAndTotalBytes(items);
  // The check looks up the folder's project on REST accounts, and the
  // realtime channel is the project's: asked once (each request waits its
  // turn in the API's pacing).
  api::Project project;
  if (core::Err err = api::CanUpload(job->Context, settings.FolderAssetID, files.count, files.totalBytes,
                                     settings.Client, &project)) {
    return core::Errorf("%s\nTotal files: %d | total bytes: %d", core::ErrText(err), files.count, files.totalBytes);
  }
  const transfer::TransferBatchMetadata meta = generateTransferBatchMetadata(items);
  if (!project.ID.empty()) {
    job->ConnectToSocketChannels(project, settings.Manager);
  } else {
    job->ConnectToSocketChannels(settings.FolderAssetID, settings.Manager);
  }
  if (net::IsGraphQlServer(job->Context)) {
    job->CreateTransferBatch(settings.AccountVersion, settings.AccountID, meta);
    job->UpdateTransferBatchStatus("PROCESSING");
  }
  job->AddItems(items);
  job->EndFileFetching();
  // The manager finds the work at once instead of at its next tick.
  settings.Manager->kick();
  return nullptr;
}

// ---- the entry ----

core::Result<std::string> Paths(const core::Context& ctx, const std::vector<std::string>& paths,
                                const Settings& settings) {
  if (core::Err err = settings.validate()) return err;
  // The log lives beside the first path: without one there is nowhere to
  // put it, and nothing to upload.
  if (paths.empty()) return core::NewErr("No paths to upload");
  if (core::Err err = fileutil::ValidatePaths(paths)) return err;
  // Errors up to here come back without a log path; later ones carry it, so the caller can point
  // to the log.
  auto [logFilePath, logErr] = setupLogFilePath(parentFolder(paths.front()), settings);
  if (logErr) return logErr;

  JobPtr job = createJob(ctx, settings);
  if (!job) return {logFilePath, core::Errorf("job %s exists and is not an upload job", settings.JobID)};
  // A request that fails from here on ends its job: it would never complete.
  auto fail = [&](core::Err err) -> core::Result<std::string> {
    // A job canceled meanwhile has already ended, so it is neither logged to nor aborted again;
    // the caller still gets the error.
    if (!job->IsCanceled()) {
      job->Log->Output(core::ErrText(err));
      job->Abort();
    }
    return {logFilePath, std::move(err)};
  };

  Items items;
  for (const std::string& path : paths) {
    // Checked between paths, as walking a large folder can take long enough for a cancel to
    // arrive.
    if (job->IsCanceled()) return fail(core::NewErr("Job was canceled"));
    planPath(path, settings, job, items);
  }

  // Only files are checked against the allowed roots, including those found by walking folders.
  // One error ends the whole request, before any item is queued.
  std::vector<std::string> filePaths;
  for (const UploadItemPtr& item : items) {
    if (item && !item->IsFolder()) filePaths.push_back(item->AsJobItem()->Path());
  }
  if (!filePaths.empty()) {
    if (core::Err err = fileutil::ValidateAgainstAllowedRoots(filePaths, settings.AllowedRoots)) return fail(err);
  }
  if (core::Err err = uploadItems(items, job, settings)) return fail(err);
  return logFilePath;
}

}  // namespace quenta::upload
