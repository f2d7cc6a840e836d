// The fixture of the end-to-end download tests: a session of the worker and
// a simulated service, with a destination folder and "download-assets"
// requests into it.
#pragma once

#include <map>
#include <string>

#include "e2e/session_fixture.h"

namespace quenta::test::download {

using namespace session;  // NOLINT: the fixture's vocabulary

class Download : public Session {
 public:
  explicit Download(json fixture, std::map<std::string, std::string> env = {}, std::string conflict = "keep-both")
      : Session(std::move(fixture), std::move(env), std::move(conflict)) {
    fs::create_directories(Dest());
  }

  std::string Dest() const { return Dir() + "/dest"; }

  // Sends a request (its "data") and returns the reply.
  json Request(json data) {
    data.emplace("jobId", "job-1");
    data.emplace("destination", Dest());
    return Ask("download-assets", "download-reply", std::move(data));
  }
  // Sends a request without waiting for its reply ("download-reply").
  void Post(json data) {
    data.emplace("jobId", "job-1");
    data.emplace("destination", Dest());
    Send("download-assets", json{{"responseEvent", "download-reply"}, {"data", std::move(data)}}.dump());
  }

  std::string Log() const { return LogIn(Dest()); }
};

}  // namespace quenta::test::download
