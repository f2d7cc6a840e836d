// One worker driven as the desktop app drives it: launched with a fresh key
// on descriptor 3, every line signed, "wakeup" with the user's preferences,
// credentials handed over and renewed whenever the worker asks, and every
// line the worker writes handed to the caller as an event.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ipc/line_signer.h"
#include "tools/quenta/token_source.h"
#include "tools/quenta/worker_launcher.h"

namespace quenta::driver {

// Where the worker finds the service. The worker reads these addresses only
// in its test builds; a release worker talks to the real service.
struct ServiceAddress {
  std::string apiURL;     // https://… of the API
  std::string socketURL;  // wss://… of the realtime server
  std::string caFile;     // certificates to trust (a simulated service's CA)
};

struct SessionOptions {
  std::string workerPath;
  ServiceAddress service;
  Tokens tokens;  // handed over at the start and renewed through tokenURL
  std::string tokenURL;
  nlohmann::json preferences = nlohmann::json::object();
  std::string version = "1.0.0";
  std::string workerLog;  // the worker's diagnostics go here; empty: to our standard error
  // Every line of the worker's standard output: the line itself (without
  // line feed), its event type and data ("" and null for a plain line).
  std::function<void(const std::string& line, const std::string& type, const nlohmann::json& data)> onLine;
  // Readable texts for the user: notices and renewal failures.
  std::function<void(const std::string& text)> onNotice;
};

class Session {
 public:
  // Starts the worker, sends "wakeup" and waits for "awake", then hands
  // over the credentials.
  static core::Result<std::unique_ptr<Session>> Start(SessionOptions options);
  ~Session();  // ends the worker (as Close) when still running
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends one signed command; data is JSON text. With replyEvent, Close
  // waits for that answer first, or for a notice with one of the refusal
  // codes (the worker refused the command without a reply); after a reply
  // with an error, also for a notice with one of the noticesAfterError codes.
  core::Err Send(std::string_view type, std::string_view data, const std::string& replyEvent = "",
                 std::vector<int> refusals = {}, std::vector<int> noticesAfterError = {});
  // The sequence number of the next event the worker sends: a mark for
  // WaitForJobEnd.
  int64_t Mark();
  // Takes one event of this type (whose data member key, when given, reads
  // value): returns once the worker has sent one that earlier calls with
  // the same arguments did not take (at most a minute); false when not.
  bool WaitFor(const std::string& type, const std::string& key = "", const std::string& value = "");
  enum class JobEnd {
    Ended,        // the job's report says it completed or was canceled, and replyEvent came
    Refused,      // replyEvent with an error, or a refusal notice: the job never ran
    WorkerEnded,  // the worker ended first
  };
  // Waits, without a time limit, for the end of the job that the command
  // sent after mark started, looking at the events from mark on.
  JobEnd WaitForJobEnd(const std::string& jobID, const std::string& replyEvent, const std::vector<int>& refusals,
                       int64_t mark);
  // Waits for the answers still due (at most a minute), closes the worker's
  // input and waits for it: its exit status.
  int Close();

 private:
  explicit Session(SessionOptions options) : options_(std::move(options)) {}
  void readLoop();
  void renewCredentials();

  SessionOptions options_;
  ipc::AuthKey key_{};
  std::unique_ptr<ipc::LineSigner> signer_;
  LaunchedWorker worker_;
  std::thread reader_;
  std::mutex mu_;  // one line at a time to the worker; guards the fields below
  std::condition_variable changed_;
  bool awake_ = false;
  bool ended_ = false;
  bool closed_ = false;
  int status_ = -1;
  // Answers still due, in the order the commands were sent.
  struct pendingAnswer {
    std::string replyEvent;  // empty once a reply with an error came
    std::vector<int> refusals;
    std::vector<int> noticesAfterError;
  };
  std::vector<pendingAnswer> awaited_;
  // The latest events (sequence number, type, data), for WaitFor.
  struct seenEvent {
    int64_t seq;
    std::string type;
    nlohmann::json data;
  };
  std::deque<seenEvent> seen_;
  int64_t nextSeq_ = 0;
  std::map<std::string, int64_t> taken_;  // WaitFor arguments → last sequence number taken
};

}  // namespace quenta::driver
