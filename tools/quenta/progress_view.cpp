// The progress view: lenient reading of the worker's progress records, the
// plain lines their changes call for, and the text of the terminal frame
// (escaped, cut to the width by code points).
#include "tools/quenta/progress_view.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include "core/printable.h"

namespace quenta::driver {

namespace {

using nlohmann::json;

constexpr int kBarWidth = 20;
constexpr std::string_view kEllipsis = "…";

// Reads members of a JSON object: a missing or null member reads as 0, false
// or empty; a member of another type marks the record bad.
class Reader {
 public:
  explicit Reader(const json& object) : object_(object) {}
  bool ok() const { return ok_; }

  std::string Text(const char* key) {
    const json* v = member(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return fail(std::string());
    return v->get<std::string>();
  }
  int64_t Number(const char* key) {
    const json* v = member(key);
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) {
      return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return fail(int64_t{0});
  }
  bool Flag(const char* key) {
    const json* v = member(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return fail(false);
    return v->get<bool>();
  }
  // The member object; an empty one when missing or null.
  const json& Object(const char* key) {
    static const json empty = json::object();
    const json* v = member(key);
    if (v == nullptr) return empty;
    if (!v->is_object()) return fail<const json&>(empty);
    return *v;
  }

 private:
  const json* member(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  // Marks the record bad and gives back the stand-in value.
  template <class T>
  T fail(T standIn) {
    ok_ = false;
    return standIn;
  }

  const json& object_;
  bool ok_ = true;
};

// The length of the valid UTF-8 sequence starting at s[i], with its code
// point in cp; 0 when no valid sequence starts there.
size_t utf8At(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t n = 1;
  char32_t least = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1Fu, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0Fu, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string formatted(const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Text from the worker made safe for one terminal line: control characters
// escaped as the job logs escape them (core/printable.h) and bytes that are
// not UTF-8 as "\xHH", so the result holds no escape sequence and no line
// break, and is valid UTF-8.
std::string escaped(std::string_view s) {
  std::string out;
  size_t run = 0;  // the start of the valid text not written yet
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    if (const size_t n = utf8At(s, i, cp); n > 0) {
      i += n;
      continue;
    }
    out += core::EscapeControls(s.substr(run, i - run));
    out += formatted("\\x%02x", static_cast<unsigned char>(s[i]));
    run = ++i;
  }
  out += core::EscapeControls(s.substr(run));
  return out;
}

// Code points of valid UTF-8 text.
int codePoints(std::string_view s) {
  return static_cast<int>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Valid UTF-8 text cut to at most width code points, ending in "…" when cut;
// width < 1: uncut.
std::string fit(std::string_view s, int width) {
  if (width < 1 || codePoints(s) <= width) return std::string(s);
  size_t end = 0;
  for (int kept = 0; end < s.size(); ++end) {
    if ((s[end] & 0xC0) != 0x80 && kept++ == width - 1) break;
  }
  return std::string(s.substr(0, end)) + std::string(kEllipsis);
}

// floor(scale * part / whole), within 0..scale; 0 for a whole of 0.
int fraction(int64_t part, int64_t whole, int scale) {
  if (whole <= 0 || part <= 0) return 0;
  if (part >= whole) return scale;
  return static_cast<int>(static_cast<long double>(part) * scale / static_cast<long double>(whole));
}

std::string percentText(int percent) {
  std::string p = std::to_string(percent);
  return std::string(p.size() < 3 ? 3 - p.size() : 0, ' ') + p + "%";
}

// The word of a final file state in plain lines; empty for other states.
std::string finalWord(std::string_view state) {
  if (state == "complete" || state == "verification-skipped") return "complete";
  if (state == "verified") return "verified";
  if (state == "error") return "failed";
  if (state == "canceled") return "canceled";
  if (state == "skipped") return "skipped";
  return {};
}

// An item's error as one line: its lines joined by "; ", escaped.
std::string reasonText(const std::string& error) {
  std::string joined;
  std::istringstream lines(error);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    joined += (joined.empty() ? "" : "; ") + line.substr(start);
  }
  return escaped(joined);
}

// The last path component ("a/b/" keeps its whole path); the asset id
// without a path.
std::string displayName(const std::string& path, const std::string& assetId) {
  if (path.empty()) return assetId;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

}  // namespace

std::string HumanBytes(int64_t bytes) {
  if (bytes < 1000) return std::to_string(std::max<int64_t>(bytes, 0)) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  int64_t unit = 1000;
  size_t i = 0;
  while (i + 1 < std::size(kUnits) && bytes / unit >= 1000) unit *= 1000, ++i;
  const int64_t tenths = bytes / (unit / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[i];
}

std::string HumanDuration(int64_t seconds) {
  const long long s = std::max<int64_t>(seconds, 0);
  char buf[48];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llds", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s % 3600 / 60);
  }
  return buf;
}

std::string ProgressView::Stats::Text() const {
  std::string text = "done " + std::to_string(complete + verified) + "/" + std::to_string(total) + "  verified " +
                     std::to_string(verified) + "  failed " + std::to_string(error) + "  skipped " +
                     std::to_string(skipped);
  if (canceled > 0) text += "  canceled " + std::to_string(canceled);
  return text;
}

std::string ProgressView::JobRecord::Label() const { return escaped(name.empty() ? id : name); }

std::string ProgressView::JobRecord::Direction() const {
  return direction == "download" || direction == "upload" ? direction : std::string();
}

std::string ProgressView::JobRecord::BytesText() const {
  if (planning) return HumanBytes(bytes) + " so far";
  return HumanBytes(bytes) + " / " + HumanBytes(totalBytes);
}

// A complete job without a byte total reads full.
int ProgressView::JobRecord::Progress(int scale) const {
  if (complete && !canceled && totalBytes <= 0) return scale;
  return fraction(bytes, totalBytes, scale);
}

bool ProgressView::Add(std::string_view type, const nlohmann::json& data, std::vector<std::string>* lines) {
  if (!data.is_object()) return false;
  std::vector<std::string> out;
  bool shown = false;
  try {
    if (type == "job-progress") {
      shown = addJob(data, out);
    } else if (type == "track-file-progress") {
      shown = addFile(data, out);
    }
  } catch (const std::exception&) {
    return false;
  }
  if (lines != nullptr) std::move(out.begin(), out.end(), std::back_inserter(*lines));
  return shown;
}

bool ProgressView::addJob(const nlohmann::json& data, std::vector<std::string>& out) {
  Reader r(data);
  JobRecord rec;
  rec.id = r.Text("jobId");
  rec.name = r.Text("jobName");
  rec.direction = r.Text("transferType");
  rec.bytes = r.Number("bytes");
  rec.totalBytes = r.Number("totalBytes");
  rec.canceled = r.Flag("isCanceled");
  rec.paused = r.Flag("isPaused");
  rec.complete = r.Flag("isComplete");
  rec.planning = r.Flag("isPlanning");
  Reader stats(r.Object("stats"));
  rec.stats.complete = stats.Number("complete");
  rec.stats.verified = stats.Number("verified");
  rec.stats.error = stats.Number("error");
  rec.stats.canceled = stats.Number("canceled");
  rec.stats.skipped = stats.Number("skipped");
  rec.stats.total = stats.Number("total");
  Reader rate(r.Object("transferRate"));
  rec.bytesPerSecond = rate.Number("bytesPerSecond");
  rec.remainingTime = rate.Number("remainingTime");
  if (!r.ok() || !stats.ok() || !rate.ok() || rec.id.empty()) return false;

  const bool finished = rec.Finished();
  auto [at, isNew] = jobIndex_.try_emplace(rec.id, jobs_.size());
  if (isNew) jobs_.emplace_back();
  Job& job = jobs_[at->second];
  // Reports come from several tasks in no set order: one from before the
  // end that arrives after it is stale.
  if (job.endPrinted && !finished) return true;
  const bool wasPaused = job.rec.paused;
  job.rec = std::move(rec);

  const JobRecord& j = job.rec;
  const std::string label = j.Label() + ": ";
  if (finished) {
    if (!job.endPrinted) {
      out.push_back(label + (j.canceled ? "canceled  " : "complete  ") + j.stats.Text());
      for (const std::string& failure : failures(j.id)) out.push_back("  " + failure);
    }
    job.endPrinted = true;
    return true;
  }
  const int percent = j.Progress(100);
  if (isNew) {
    const std::string direction = j.Direction();
    out.push_back(label + (direction.empty() ? "" : direction + " ") + "started" +
                  (j.planning ? ", planning" : j.totalBytes > 0 ? ", " + HumanBytes(j.totalBytes) : ""));
  } else if (job.wasPlanning && !j.planning) {
    out.push_back(label + "planned, " + HumanBytes(j.totalBytes) + " in all");
  }
  job.wasPlanning = j.planning;
  // No share of a total that is still growing.
  if (!j.planning && percent / 10 > job.printedStep) {
    job.printedStep = percent / 10;
    out.push_back(label + std::to_string(percent) + "%  " + j.BytesText());
  }
  if (j.paused != wasPaused) {
    out.push_back(label + (j.paused ? "paused at " : "resumed at ") + std::to_string(percent) + "%");
  }
  return true;
}

bool ProgressView::addFile(const nlohmann::json& data, std::vector<std::string>& out) {
  Reader r(data);
  const std::string jobId = r.Text("jobId");
  const std::string assetId = r.Text("assetId");
  const std::string path = r.Text("path");
  const std::string state = r.Text("state");
  const int64_t bytes = r.Number("bytes");
  const int64_t size = r.Number("size");
  const bool isFolder = r.Flag("isFolder");
  if (!r.ok() || jobId.empty() || (path.empty() && assetId.empty()) || isFolder) return false;

  // The path, not the asset id: an upload's asset id arrives late.
  const std::string key = jobId + '\0' + (path.empty() ? "asset:" + assetId : "path:" + path);
  auto [at, isNew] = fileIndex_.try_emplace(key, files_.size());
  if (isNew) files_.emplace_back();
  File& f = files_[at->second];
  const std::string word = finalWord(state);
  // A final state stays: a moving report arriving after it is stale.
  if (word.empty() && !finalWord(f.state).empty()) return true;
  f.jobId = jobId;
  f.name = displayName(path, assetId);
  f.state = state;
  f.bytes = bytes;
  f.size = size;
  f.reason = reasonText(r.Text("error"));
  // A download resumed from an earlier one reports the bytes it already
  // has before any part moves.
  if (state == "pending" && bytes > 0 && !f.resumeReported) {
    f.resumeReported = true;
    resumed_[jobId] += bytes;
    const Job* job = findJob(jobId);
    out.push_back((job != nullptr ? job->rec.Label() : escaped(jobId)) + ": resuming " + escaped(f.name) + ", " +
                  HumanBytes(bytes) + " of " + HumanBytes(size) + " already present (" +
                  std::to_string(fraction(bytes, size, 100)) + "%)");
  }
  if ((word == "failed" || word == "skipped") && !f.ended) {
    f.ended = true;
    ended_.push_back(at->second);
  }
  if (!word.empty() && word != f.printedFinal) {
    f.printedFinal = word;
    const Job* job = findJob(jobId);
    out.push_back((job != nullptr ? job->rec.Label() : escaped(jobId)) + ": " + word + " " + escaped(f.name) +
                  (f.reason.empty() ? "" : ": " + f.reason));
  }
  return true;
}

std::vector<std::string> ProgressView::failures(const std::string& jobId) const {
  std::vector<std::string> out;
  for (const size_t index : ended_) {
    const File& f = files_[index];
    if (!jobId.empty() && f.jobId != jobId) continue;
    const std::string word = finalWord(f.state);
    if (word != "failed" && word != "skipped") continue;
    out.push_back(word + " " + escaped(f.name) + (f.reason.empty() ? "" : ": " + f.reason));
  }
  return out;
}

const ProgressView::Job* ProgressView::findJob(const std::string& id) const {
  auto it = jobIndex_.find(id);
  return it == jobIndex_.end() ? nullptr : &jobs_[it->second];
}

std::string ProgressView::Frame(int width, int maxFiles) const {
  std::vector<std::string> lines;
  for (const Job& job : jobs_) {
    const JobRecord& j = job.rec;
    if (!lines.empty()) lines.emplace_back();
    const std::string direction = j.Direction();
    const char* status = j.canceled ? "canceled" : j.complete ? "complete" : j.paused ? "paused" : "";
    std::string suffix = direction.empty() ? "" : "  " + direction;
    if (*status != '\0') suffix += std::string("  ") + status;
    lines.push_back(fit(j.Label(), width < 1 ? 0 : std::max(1, width - codePoints(suffix))) + suffix);

    // While planning there is no share of the total to show yet.
    const int filled = j.planning ? 0 : j.Progress(kBarWidth);
    std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
                      (j.planning ? std::string("planning") : percentText(j.Progress(100))) + "  " + j.BytesText();
    if (*status == '\0') {
      bar += "  " + HumanBytes(j.bytesPerSecond) + "/s";
      if (j.remainingTime > 0) bar += "  " + HumanDuration(j.remainingTime) + " left";
    }
    lines.push_back(std::move(bar));
    std::string stats = j.stats.Text();
    if (auto it = resumed_.find(j.id); it != resumed_.end()) {
      stats += "  resumed " + HumanBytes(it->second) + " (" + std::to_string(fraction(it->second, j.totalBytes, 100)) +
               "%)";
    }
    lines.push_back(std::move(stats));
  }

  // Files of a finished job are not in flight, whatever their last report.
  std::vector<const File*> moving;
  for (const File& f : files_) {
    const Job* job = findJob(f.jobId);
    const bool jobOver = job != nullptr && job->rec.Finished();
    if ((f.state == "downloading" || f.state == "uploading") && f.bytes < f.size && !jobOver) moving.push_back(&f);
  }
  if (!moving.empty() && !lines.empty()) lines.emplace_back();
  const size_t shown = std::min(moving.size(), static_cast<size_t>(std::max(maxFiles, 0)));
  for (size_t i = 0; i < shown; ++i) {
    lines.push_back("  " + percentText(fraction(moving[i]->bytes, moving[i]->size, 100)) + "  " +
                    escaped(moving[i]->name));
  }
  if (shown < moving.size()) {
    lines.push_back("  " + std::string(kEllipsis) + " and " + std::to_string(moving.size() - shown) + " more");
  }

  const std::vector<std::string> ended = failures("");
  if (!ended.empty() && !lines.empty()) lines.emplace_back();
  const size_t last = std::min(ended.size(), static_cast<size_t>(std::max(maxFiles, 0)));
  if (last < ended.size()) {
    lines.push_back("  " + std::to_string(ended.size() - last) + " more failed or skipped " + std::string(kEllipsis));
  }
  for (size_t i = ended.size() - last; i < ended.size(); ++i) lines.push_back("  " + ended[i]);

  std::string frame;
  for (const std::string& line : lines) frame += fit(line, width) + "\n";
  return frame;
}

ProgressView::Summary ProgressView::Totals() const {
  Summary sum;
  for (const Job& job : jobs_) {
    const Stats& s = job.rec.stats;
    ++sum.jobs;
    sum.succeeded += s.complete + s.verified;
    sum.failed += s.error;
    sum.skipped += s.skipped;
    sum.canceled += s.canceled;
    sum.anyFailed = sum.anyFailed || s.error > 0;
  }
  return sum;
}

}  // namespace quenta::driver
