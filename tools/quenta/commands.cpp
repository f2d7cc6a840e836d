// Session command lines and preference flags.
#include "tools/quenta/commands.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "core/format.h"

namespace quenta::driver {

namespace {

using nlohmann::json;

std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool number(const std::string& text, int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

core::Err usage(std::string_view word) {
  for (const auto& [name, help] : CommandNames()) {
    if (name == word) return core::Errorf("usage: %s", help);
  }
  return core::Errorf("unknown command %q (try: download, pause, resume, cancel, throttle, reorder, conflict, proxy, send, "
                      "wait, quit)",
                      std::string(word));
}

// "upload" as the first or last argument selects the upload side.
bool takeUpload(std::vector<std::string>& args) {
  if (!args.empty() && args.back() == "upload") {
    args.pop_back();
    return true;
  }
  if (!args.empty() && args.front() == "upload") {
    args.erase(args.begin());
    return true;
  }
  if (!args.empty() && (args.back() == "download" || args.front() == "download")) {
    if (args.back() == "download") args.pop_back(); else args.erase(args.begin());
  }
  return false;
}

// "download [--resolution RES] [--job ID] [--v4] [--link ID] DEST [ASSET...]":
// the assets by id, or everything behind a review link.
core::Result<Command> parseDownload(std::vector<std::string> args) {
  static int64_t jobs = 0;
  json request = {{"jobId", "download-" + std::to_string(++jobs)}};
  std::string link;
  while (!args.empty() && args[0].starts_with("--")) {
    const std::string flag = args[0];
    args.erase(args.begin());
    if (flag == "--v4") {
      request["accountVersion"] = 4;
      continue;
    }
    if (args.empty()) return usage("download");
    const std::string value = args[0];
    args.erase(args.begin());
    if (flag == "--resolution") {
      request["proxy"] = value;
    } else if (flag == "--job") {
      request["jobId"] = value;
      request["jobName"] = value;
    } else if (flag == "--link") {
      link = value;
    } else {
      return usage("download");
    }
  }
  if (args.empty() || (args.size() == 1 && link.empty())) return usage("download");
  request["destination"] = args[0];
  request["assetIds"] = std::vector<std::string>(args.begin() + 1, args.end());
  if (!link.empty()) {
    const char* password = std::getenv("QUENTA_REVIEW_LINK_PASSWORD");
    request["reviewLinkHeaders"] = {{"reviewLinkId", link}, {"reviewLinkPassword", password ? password : ""}};
    request["reviewLinkDownloadAll"] = args.size() == 1;
  }
  Command c;
  c.type = "download-assets";
  c.job = request["jobId"].get<std::string>();
  c.data = {{"responseEvent", "download-reply"}, {"data", std::move(request)}};
  return c;
}

}  // namespace

void AddPreferenceFlags(CLI::App& cli, PreferenceFlags& f) {
  cli.add_option("--download-limit", f.downloadLimit, "Download limit in megabits per second (0: none)")
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--upload-limit", f.uploadLimit, "Upload limit in megabits per second (0: none)")
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--conflict", f.conflict, "When a downloaded file exists: keep-both, overwrite or skip");
  cli.add_option("--proxy", f.proxy, "Proxy: none, auto (detect) or manual (with --proxy-server)");
  cli.add_option("--proxy-server", f.proxyServer, "The manual proxy's address");
  cli.add_option("--proxy-user", f.proxyUser, "The manual proxy's user name (its password: env QUENTA_PROXY_PASSWORD)");
  // The password only from the environment: a command line can be read by
  // other users of the machine.
  if (const char* password = std::getenv("QUENTA_PROXY_PASSWORD"); password != nullptr) f.proxyPassword = password;
}

json Preferences(const PreferenceFlags& f) {
  return {{"throttle-download", f.downloadLimit > 0}, {"download-bandwidth", f.downloadLimit},
          {"throttle-upload", f.uploadLimit > 0},     {"upload-bandwidth", f.uploadLimit},
          {"conflict-resolution", f.conflict},        {"proxy-setting", f.proxy},
          {"proxy-server", f.proxyServer},            {"proxy-username", f.proxyUser},
          {"proxy-password", f.proxyPassword}};
}

std::vector<std::pair<std::string, std::string>> CommandNames() {
  return {
      {"pause", "pause JOB [upload]"},
      {"resume", "resume JOB [upload]"},
      {"cancel", "cancel [upload] JOB..."},
      {"throttle", "throttle DOWNLOAD UPLOAD   (megabits per second, 0: no limit)"},
      {"reorder", "reorder [upload] JOB before|after OTHER"},
      {"conflict", "conflict keep-both|overwrite|skip"},
      {"proxy", "proxy none|auto|manual [SERVER [USER [PASSWORD]]]"},
      {"download", "download [--resolution RES] [--job ID (and name)] [--v4] [--link ID] DEST [ASSET...]   (review-link password: "
                   "env QUENTA_REVIEW_LINK_PASSWORD)"},
      {"send", "send COMMAND [JSON]   (any command of the worker, as it stands)"},
      {"wait", "wait EVENT   (until the worker sends that event, at most a minute)"},
  };
}

std::string CommandHelp() {
  std::string help = "Session lines (\"upload\" selects the upload side; the download side otherwise):\n";
  for (const auto& [name, text] : CommandNames()) help += "  " + text + "\n";
  help += "  quit\nBlank lines and lines starting with # are skipped.";
  return help;
}

core::Result<Command> ParseCommand(std::string_view line) {
  std::vector<std::string> args = words(line);
  Command c;
  if (args.empty() || args[0].starts_with('#')) return c;
  const std::string word = args[0];
  args.erase(args.begin());
  if (word == "quit") {
    c.quit = true;
    return c;
  }
  if (word == "pause" || word == "resume") {
    const bool upload = takeUpload(args);
    if (args.size() != 1) return usage(word);
    c.type = upload ? "pause-resume-upload-job" : "pause-resume-download-job";
    c.data = {{"responseEvent", word + "-reply"}, {"data", {{"jobId", args[0]}, {"action", word}}}};
    return c;
  }
  if (word == "cancel") {
    const bool upload = takeUpload(args);
    if (args.empty()) return usage(word);
    c.type = upload ? "cancel-upload-jobs" : "cancel-download-jobs";
    c.data = args;
    return c;
  }
  if (word == "throttle") {
    int64_t down = 0, up = 0;
    if (args.size() != 2 || !number(args[0], down) || !number(args[1], up)) return usage(word);
    c.type = "set-transfer-bandwidth";
    c.data = {{"throttle-download", down > 0}, {"download-bandwidth", down},
              {"throttle-upload", up > 0},     {"upload-bandwidth", up}};
    return c;
  }
  if (word == "reorder") {
    const bool upload = takeUpload(args);
    if (args.size() != 3 || (args[1] != "before" && args[1] != "after")) return usage(word);
    c.type = "job-reorder";
    c.data = {{"jobId", args[0]}, {"transferType", upload ? "upload" : "download"}};
    c.data[args[1] == "before" ? "nextJobId" : "prevJobId"] = args[2];
    return c;
  }
  if (word == "conflict") {
    if (args.size() != 1) return usage(word);
    c.type = "update-conflict-setting";
    c.data = args[0];
    return c;
  }
  if (word == "wait") {
    if (args.empty() || args.size() > 2) return usage(word);
    c.waitFor = args[0];
    if (args.size() == 2) {
      const std::size_t eq = args[1].find('=');
      if (eq == std::string::npos || eq == 0) return usage(word);
      c.waitKey = args[1].substr(0, eq);
      c.waitValue = args[1].substr(eq + 1);
    }
    return c;
  }
  if (word == "send") {
    // Any command as it stands, for scripts: "send TYPE JSON".
    if (args.empty()) return usage(word);
    c.type = args[0];
    // The data: everything after the second word, as typed.
    std::string_view rest = line;
    for (int skip = 0; skip < 2; ++skip) {
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      rest.remove_prefix(std::min(rest.size(), rest.find_first_of(" \t")));
    }
    c.data = rest.find_first_not_of(" \t") == std::string::npos ? json(nullptr) : json::parse(rest, nullptr, false);
    if (c.data.is_discarded()) return core::Errorf("send %s: the data is not JSON", args[0]);
    return c;
  }
  if (word == "download") return parseDownload(args);
  if (word == "proxy") {
    if (args.empty() || args.size() > 4) return usage(word);
    c.type = "update-proxy-settings";
    c.data = {{"proxy-setting", args[0]},
              {"proxy-server", args.size() > 1 ? args[1] : ""},
              {"proxy-username", args.size() > 2 ? args[2] : ""},
              {"proxy-password", args.size() > 3 ? args[3] : ""}};
    return c;
  }
  return usage(word);
}

std::vector<std::string> Describe(const std::string& type, const json& data, const std::string& line) {
  if (type.empty()) return {line};  // a plain line of the worker: an error it reports
  if (type == "message" || type == "awake" || type == "refresh-credentials") return {};
  if (type.ends_with("-reply") && data.is_object()) {
    const std::string error = data.value("error", "");
    return {type.substr(0, type.size() - 6) + (error.empty() ? ": done" : ": " + error)};
  }
  if (type == "job-progress" || type == "track-file-progress") return {};  // the progress view shows these
  return {"<- " + line};
}

}  // namespace quenta::driver
