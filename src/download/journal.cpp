// Resume journals: their text, their folder, the claim of a journal by the
// download in progress, the flushing of written parts in the background
// before they are recorded, and the clean-up at start.
#include "download/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/diag_log.h"
#include "core/format.h"
#include "core/io.h"
#include "core/strand.h"
#include "core/timing.h"
#include "net/url.h"
#include "transfer/file.h"

namespace quenta::download {

namespace {

constexpr int kJournalVersion = 1;
constexpr std::string_view kJournalSuffix = ".json";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kMaxNameBytes = 255;

// ---- text ----

// Paths may hold any byte; the journal's text is JSON, which holds UTF-8
// only. Control bytes, '%' and every byte from 0x7f on are written as %XX,
// which percent-decoding (net::Unescape) reads back to the very same bytes.
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '%') {
      out += core::Sprintf("%%%02X", static_cast<unsigned>(byte));
    } else {
      out += c;
    }
  }
  return out;
}

int64_t partCount(int64_t size, int64_t partSize) { return size / partSize + (size % partSize != 0 ? 1 : 0); }

// ---- places ----

std::string hex64(uint64_t value) { return core::Sprintf("%016x", value); }

std::string journalPath(const std::string& folder, const std::string& path) {
  return folder + "/" + hex64(XXH64(path.data(), path.size(), 0)) + std::string(kJournalSuffix);
}

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Creates folder and every missing folder above it, private to the user.
core::Err makePrivateFolders(const std::string& folder) {
  std::string prefix;
  for (const auto& element : std::filesystem::path(folder)) {
    prefix = (std::filesystem::path(prefix) / element).string();
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return core::SysError("mkdir", prefix, errno);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return core::SysError("stat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return core::Errorf("%s is not a folder", folder);
  return nullptr;
}

core::Result<std::string> readSmallFile(const std::string& path) {
  fileutil::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return core::SysError("open", path, errno);
  core::FdReader in(fd.get(), path);
  std::string text;
  char buf[4096];
  for (;;) {
    auto [n, err] = in.Read(buf);
    if (core::Is(err, core::ErrEOF)) return text;
    if (err) return err;
    text.append(buf, n);
    // A journal of a thousand parts is a few kilobytes.
    if (text.size() > 1 << 20) return core::Errorf("%s is too large for a journal", path);
  }
}

core::Result<JournalRecord> readJournal(const std::string& file) {
  auto [text, err] = readSmallFile(file);
  if (err) return err;
  return ParseJournal(text);
}

// Writes text as the journal at file: a new file renamed over the old one,
// so the journal reads whole or as it was; durable: flushed before the
// rename, so it survives a crash of the system too.
core::Err writeJournal(const std::string& file, const std::string& text, bool durable) {
  static std::atomic<uint64_t> counter{0};
  const std::string temporary =
      core::Sprintf("%s.%d-%d%s", file, static_cast<int64_t>(::getpid()), counter.fetch_add(1), kTemporarySuffix);
  fileutil::FileHandle fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return core::SysError("open", temporary, errno);
  core::Err err = core::FdWriter(fd.get(), temporary).Write(text);
  if (!err && durable && ::fdatasync(fd.get()) != 0) err = core::SysError("fdatasync", temporary, errno);
  if (const int closeErr = fd.Close(); !err && closeErr != 0) err = core::SysError("close", temporary, closeErr);
  if (!err && ::rename(temporary.c_str(), file.c_str()) != 0) err = core::SysError("rename", temporary, errno);
  if (err) ::unlink(temporary.c_str());
  return err;
}

std::atomic<bool> journalsDisabled{false};

// ---- claims ----

// The journals taken by downloads of this process, by journal path. A
// journal is held while its file lives and is in progress; a file that has
// not joined its job yet (no scope) is in progress.
class Claims {
 public:
  bool Take(const std::string& file, const std::shared_ptr<const transfer::File>& owner) {
    std::lock_guard lock(mu_);
    if (heldLocked(file)) return false;
    owners_[file] = owner;
    return true;
  }
  bool Held(const std::string& file) {
    std::lock_guard lock(mu_);
    return heldLocked(file);
  }

 private:
  bool heldLocked(const std::string& file) {
    auto it = owners_.find(file);
    if (it == owners_.end()) return false;
    const std::shared_ptr<const transfer::File> owner = it->second.lock();
    if (owner && (!owner->Context() || !owner->IsComplete())) return true;
    owners_.erase(it);
    return false;
  }

  std::mutex mu_;
  std::map<std::string, std::weak_ptr<const transfer::File>> owners_;  // guarded by mu_
};

Claims& claims() {
  static Claims c;
  return c;
}

// Flushes and records of every journal, one at a time: they are small, and
// they must not compete with the downloads for the disk.
const core::StrandPtr& flusher() {
  static const core::StrandPtr strand = core::Strand::Make();
  return strand;
}

// The status of entry rel below root, or none.
std::optional<struct stat> statBelow(const fileutil::Root& root, const std::string& rel) {
  auto [st, err] = root.Stat(rel);
  if (err) return std::nullopt;
  return st;
}

std::string lastElement(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// ---- the record ----

bool JournalRecord::SameDownload(const JournalRecord& other) const {
  return assetID == other.assetID && size == other.size && partSize == other.partSize &&
         checksum == other.checksum && complete.size() == other.complete.size();
}

std::vector<bool> JournalRecord::PresentIn(std::string_view currentBoot) const {
  std::vector<bool> present = complete;
  if (currentBoot.empty() || boot != currentBoot) return present;
  for (std::size_t i = 0; i < present.size() && i < written.size(); ++i) present[i] = present[i] || written[i];
  return present;
}

int64_t JournalRecord::BytesOf(const std::vector<bool>& parts) const {
  int64_t bytes = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i]) continue;
    const int64_t offset = partSize * static_cast<int64_t>(i);
    bytes += std::min(partSize, size - offset);
  }
  return bytes;
}

