// quenta_transfer_bench: one file downloaded or uploaded through the real
// transfer manager and part transfers, as the worker drives them, so that
// bench/transfer-vs-peers.sh can time it beside other HTTP tools. Hashing
// and the service's bookkeeping are left out: only the bytes move.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/url.h"
#include "proxy/manager.h"
#include "transfer/file.h"
#include "transfer/file_part.h"
#include "transfer/job.h"
#include "transfer/manager.h"
#include "transfer/part_transfer.h"

namespace {

using namespace quenta;

// Moves one file through the transfer manager and prints its size, part count, time and rate. main
// parses the command line into Options, download and upload turn their arguments into a Plan, and
// run builds a job, a file and its parts from that Plan, starts the manager and waits for the
// job's context to end. Progress comes back into BenchJob, which marks the file complete once its
// parts have ended. run adds the parts and ends the file fetching before it starts the manager.
constexpr const char* kJobID = "bench-job";
constexpr const char* kFileID = "bench-file";

// Finishes the file as the download and upload jobs do: parts report into
// the file, and a file whose parts all ended without failure succeeds.
// Counts failed part attempts (which the engine retries) for the summary.
class BenchJob : public transfer::Job {
 public:
  BenchJob(const core::Context& parent, std::string id, transfer::TransferType type)
      : Job(parent, std::move(id), std::move(type), nullptr) {}

  void UpdateProgress(const transfer::PartProgress& p) override {
    // The cast gives null for a null item as well as for one of another type, so one check covers
    // both and the report is dropped.
    auto file = std::dynamic_pointer_cast<transfer::File>(ItemByID(p.FileID));
    if (!file) return;
    if (p.State == transfer::CompleteState || p.State == transfer::CanceledState) {
      // Only a true result lets the report reach the file's count of completed parts; on false
      // nothing more happens, not even the progress dispatch.
      if (!SetFilePartComplete(p.ID)) return;
      file->SetPartProgress(p);
      file->SetPartCompleted();
      // Asked after SetPartCompleted, so that the part just reported is included. Canceled parts
      // count as ended too, and IsFailed keeps a failed file from being marked complete.
      if (file->IsPartsComplete() && !file->IsFailed()) {
        file->SetState(transfer::CompleteState);
        SetSucceededFile(file, "");
      }
    } else {
      file->SetPartProgress(p);
    }
    DispatchJobProgressDebounced();
  }

  void OnSocketMessage(const realtime::Message&) override {}  // one file, no channel

  // Counts the attempt first, fatal or not, and leaves the handling of the failure to the base
  // class.
  void SetFailedFilePart(const std::string& partID, core::Err err, bool fatal) override {
    failedAttempts_.fetch_add(1);
    Job::SetFailedFilePart(partID, std::move(err), fatal);
  }

  int64_t FailedAttempts() const { return failedAttempts_.load(); }

