// Starting, feeding and ending one worker session.
#include "tools/quenta/session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/io.h"
#include "ipc/message.h"
#include "tools/quenta/commands.h"

namespace quenta::driver {

namespace {

// How long the worker may take to answer "wakeup".
constexpr std::chrono::seconds kWakeupLimit{60};
// Events kept for waits.
constexpr std::size_t kSeenEvents = 10000;
// How long the end of a session waits for answers still due.
constexpr std::chrono::seconds kAnswerLimit{60};

// Joins the parts a notice has: title "Upload", message "Disk full" and code 12 give "Upload: Disk
// full (12)", and without a title the text starts at the message. A notice that is not an object
// comes back as its JSON text.
std::string readable(const nlohmann::json& notice) {
  if (!notice.is_object()) return notice.dump();
  std::string text = TextMember(notice, "title");
  const std::string message = TextMember(notice, "message");
  if (!message.empty()) text += (text.empty() ? "" : ": ") + message;
  if (notice.contains("code") && notice["code"].is_number_integer()) {
    text += " (" + std::to_string(notice["code"].get<int64_t>()) + ")";
  }
  return text;
}

// A notice whose code is one of codes.
bool isRefusal(const nlohmann::json& notice, const std::vector<int>& codes) {
  // A command sent without refusal codes matches no notice, so an unrelated "message" event cannot
  // count as its answer.
  if (codes.empty() || !notice.is_object()) return false;
  auto code = notice.find("code");
  if (code == notice.end() || !code->is_number_integer()) return false;
  return std::find(codes.begin(), codes.end(), code->get<int64_t>()) != codes.end();
}

}  // namespace

core::Result<std::unique_ptr<Session>> Session::Start(SessionOptions options) {
  // The session owns everything from here on: an early return below destroys it, and its
  // destructor runs Close, which ends a worker already launched and joins the reader.
  std::unique_ptr<Session> s(new Session(std::move(options)));
  s->key_ = ipc::GenerateAuthKey();
  s->signer_ = std::make_unique<ipc::LineSigner>(s->key_);

  LaunchOptions launch;
  launch.workerPath = s->options_.workerPath;
  launch.key = std::string(s->key_.begin(), s->key_.end());
  launch.pipeStderr = false;
  launch.stderrFile = s->options_.workerLog;
  const ServiceAddress& service = s->options_.service;
  if (!service.apiURL.empty()) launch.env["QUENTA_TEST_API_URL"] = service.apiURL;
  if (!service.socketURL.empty()) launch.env["QUENTA_TEST_SOCKET_URL"] = service.socketURL;
  if (!service.caFile.empty()) launch.env["QUENTA_TEST_CA_FILE"] = service.caFile;
  auto [worker, err] = LaunchWorker(launch);
  if (err) return err;
  s->worker_ = worker;
  // Started once worker_ is set, because readLoop takes its descriptor from there, and before
  // "wakeup", so that "awake" is noticed. The thread holds a bare pointer; Close joins it before
  // the session goes away.
  s->reader_ = std::thread([raw = s.get()] { raw->readLoop(); });

  const nlohmann::json wakeup = {{"preferences", s->options_.preferences}, {"version", s->options_.version}};
  if (core::Err sendErr = s->Send("wakeup", wakeup.dump())) return sendErr;
  {
    // The lock lives in its own block because Send takes mu_ itself; holding it on to the
    // credentials below would deadlock.
    std::unique_lock lock(s->mu_);
    // Waiting for ended_ as well reports a worker that dies early at once instead of after the
    // full limit; the second test of awake_ tells the two apart.
    if (!s->changed_.wait_for(lock, kWakeupLimit, [&] { return s->awake_ || s->ended_; }) || !s->awake_) {
      return core::NewErr("the worker did not answer \"wakeup\"");
    }
  }
  const nlohmann::json credentials = {{"token", s->options_.tokens.access}, {"refreshToken", s->options_.tokens.refresh}};
  if (core::Err sendErr = s->Send("credentials", credentials.dump())) return sendErr;
  return s;
}

Session::~Session() { Close(); }

core::Err Session::Send(std::string_view type, std::string_view data, const std::string& replyEvent,
                        std::vector<int> refusals, std::vector<int> noticesAfterError) {
  auto [line, err] = signer_->Sign(type, data);
  if (err) return err;
  // Held over the write and the entry in awaited_: the reader needs mu_ to record an event, so
  // even an immediate reply finds its entry. Close sets closed_ and closes the descriptor under
  // the same lock, so no line goes to a closed one.
  std::lock_guard lock(mu_);
  if (closed_) return core::NewErr("the session is closed");
  if (core::Err werr = core::FdWriter(worker_.stdinFd, "worker input").Write(line)) return werr;
  if (!replyEvent.empty()) awaited_.push_back({replyEvent, std::move(refusals), std::move(noticesAfterError)});
  return nullptr;
}

// Take the mark before sending the command; an event arriving between Send and a later Mark would
// lie before the mark and be missed.
int64_t Session::Mark() {
  std::lock_guard lock(mu_);
  return nextSeq_;
}

bool Session::WaitFor(const std::string& type, const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  // Each set of arguments keeps its own place in taken_. With matching events 4 and 9, the first
  // call takes 4, the second 9, and a third waits for a newer one; a call with other arguments can
  // still take 4.
  const std::string signature = type + "\n" + key + "\n" + value;
  auto matches = [&](const seenEvent& e) {
    if (e.type != type) return false;
    if (key.empty()) return true;
    if (!e.data.is_object() || !e.data.contains(key)) return false;
    const nlohmann::json& v = e.data[key];
    // Strings compare by content, other values by their JSON text, so true matches "true" and 3
    // matches "3".
    return v.is_string() ? v.get<std::string>() == value : v.dump() == value;
  };
  int64_t found = -1;
  auto due = [&] {
    const int64_t after = taken_.count(signature) ? taken_[signature] : -1;
    for (const seenEvent& e : seen_) {
      if (e.seq > after && matches(e)) {
        found = e.seq;
        return true;
      }
    }
    return false;
  };
  if (!changed_.wait_for(lock, kAnswerLimit, [&] { return ended_ || due(); }) || found < 0) return false;
  taken_[signature] = found;
  return true;
}

Session::JobEnd Session::WaitForJobEnd(const std::string& jobID, const std::string& replyEvent,
                                       const std::vector<int>& refusals, int64_t mark) {
  std::unique_lock lock(mu_);
  int64_t next = mark;  // the first event not looked at
  // A job that the planning gives up on may report its end before the
  // reply's error: the end counts once the reply came without one.
  bool replied = replyEvent.empty(), ended = false;
  for (;;) {
    // Sequence numbers run without gaps: the first unseen event's place.
    const int64_t first = seen_.empty() ? nextSeq_ : seen_.front().seq;
    // Turns a sequence number into an index. With events 50 to 149 kept, next 120 starts at index
    // 70, next 30 (already dropped) at 0, and next 150 at the end, so nothing is scanned.
    for (auto it = seen_.begin() + std::clamp<int64_t>(next - first, 0, static_cast<int64_t>(seen_.size()));
         it != seen_.end(); ++it) {
      const seenEvent& e = *it;
      // Moves past the event even when it is skipped below, so that a later round looks at new
      // events only; replied and ended carry over between rounds.
      next = e.seq + 1;
      if (!e.data.is_object()) continue;
      if (e.type == replyEvent) {
        if (!TextMember(e.data, "error").empty()) return JobEnd::Refused;
        replied = true;
      }
      if (e.type == "message" && isRefusal(e.data, refusals)) return JobEnd::Refused;
      if (e.type == "job-progress" && TextMember(e.data, "jobId") == jobID &&
          (FlagMember(e.data, "isComplete") || FlagMember(e.data, "isCanceled"))) {
        ended = true;
      }
      if (replied && ended) return JobEnd::Ended;
    }
    // Tested after the scan, so an end that the worker reported just before exiting still counts
    // as Ended. The wait needs no condition: a needless wakeup just scans again.
    if (ended_) return JobEnd::WorkerEnded;
    changed_.wait(lock);
  }
}

int Session::Close() {
  {
    std::unique_lock lock(mu_);
    // Later calls, such as the destructor's after an explicit Close, get the stored status.
    if (closed_) return status_;
    changed_.wait_for(lock, kAnswerLimit, [&] { return ended_ || awaited_.empty(); });
    closed_ = true;
    if (worker_.stdinFd >= 0) ::close(worker_.stdinFd);  // how the app ends the worker
  }
  // Joined with mu_ released, since the reader needs it for its last events and to set ended_, and
  // before stdoutFd is closed, since the reader still reads from it. Close must not be called from
  // onLine or onNotice: they run on the reader thread, which cannot join itself.
  if (reader_.joinable()) reader_.join();
  int status = 0;
  if (worker_.pid > 0 && ::waitpid(worker_.pid, &status, 0) == worker_.pid) {
    // A worker ended by a signal has no exit code and gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (worker_.stdoutFd >= 0) ::close(worker_.stdoutFd);
  return status_;
}

void Session::readLoop() {
  core::FdReader in(worker_.stdoutFd, "worker output");
  core::LineReader lines(in, 64 * 1024);
  for (;;) {
    auto [line, err] = lines.Next();
    if (err) break;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::string type;
    nlohmann::json data;
    // With exceptions off, text that is not JSON parses to a discarded value, which is no object;
    // type stays empty and data null.
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.contains("type") && event["type"].is_string()) {
      type = event["type"].get<std::string>();
      data = event.contains("data") ? event["data"] : nlohmann::json();
    }
    // Called without mu_, so the callback may use Send, and before the event is stored, so a
    // waiter woken by an event knows onLine has already had it.
    if (options_.onLine) options_.onLine(line, type, data);
    if (!type.empty()) {
      std::lock_guard lock(mu_);
      if (type == "awake") awake_ = true;
      seen_.push_back({nextSeq_++, type, data});
      if (seen_.size() > kSeenEvents) seen_.pop_front();
      // The earliest command this event answers: its reply, or a notice
      // that refuses it. A reply with an error may announce a notice still
      // to come.
      auto answered = std::find_if(awaited_.begin(), awaited_.end(), [&](const pendingAnswer& p) {
        return p.replyEvent == type || (type == "message" && isRefusal(data, p.refusals));
      });
      if (answered != awaited_.end() && answered->replyEvent == type && !TextMember(data, "error").empty() &&
          !answered->noticesAfterError.empty()) {
        // Keeps the entry due, now for a notice only: after an error reply with noticesAfterError
        // {7}, a "message" with code 7 removes it. The cleared replyEvent matches nothing more, as
        // type is not empty here.
        answered->replyEvent.clear();
        answered->refusals = std::move(answered->noticesAfterError);
        answered->noticesAfterError.clear();
      } else if (answered != awaited_.end()) {
        awaited_.erase(answered);
      }
      changed_.notify_all();
    }
    // Done after the block above has released mu_, which Send takes again. No further output is
    // read until the renewal returns.
    if (type == "refresh-credentials") {
      renewCredentials();
    } else if (type == "message" && options_.onNotice) {
      options_.onNotice(readable(data));
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

// The worker holds its requests until it hears "credentials"; a failed
// renewal hands back the tokens it has, so that it is not left waiting.
void Session::renewCredentials() {
  auto [renewed, err] = RenewTokens(options_.tokenURL, options_.service.caFile, options_.tokens);
  if (err) {
    if (options_.onNotice) options_.onNotice(core::ErrText(err));
  } else {
    // Kept because the next renewal starts from these tokens.
    options_.tokens = renewed;
  }
  const nlohmann::json credentials = {{"token", options_.tokens.access}, {"refreshToken", options_.tokens.refresh}};
  Send("credentials", credentials.dump());
}

}  // namespace quenta::driver
