// LookupPAC: fetch, evaluate (pac_runner), read the answer.
#include "proxy/pac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/format.h"
#include "core/io.h"
#include "core/timing.h"
#include "net/http_client.h"
#include "proxy/pac_runner.h"
#include "proxy/text.h"

namespace quenta::proxy {
namespace {

core::Result<std::string> readScriptFile(const net::Url& address) {
  if (!address.host.empty() && address.host != "localhost") {
    return core::Errorf("proxy script address %s: a file address names no other host", address.Redacted());
  }
  auto [path, err] = net::Unescape(address.path, false);
  if (err) return err;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::SysError("reading the proxy script", path, errno);
  std::string text;
  // Failures after the open are kept here instead of returned at once, so every path reaches the
  // single close below. Each message is built from errno before close can overwrite it.
  core::Err failure;
  struct stat st{};
  // The check uses the open descriptor, not the path, so the file examined is the one that is
  // read. Directories and devices stop here.
  if (fstat(fd, &st) != 0) {
    failure = core::SysError("reading the proxy script", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    failure = core::Errorf("reading the proxy script %s: not a regular file", path);
  } else {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = core::SysError("reading the proxy script", path, errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Checked after each append, so a script of exactly 8388608 bytes passes, and text
      // overshoots the limit by at most one buffer of 65536 bytes.
      if (text.size() > detail::kMaxScriptSize) {
        failure = core::Errorf("reading the proxy script %s: larger than %d bytes", path, detail::kMaxScriptSize);
        break;
      }
    }
  }
  close(fd);
  if (failure) return failure;
  return text;
}

// One client for every script download, never through a proxy. Never
// destroyed: lookups may run while the process ends.
const std::shared_ptr<net::HTTPClient>& scriptClient() {
  // Initialised once, even when several threads arrive together; later calls share the same
  // client.
  static const auto* client = new std::shared_ptr<net::HTTPClient>(net::CreateHTTPClient(
      [](const net::Url&) { return core::Result<std::optional<net::Url>>(std::optional<net::Url>()); }));
  return *client;
}

// The body gathers in text through the second callback, and is returned only when Stream reports
// no error, so a partial script never reaches evaluation.
core::Result<std::string> downloadScript(const net::Url& address, core::Clock::time_point deadline) {
  auto [ctx, cancel] = core::WithDeadline(core::Background(), deadline);
  net::Request req;
  req.url = address;
  req.ctx = ctx;
  std::string text;
  auto [resp, err] = scriptClient()->Stream(
      req,
      [&](const net::Response& head) -> core::Err {
        // Only 200 counts: another success status such as 204 is an error too.
        if (head.status != 200) {
          return core::Errorf("fetching the proxy script %s: status %d", address.Redacted(), head.status);
        }
        return nullptr;
      },
      [&](std::string_view piece) -> core::Err {
        text.append(piece);
        if (text.size() > detail::kMaxScriptSize) {
          return core::Errorf("fetching the proxy script %s: larger than %d bytes", address.Redacted(),
                              detail::kMaxScriptSize);
        }
        return nullptr;
      });
  // Called before err is looked at, so that success and failure both release the context.
  cancel();
  if (err) return err;
  return text;
}

}  // namespace

namespace detail {

// For "PROXY h:8080; DIRECT" the first entry is "PROXY h:8080", its parts are "PROXY" and
// "h:8080", and the result is //h:8080. Without a semicolon, find gives npos and substr keeps the
// whole answer.
core::Result<std::optional<net::Url>> parsePACReturn(std::string_view result) {
  const std::string_view first = TrimASCIISpace(result.substr(0, result.find(';')));
  if (first == "DIRECT") return std::optional<net::Url>();
  std::vector<std::string_view> parts;
  // Two blanks in a row produce an empty part, which does no harm because only the last part is
  // used. Trimming beforehand keeps that last part from being empty after a trailing blank.
  for (std::size_t at = 0;;) {
    const auto blank = first.find(' ', at);
    parts.push_back(first.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  if (parts.size() < 2) return std::optional<net::Url>();
  std::string address(parts.back());
  if (address.find('/') == std::string::npos) address = "//" + address;
  auto [url, err] = net::ParseURL(address);
  if (err) return err;
  return std::optional<net::Url>(std::move(url));
}

}  // namespace detail

core::Result<std::string> FetchPACScript(std::string_view address, core::Clock::time_point deadline) {
  auto [url, err] = net::ParseURL(address);
  if (err) return err;
  if (url.scheme == "file") return readScriptFile(url);
  if (url.scheme == "http" || url.scheme == "https") return downloadScript(url, deadline);
  return core::Errorf("proxy script address %s: unsupported scheme %q", url.Redacted(), url.scheme);
}

core::Result<std::optional<net::Url>> EvaluatePAC(std::string_view script, const net::Url& target,
                                                  core::Clock::time_point deadline) {
  auto [answer, err] = RunPACScript(script, target.scheme + "://" + target.HostPort(), target.host, deadline);
  if (err) return err;
  return detail::parsePACReturn(answer);
}

core::Result<std::optional<net::Url>> LookupPAC(std::string_view scriptAddress, std::string_view inputURL) {
  // One absolute time covers both steps: whatever the fetch uses up is no longer there for the
  // evaluation. The target is parsed before fetching, so a malformed one costs no download.
  const auto deadline = core::Clock::now() + core::timing().pacDeadline;
  auto [target, err] = net::ParseURL(inputURL);
  if (err) return err;
  auto [script, ferr] = FetchPACScript(scriptAddress, deadline);
  if (ferr) return ferr;
  return EvaluatePAC(script, target, deadline);
}

}  // namespace quenta::proxy