 private:
  // Atomic, so that reports from parts in flight at the same time need no lock.
  std::atomic<int64_t> failedAttempts_{0};
};

struct Options {
  // 20 MiB: a file of 50 MiB becomes parts of 20, 20 and 10 MiB.
  int64_t partSize = 20 * 1024 * 1024;
  int64_t concurrency = 4;
  // Counted from the start of the transfer, so a HEAD request beforehand does not use it up.
  int64_t timeoutSeconds = 900;
  // 0: the part transfers of the worker (the process's storage clients);
  // otherwise a client of this receive buffer size, to weigh that setting.
  long receiveBuffer = 0;
};

// The part addresses of one file: one address for every part (downloads
// read every range from the same address).
struct Plan {
  // The destination of a download, the source of an upload.
  std::string path;
  int64_t size = 0;
  std::vector<std::string> urls;  // one per part, or a single one for all
};

// The object's size from a HEAD request with the download client.
core::Result<int64_t> remoteSize(const std::string& url) {
  auto [parsed, parseErr] = net::ParseURL(url);
  if (parseErr) return core::Result<int64_t>(parseErr);
  net::Request req;
  req.method = "HEAD";
  req.url = parsed;
  req.ctx = core::Background();
  auto [resp, err] = transfer::DownloadClient()->Do(req);
  if (err) return core::Result<int64_t>(err);
  if (resp.status != 200) return core::Result<int64_t>(core::Errorf("HEAD %s: status %d", url, resp.status));
  const std::string length = resp.header.Get("Content-Length");
  char* end = nullptr;
  const long long n = std::strtoll(length.c_str(), &end, 10);
  // strtoll alone would read 0 from an empty header and 12 from "12abc"; these checks turn both,
  // and a negative number, into an error.
  if (length.empty() || *end != '\0' || n < 0) {
    return core::Result<int64_t>(core::Errorf("HEAD %s: no usable Content-Length", url));
  }
  return static_cast<int64_t>(n);
}

// Waits (bounded) until every task of the pool has returned, so that no
// part transfer is still unwinding while static objects are destroyed.
void waitForIdleTasks() {
  // Polls every millisecond and gives up silently after five seconds, so a stuck task can delay
  // the exit but not block it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const core::TaskPoolStats stats = core::GetTaskPoolStats();
    if (stats.alive == stats.idle) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Moves the file through a manager of the given direction; 0 when it
// succeeded, 1 when it failed, 2 when the time ran out.
int run(const transfer::TransferType& type, const Plan& plan, const Options& opt) {
  transfer::ManagerOptions managerOptions;
  // With 0 the manager options keep their defaults. A positive size puts in a part transfer for
  // the chosen direction, built on a client made here.
  if (opt.receiveBuffer > 0) {
    auto client = net::CreateHTTPClient(proxy::FindProxyForURL, net::HTTPClientOptions{opt.receiveBuffer});
    managerOptions.transferFilePart = type == transfer::kDownload ? transfer::DownloadFilePartWith(client)
                                                                   : transfer::UploadFilePartWith(client);
  }
  auto manager = transfer::NewManager(opt.concurrency, type, managerOptions);
  std::shared_ptr<BenchJob> job;
  // The factory hands the job out through the captured variable, so the code below counts on it
  // having run before CreateJob returns; a job that is still null ends the run.
  manager->CreateJob(
      core::Background(), kJobID,
      [&](const core::Context& parent, const std::string& id, transfer::KorvidClientPtr) {
        job = std::make_shared<BenchJob>(parent, id, type);
        return job;
      },
      nullptr);
  if (!job) {
    std::fprintf(stderr, "the manager made no job\n");
    return 1;
  }

  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name: "out/a.bin" and "a.bin" both give "a.bin".
  const std::string name = plan.path.substr(plan.path.find_last_of('/') + 1);
  auto file = transfer::NewFile(kFileID, kJobID, name, plan.path, plan.size, type);
  job->AddItem(file);
  std::vector<transfer::FilePartPtr> parts;
  int64_t index = 0;
  // The test for index 0 gives an empty file its one part of length 0. A size of 50 with parts of
  // 20 yields offset and length {0, 20}, {20, 20} and {40, 10}.
  for (int64_t offset = 0; offset < plan.size || index == 0; offset += opt.partSize, ++index) {
    const int64_t length = std::min(opt.partSize, plan.size - offset);
    // A single address serves every part. Otherwise the index picks one, which needs at least as
    // many addresses as parts; upload checks that before it calls run.
    const std::string& url = plan.urls.size() == 1 ? plan.urls[0] : plan.urls[static_cast<std::size_t>(index)];
    auto part = transfer::NewFilePart(*file, url, {offset, length}, index);
    part->MimeType = "application/octet-stream";
    // Each part starts with a pending record in the file, carrying the size of the whole file
    // besides the part's own data.
    transfer::PartProgress record = transfer::NewPartProgress(*part, transfer::PendingState);
    record.TotalFileBytes = plan.size;
    file->SetPartProgress(record);
    parts.push_back(std::move(part));
    if (plan.size == 0) break;
  }
  job->AddFileParts(parts);
  job->EndFileFetching();

  // The clock starts once all parts are built and stops right after the wait, so neither
  // preparation nor shutdown is in the printed time.
  const auto start = std::chrono::steady_clock::now();
  manager->transferNext();
  const bool ended = job->Context->WaitFor(std::chrono::seconds(opt.timeoutSeconds));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // On a timeout the job is canceled before the shutdown. The wait for idle tasks comes last,
  // while the job and the file are still in scope.
  if (!ended) manager->CancelJob(kJobID);
  manager->Shutdown();
  waitForIdleTasks();

  // An ended context is not enough for success: the file itself must be complete and not failed.
  const bool ok = ended && file->GetState() == transfer::CompleteState && !file->IsFailed();
  // A GB here is 10^9 bytes: 1073741824 bytes in 0.5 s print as 2.147 GB/s. A time of zero prints
  // a rate of 0 instead of dividing by it.
  std::printf("%s %s: %lld bytes in %d parts, %.3f s, %.3f GB/s, %lld failed part attempts%s\n", type.c_str(),
              ok ? "succeeded" : "FAILED", static_cast<long long>(plan.size), static_cast<int>(parts.size()), seconds,
              seconds > 0 ? static_cast<double>(plan.size) / seconds / 1e9 : 0.0,
              static_cast<long long>(job->FailedAttempts()), ended ? "" : " (timed out)");
  if (!ok && file->Error()) std::fprintf(stderr, "%s\n", core::ErrText(file->Error()).c_str());
  std::fflush(stdout);
  if (!ended) return 2;
  return ok ? 0 : 1;
}

// Rounds up: 50 bytes in parts of 20 give (50 + 19) / 20 = 3. An empty file counts as one part, in
// step with the loop in run. partSize must be at least 1.
int64_t partCount(int64_t size, int64_t partSize) { return size == 0 ? 1 : (size + partSize - 1) / partSize; }

int download(const std::string& url, const std::string& out, int64_t size, const Options& opt) {
  struct stat st {};
  // Whatever stat finds at the destination, a directory too, ends the download before a request is
  // sent.
  if (::stat(out.c_str(), &st) == 0) {
    std::fprintf(stderr, "%s exists; remove it first\n", out.c_str());
    return 1;
  }
  // Negative means that no size was given; 0 is a real size and skips the HEAD request.
  if (size < 0) {
    auto [n, err] = remoteSize(url);
    if (err) {
      std::fprintf(stderr, "%s\n", core::ErrText(err).c_str());
      return 1;
    }
    size = n;
  }
  return run(std::string(transfer::kDownload), Plan{out, size, {url}}, opt);
}

int upload(const std::string& path, const std::string& urlsFile, const Options& opt) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "%s is not a readable file\n", path.c_str());
    return 1;
  }
  std::ifstream in(urlsFile);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", urlsFile.c_str());
    return 1;
  }
  Plan plan{path, static_cast<int64_t>(st.st_size), {}};
  for (std::string line; std::getline(in, line);) {
    // Lists with CRLF line ends work too, and blank lines are skipped without using up a part
    // index.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) plan.urls.push_back(line);
  }
  // The count must match exactly, as each part is sent to its own address: 50 MiB at the default
  // part size needs 3.
  const int64_t want = partCount(plan.size, opt.partSize);
  if (static_cast<int64_t>(plan.urls.size()) != want) {
    std::fprintf(stderr, "%s lists %zu addresses; %lld bytes in parts of %lld need %lld\n", urlsFile.c_str(),
                 plan.urls.size(), static_cast<long long>(plan.size), static_cast<long long>(opt.partSize),
                 static_cast<long long>(want));
    return 1;
  }
  return run(std::string(transfer::kUpload), plan, opt);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Moves one file through the transfer manager (download or upload) and prints the time taken"};
  // Exactly one subcommand must be given, so after parsing, anything but download can only be
  // upload.
  cli.require_subcommand(1);
  Options opt;
  // Both subcommands bind these options to the same opt, which works because only one of them is
  // parsed in a run.
  auto addCommon = [&](CLI::App* cmd) {
    // The lower bound of 1 keeps partCount from dividing by zero and the offset in run moving
    // forward.
    cmd->add_option("--part-size", opt.partSize, "Bytes per part (the last part may be shorter)")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
    cmd->add_option("--concurrency", opt.concurrency, "Parts in flight")->check(CLI::Range(1, 64));
    cmd->add_option("--timeout", opt.timeoutSeconds, "Seconds before the job is canceled")
        ->check(CLI::Range(1, 86400));
    // The range leaves out 0, so a receiveBuffer of 0 can only mean that the option was not given.
    cmd->add_option("--receive-buffer", opt.receiveBuffer,
                    "Bytes per receive of an own HTTP client (default: the worker's storage clients)")
        ->check(CLI::Range(1024L, 16L * 1024 * 1024));
  };

  std::string url, out, file, urlsFile;
  int64_t size = -1;
  CLI::App* down = cli.add_subcommand("download", "Ranged GETs of URL into OUT (which must not exist)");
  down->add_option("URL", url, "Address of the object")->required();
  down->add_option("OUT", out, "Destination file")->required();
  down->add_option("--size", size, "Object size in bytes (default: from a HEAD request)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 50));
  addCommon(down);

  CLI::App* up = cli.add_subcommand("upload", "PUTs of FILE's parts, one to each listed address");
  up->add_option("FILE", file, "File to send")->required();
  up->add_option("--urls-file", urlsFile, "Part addresses, one a line, in part order")->required();
  addCommon(up);

  // On bad usage or a request for help this macro returns from main with the library's exit code.
  CLI11_PARSE(cli, argc, argv);
  if (down->parsed()) return download(url, out, size, opt);
  return upload(file, urlsFile, opt);
}