std::string CurrentBoot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

namespace {

std::string flags(const std::vector<bool>& parts) {
  std::string text;
  text.reserve(parts.size());
  for (const bool on : parts) text += on ? '1' : '0';
  return text;
}

core::Result<std::vector<bool>> readFlags(const std::string& text, int64_t count) {
  if (static_cast<int64_t>(text.size()) != count) return core::NewErr("the journal's parts do not fit its sizes");
  std::vector<bool> parts;
  parts.reserve(text.size());
  for (const char c : text) {
    if (c != '0' && c != '1') return core::NewErr("the journal's parts are not 0 or 1");
    parts.push_back(c == '1');
  }
  return parts;
}

}  // namespace

std::string FormatJournal(const JournalRecord& record) {
  const nlohmann::ordered_json j = {
      {"version", kJournalVersion},   {"path", escapePath(record.path)}, {"assetId", record.assetID},
      {"size", record.size},          {"partSize", record.partSize},     {"checksum", record.checksum},
      {"device", record.data.Device}, {"inode", record.data.Inode},      {"complete", flags(record.complete)},
      {"boot", record.boot},          {"written", flags(record.written)},
  };
  return j.dump() + "\n";
}

core::Result<JournalRecord> ParseJournal(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return core::NewErr("the journal is not a JSON object");
  auto text_ = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto number = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<std::decay_t<decltype(out)>>();
    return true;
  };
  int version = 0;
  JournalRecord r;
  const std::string* path = text_("path");
  const std::string* asset = text_("assetId");
  const std::string* checksum = text_("checksum");
  const std::string* complete = text_("complete");
  const std::string* boot = text_("boot");
  const std::string* written = text_("written");
  if (!number("version", version) || version != kJournalVersion) return core::NewErr("the journal's version is not known");
  if (!path || !asset || !checksum || !complete || !boot || !written || !number("size", r.size) ||
      !number("partSize", r.partSize) ||
      !number("device", r.data.Device) || !number("inode", r.data.Inode)) {
    return core::NewErr("the journal lacks a member or has one of the wrong type");
  }
  auto [unescaped, pathErr] = net::Unescape(*path, /*plusIsSpace=*/false);
  if (pathErr) return pathErr;
  r.path = std::move(unescaped);
  r.assetID = *asset;
  r.checksum = *checksum;
  if (r.path.empty() || r.assetID.empty() || r.size <= 0 || r.partSize <= 0) {
    return core::NewErr("the journal names no file, asset or size");
  }
  const int64_t count = partCount(r.size, r.partSize);
  auto [completeParts, completeErr] = readFlags(*complete, count);
  if (completeErr) return completeErr;
  auto [writtenParts, writtenErr] = readFlags(*written, count);
  if (writtenErr) return writtenErr;
  r.complete = std::move(completeParts);
  r.written = std::move(writtenParts);
  r.boot = *boot;
  return r;
}

