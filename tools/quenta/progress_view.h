// The driver's progress view: folds the worker's "job-progress" and
// "track-file-progress" events into per-job and per-file state and shows it as
// a terminal frame, as plain lines for a log or pipe, or as end-of-run totals.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenta::driver {

// Byte counts in base-1000 units with one decimal, rounded down so nothing
// reads done before it is: "0 B", "999 B", "1.0 KB", "12.3 MB", "1.2 GB"
// (then TB, PB, EB). Negative counts read "0 B".
std::string HumanBytes(int64_t bytes);
// "45s", "3m05s", "1h02m" (from an hour on the seconds are dropped; hours are
// not capped). Negative durations read "0s".
std::string HumanDuration(int64_t seconds);

// Not thread-safe: one thread feeds and renders. The view keeps no clock of
// its own; rates and remaining times come from the worker's records.
class ProgressView {
 public:
  struct Summary {
    int64_t jobs = 0;       // jobs seen
    int64_t succeeded = 0;  // files complete or verified
    int64_t failed = 0;
    int64_t skipped = 0;
    int64_t canceled = 0;
    bool anyFailed = false;  // some job has a failed file
  };

  // Feeds one event (the "type" and "data" of a worker line). Returns false,
  // changing nothing, when it is not one the view shows: another type, data
  // that is not an object, no "jobId", a member of the wrong type, a folder.
  // Missing and null members read as 0, false or empty. When lines is given,
  // the plain lines this event calls for are appended to it (none for an
  // event that brings nothing new).
  bool Add(std::string_view type, const nlohmann::json& data, std::vector<std::string>* lines = nullptr);

  // The terminal frame: a block per job in the order first seen, then the
  // files in flight, at most maxFiles of them, then the files that failed or
  // were skipped with their reasons, the last maxFiles of them; every line at
  // most width code points (width < 1: no limit) and ended by '\n'. Empty
  // before any event.
  std::string Frame(int width, int maxFiles = 5) const;

  // Totals over the latest record of every job.
  Summary Totals() const;

 private:
  struct Stats {
    int64_t complete = 0, verified = 0, error = 0, canceled = 0, skipped = 0, total = 0;
    std::string Text() const;  // "done 3/10  verified 2  failed 1  skipped 0[  canceled N]"
  };
  struct JobRecord {
    std::string id, name, direction;
    int64_t bytes = 0, totalBytes = 0, bytesPerSecond = 0, remainingTime = 0;
    bool canceled = false, paused = false, complete = false;
    bool planning = false;  // its files are still being listed: the total may grow
    Stats stats;

    bool Finished() const { return canceled || complete; }
    std::string Label() const;      // the name (the id without one), escaped
    std::string Direction() const;  // "download", "upload" or empty
    std::string BytesText() const;  // "400.0 MB / 1.0 GB"; "400.0 MB so far" while planning
    int Progress(int scale) const;  // bytes done on a scale of 0..scale
  };
  struct Job {
    JobRecord rec;
    int printedStep = 0;      // the highest whole 10 % step reported
    bool endPrinted = false;  // the canceled/complete line was given
    bool wasPlanning = false;  // the last record said the job was planning
  };
  struct File {
    std::string jobId, name, state;
    std::string reason;  // why it failed or was skipped, shown on one line
    int64_t bytes = 0, size = 0;
    std::string printedFinal;  // the final word last reported
    bool resumeReported = false;  // the bytes it resumed from were reported
    bool ended = false;           // in ended_
  };

  bool addJob(const nlohmann::json& data, std::vector<std::string>& out);
  bool addFile(const nlohmann::json& data, std::vector<std::string>& out);
  const Job* findJob(const std::string& id) const;
  // "failed NAME: REASON" ("skipped ..."): the files of job (every job when
  // empty) that ended so, in the order they did.
  std::vector<std::string> failures(const std::string& jobId) const;

  std::vector<Job> jobs_;                      // in the order first seen
  std::map<std::string, size_t> jobIndex_;     // job id -> index in jobs_
  std::vector<File> files_;                    // in the order first seen
  std::map<std::string, size_t> fileIndex_;    // job id + path -> index in files_
  std::map<std::string, int64_t> resumed_;     // job id -> bytes its files resumed from
  std::vector<size_t> ended_;                  // files_ that failed or were skipped, in the order they did
};

}  // namespace quenta::driver