// ---- places ----

std::string DataFileName(std::string_view name) {
  std::string hidden = "." + std::string(name) + ".quenta-part";
  if (hidden.size() <= kMaxNameBytes) return hidden;
  return ".quenta-" + hex64(XXH64(name.data(), name.size(), 0)) + ".part";
}

std::string DataFilePath(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / DataFileName(p.filename().string())).string();
}

std::string JournalFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); absolute(state)) {
    return std::string(state) + "/quenta/downloads";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/state/quenta/downloads";
  }
  return "";
}

// ---- the journal ----

Journal::Journal(fileutil::RootPtr root, std::string dataEntry, JournalRecord record, std::string file)
    : root_(std::move(root)),
      dataEntry_(std::move(dataEntry)),
      file_(std::move(file)),
      record_(std::move(record)),
      lastFlush_(core::Clock::now()) {
  const std::string boot = CurrentBoot();
  present_ = record_.PresentIn(boot);
  presentBytes_ = record_.BytesOf(present_);
  // From here on the parts written count in this boot: those present are
  // written, whether they were flushed or not; those not yet flushed go with
  // the next flush.
  record_.boot = boot;
  record_.written = present_;
  for (std::size_t i = 0; i < present_.size() && i < record_.complete.size(); ++i) {
    if (!present_[i] || record_.complete[i]) continue;
    const int64_t offset = record_.partSize * static_cast<int64_t>(i);
    unflushed_.push_back({static_cast<int64_t>(i), {offset, std::min(record_.partSize, record_.size - offset)}});
  }
}

Journal::~Journal() = default;

core::Result<JournalPtr> Journal::Begin(const fileutil::RootPtr& root, const std::string& dataEntry,
                                        JournalRecord record, const std::shared_ptr<const transfer::File>& owner) {
  if (journalsDisabled.load()) return core::NewErr("download journals are off");
  const std::string folder = JournalFolder();
  if (folder.empty()) return core::NewErr("no state folder for download journals ($HOME is not set)");
  // Made once: the folder never changes while the worker runs.
  static std::atomic<bool> made{false};
  if (!made.load()) {
    if (core::Err err = makePrivateFolders(folder)) return err;
    made.store(true);
  }
  const std::string file = journalPath(folder, record.path);
  if (!claims().Take(file, owner)) return core::Errorf("the journal of %s is held by another download", record.path);
  record.complete.assign(static_cast<std::size_t>(partCount(record.size, record.partSize)), false);
  record.written = record.complete;
  record.boot = CurrentBoot();
  if (core::Err err = writeJournal(file, FormatJournal(record), true)) return err;
  return std::make_shared<Journal>(root, dataEntry, std::move(record), file);
}

JournalPtr Journal::Resume(const fileutil::RootPtr& root, const std::string& entry, const std::string& dataEntry,
                           const JournalRecord& expected, const std::shared_ptr<const transfer::File>& owner) {
  const std::string folder = JournalFolder();
  if (folder.empty() || !root) return nullptr;
  const std::string file = journalPath(folder, expected.path);
  auto [record, err] = readJournal(file);
  if (err || record.path != expected.path || !record.SameDownload(expected)) return nullptr;
  const auto data = statBelow(*root, dataEntry);
  if (!data || !S_ISREG(data->st_mode) || fileutil::IdentityOf(*data) != record.data ||
      static_cast<int64_t>(data->st_size) != expected.size) {
    return nullptr;
  }
  const auto placeholder = statBelow(*root, entry);
  if (!placeholder || !S_ISREG(placeholder->st_mode) || placeholder->st_size != 0) return nullptr;
  if (!claims().Take(file, owner)) return nullptr;
  return std::make_shared<Journal>(root, dataEntry, std::move(record), file);
}

void Journal::Discard(const std::string& path) {
  const std::string folder = JournalFolder();
  if (folder.empty()) return;
  const std::string file = journalPath(folder, path);
  if (claims().Held(file)) return;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    core::Logf("[journal] cannot remove %s: %s", file, core::SysText(errno));
  }
}


void Journal::Written(int64_t index, net::ByteRange range) {
  std::lock_guard lock(mu_);
  written_.push_back({index, range});
  if (flushing_) return;
  flushing_ = true;
  flusher()->Post([self = shared_from_this()] { self->flush(); });
}

void Journal::flush() {
  std::vector<Range> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(written_);
    flushing_ = false;
  }
  auto inRange = [this](int64_t index) { return index >= 0 && index < static_cast<int64_t>(record_.written.size()); };
  {
    // Written: present for as long as this boot lasts.
    std::lock_guard lock(recordMu_);
    if (finished_) return;
    for (const Range& r : batch) {
      if (inRange(r.index)) record_.written[static_cast<std::size_t>(r.index)] = true;
    }
    unflushed_.insert(unflushed_.end(), batch.begin(), batch.end());
    if (core::Clock::now() - lastFlush_ < core::timing().journalFlushInterval) {
      if (core::Err err = writeJournal(file_, FormatJournal(record_), false)) core::Logf("[journal] %v", err);
      return;
    }
    batch.swap(unflushed_);
    unflushed_.clear();
    lastFlush_ = core::Clock::now();
  }
  // On disk: the parts' ranges flushed, then recorded complete. The data
  // file must still be the one recorded: a file replaced meanwhile is not
  // vouched for.
  auto [fd, openErr] = root_->Open(dataEntry_, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (openErr || ::fstat(fd.get(), &st) != 0 || fileutil::IdentityOf(st) != record_.data) return;
  // The ranges only: the parts still being written are not waited for. A
  // download that ended meanwhile needs no more of them.
  for (const Range& r : batch) {
    if (isFinished()) return;
    if (::sync_file_range(fd.get(), r.range.Offset, r.range.Length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      core::Logf("[journal] cannot flush %s: %s", root_->PathOf(dataEntry_), core::SysText(errno));
      return;
    }
  }
  std::lock_guard lock(recordMu_);
  if (finished_) return;
  for (const Range& r : batch) {
    if (inRange(r.index)) record_.complete[static_cast<std::size_t>(r.index)] = true;
  }
  if (core::Err err = writeJournal(file_, FormatJournal(record_), true)) core::Logf("[journal] %v", err);
}

bool Journal::isFinished() {
  std::lock_guard lock(recordMu_);
  return finished_;
}

void Journal::Finish() {
  std::lock_guard lock(recordMu_);
  if (finished_) return;
  finished_ = true;
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    core::Logf("[journal] cannot remove %s: %s", file_, core::SysText(errno));
  }
}

void DisableJournalsForTest() { journalsDisabled.store(true); }

// ---- clean-up ----

namespace {

// Whether the journal at file still serves a download that can be resumed;
// when not, the data file it names is removed (only when it is still that
// file).
bool stillResumable(const std::string& file, const struct stat& journal, std::chrono::milliseconds keep) {
  auto [record, err] = readJournal(file);
  if (err) return false;
  const std::filesystem::path path(record.path);
  auto [folder, folderErr] = fileutil::Root::Hold(path.parent_path().string());
  if (folderErr) return false;
  const std::string dataName = DataFileName(path.filename().string());
  const auto data = statBelow(*folder, dataName);
  if (!data || !S_ISREG(data->st_mode) || fileutil::IdentityOf(*data) != record.data) return false;

  const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(journal.st_mtim.tv_sec));
  const bool stale = std::chrono::system_clock::now() - modified > keep;
  const auto placeholder = statBelow(*folder, lastElement(record.path));
  const bool fileGone = !placeholder || !S_ISREG(placeholder->st_mode) || placeholder->st_size != 0;
  if (!stale && !fileGone && static_cast<int64_t>(data->st_size) == record.size) return true;
  if (core::Err removeErr = folder->Remove(dataName)) core::Logf("[journal] %v", removeErr);
  return false;
}

}  // namespace

int CleanUpJournals(std::chrono::milliseconds keep) {
  const std::string folder = JournalFolder();
  if (folder.empty()) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.ends_with(kJournalSuffix) || name.ends_with(kTemporarySuffix)) names.emplace_back(name);
  }
  int removed = 0;
  for (const std::string& name : names) {
    const std::string file = folder + "/" + name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A temporary journal is left only by a worker that ended while writing.
    if (!name.ends_with(kTemporarySuffix) && claims().Held(file)) continue;
    if (!name.ends_with(kTemporarySuffix) && stillResumable(file, st, keep)) continue;
    if (::unlink(file.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quenta::download
