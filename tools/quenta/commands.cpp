// Session command lines and preference flags.
#include "tools/quenta/commands.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "core/format.h"
#include "ipc/message.h"

namespace quenta::driver {

namespace {

using nlohmann::json;

// Splits at white space without regard to quotes. ParseCommand uses it only to recognise blank
// lines, comments and "send"; other commands are split by quotedWords.
std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The words of a line as a shell splits them: at blanks, with "..." and
// '...' quoting (the quotes removed) and a backslash outside single quotes
// keeping the next character as it is ("My\ Trip", "My Trip").
core::Result<std::vector<std::string>> quotedWords(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  // Tells an empty quoted word from no word at all: an opening quote sets it, so "" yields an
  // empty argument, while a run of blanks yields nothing.
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Tested before the quote cases, so an escaped quote neither opens nor closes anything. A
    // backslash that ends the line has nothing to keep and is handled as an ordinary character.
    if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(std::move(word));
      // The word was moved from, which leaves its content unspecified; clear() makes it empty for
      // the next one.
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) return core::Errorf("the line has an unclosed %c quote: %s", quote, std::string(line));
  if (inWord) out.push_back(std::move(word));
  return out;
}

// Accepts a whole non-negative decimal number. from_chars stops at the first foreign character, so
// the end is compared too: "12x" is refused, as are "-3", an empty text and a value too large for
// int64_t.
bool number(const std::string& text, int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// Finds the help text of a known command in CommandNames. A command that parseArgs handles but
// CommandNames lacks would be reported here as unknown, so a new one has to be entered there, and
// in the list of suggestions below.
core::Err usage(std::string_view word) {
  for (const auto& [name, help] : CommandNames()) {
    if (name == word) return core::Errorf("usage: %s", help);
  }
  return core::Errorf("unknown command %q (try: download, upload, conform, bundle, pause, resume, cancel, throttle, reorder, conflict, proxy, send, "
                      "wait, quit)",
                      std::string(word));
}

// Declared early because both public parsers call it, while its definition follows them in the
// second unnamed namespace, which is the same one within a translation unit.
core::Result<Command> parseArgs(std::vector<std::string> args, std::string_view sendData);

// "upload" as the first or last argument selects the upload side.
bool takeUpload(std::vector<std::string>& args) {
  // The last word is looked at before the first, and one word at most is removed. With "cancel
  // upload A B" the words A and B remain and the result is true.
  if (!args.empty() && args.back() == "upload") {
    args.pop_back();
    return true;
  }
  if (!args.empty() && args.front() == "upload") {
    args.erase(args.begin());
    return true;
  }
  // The download side is the default, but naming it is allowed; the word is dropped so that it is
  // not taken for a job.
  if (!args.empty() && (args.back() == "download" || args.front() == "download")) {
    if (args.back() == "download") args.pop_back(); else args.erase(args.begin());
  }
  return false;
}

// A local path made absolute against the working folder, without a
// trailing separator (links stay: the worker resolves them itself).
std::filesystem::path absolutePath(const std::string& text) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(text, ec);
  if (ec) p = text;
  p = p.lexically_normal();
  // A trailing slash leaves an empty last element, so "/a/b/" becomes "/a/b". The root has no
  // relative part and stays "/", and callers can rely on filename() for other paths.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// The value of the option at args[i], "--flag VALUE" (i moves to the value)
// or "--flag=VALUE"; word becomes the flag alone. Errors name the command.
core::Result<std::string> valueFlag(const std::vector<std::string>& args, size_t& i, std::string& word,
                                    const std::set<std::string>& flags, std::string_view command) {
  std::string value;
  // Only the first "=" separates, so "--name=a=b" gives the value "a=b". The caller's word is
  // shortened to "--name", which it then compares.
  const size_t eq = word.find('=');
  if (eq != std::string::npos) {
    value = word.substr(eq + 1);
    word.resize(eq);
  }
  if (!flags.contains(word)) return core::Errorf("%s: unknown option %s (%v)", command, word, usage(command));
  // The next word is taken whatever it looks like, even when it begins with "--". Moving i makes
  // the caller's loop skip it. The option name is checked first, so an unknown option consumes
  // nothing.
  if (eq == std::string::npos && i + 1 < args.size()) value = args[++i];
  // Covers an option at the end of the line, "--job=" and an empty quoted value alike.
  if (value.empty()) return core::Errorf("%s: %s needs a value (%v)", command, word, usage(command));
  return value;
}

// The options of the transfer commands: --folder, --job (id and name),
// --name, --account, --resolution (proxies of that resolution) and
// --log-folder (made absolute); each command accepts its own set.
void setJobFlag(json& request, const std::string& flag, const std::string& value) {
  if (flag == "--folder") {
    request["folderAssetId"] = value;
  } else if (flag == "--job") {
    request["jobId"] = value;
    request["jobName"] = value;
  } else if (flag == "--name") {
    request["jobName"] = value;
  } else if (flag == "--account") {
    request["accountId"] = value;
  } else if (flag == "--resolution") {
    request["proxy"] = value;
  } else if (flag == "--log-folder") {
    request["logFolderPath"] = absolutePath(value).string();
  }
}

// "download [--resolution RES] [--job ID] [--v4] [--link ID] DEST [ASSET...]":
// the assets by id, or everything behind a review link.
core::Result<Command> parseDownload(const std::vector<std::string>& words) {
  // The counter lasts for the whole process and grows with each call, also one that ends in an
  // error. Default ids therefore do not repeat within a run: "download-1", "download-2". A --job
  // option replaces the default.
  static int64_t jobs = 0;
  json request = {{"jobId", "download-" + std::to_string(++jobs)}};
  std::string link;
  std::vector<std::string> args;  // the destination and the assets
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (!word.starts_with("--")) {
      args.push_back(word);
      continue;
    }
    // Handled before valueFlag because it takes no value; otherwise it would be refused as an
    // unknown option.
    if (word == "--v4") {
      request["accountVersion"] = 4;
      continue;
    }
    static const std::set<std::string> kValueFlags = {"--resolution", "--job", "--link"};
    auto [value, err] = valueFlag(words, i, word, kValueFlags, "download");
    if (err) return err;
    if (word == "--link") {
      link = value;
    } else {
      setJobFlag(request, word, value);
    }
  }
  // A destination alone is enough only with a review link. Without one at least one asset id has
  // to follow.
  if (args.empty() || (args.size() == 1 && link.empty())) return usage("download");
  request["destination"] = args[0];
  request["assetIds"] = std::vector<std::string>(args.begin() + 1, args.end());
  if (!link.empty()) {
    const char* password = std::getenv("QUENTA_REVIEW_LINK_PASSWORD");
    request["reviewLinkHeaders"] = {{"reviewLinkId", link}, {"reviewLinkPassword", password ? password : ""}};
    // Naming no assets asks for everything behind the link; ids after the destination limit the
    // request to those.
    request["reviewLinkDownloadAll"] = args.size() == 1;
  }
  Command c;
  c.type = "download-assets";
  // Read before the request is moved into the data below; afterwards the id would no longer be
  // there.
  c.job = request["jobId"].get<std::string>();
  c.data = {{"responseEvent", "download-reply"}, {"data", std::move(request)}};
  // A refused destination is announced before the reply; a planning error
  // after it, so the command is answered once that notice came too.
  c.refusals = {ipc::CodeJSONUnmarshalError, ipc::CodeLogInitializationError, ipc::CodeDownloadPathInvalid};
  c.noticesAfterError = {ipc::CodeDownloadFailed, ipc::CodeSameNameError};
  return c;
}


// "upload PATH... --folder ID [--job ID] [--name NAME] [--allowed-root
// DIR]... [--v4] [--account ID] [--log-folder DIR]": flags before or after
// the paths ("--" ends them). The allowed roots default to the folders that
// hold the paths.
core::Result<Command> parseUpload(const std::vector<std::string>& args) {
  static int64_t jobs = 0;
  json request = {{"jobId", "upload-" + std::to_string(++jobs)}};
  std::vector<std::string> paths, roots;
  // Turned off by a lone "--"; from then on words that begin with "--" are paths too, so a file
  // named "--cut.mov" can be given.
  bool flags = true;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    if (!flags || !word.starts_with("--")) {
      paths.push_back(word);
      continue;
    }
    if (word == "--") {
      flags = false;
      continue;
    }
    if (word == "--v4") {
      request["accountVersion"] = 4;
      continue;
    }
    static const std::set<std::string> kValueFlags = {"--folder", "--job", "--name", "--account", "--allowed-root",
                                                      "--log-folder"};
    auto [value, err] = valueFlag(args, i, word, kValueFlags, "upload");
    if (err) return err;
    if (word == "--allowed-root") {
      roots.push_back(absolutePath(value).string());
    } else {
      setJobFlag(request, word, value);
    }
  }
  // Only presence is checked here: the folder id goes to the worker as given, while the paths are
  // looked up below.
  if (!request.contains("folderAssetId") || paths.empty()) return usage("upload");
  std::vector<std::string> absolute;
  // A set, so a folder holding several of the paths is listed once.
  std::set<std::string> holders;
  for (const std::string& text : paths) {
    const std::filesystem::path p = absolutePath(text);
    std::error_code ec;
    // exists() reports a missing file without setting an error code, so one is supplied for the
    // message; a code already set, such as denied access, is kept. The first path that fails ends
    // the whole command.
    if (!std::filesystem::exists(p, ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return core::Errorf("upload: %s: %s", text, ec.message());
    }
    absolute.push_back(p.string());
    holders.insert(p.parent_path().string());
  }
  // Roots given by option replace the default and are not added to it. Without them, /a/x, /a/y
  // and /b/z give the roots /a and /b.
  if (roots.empty()) roots.assign(holders.begin(), holders.end());
  request["paths"] = absolute;
  request["allowedRoots"] = roots;
  Command c;
  c.type = "upload-paths";
  c.job = request["jobId"].get<std::string>();
  c.data = {{"responseEvent", "upload-reply"}, {"data", std::move(request)}};
  c.refusals = {ipc::CodeJSONUnmarshalError, ipc::CodeUploadPathInvalid};
  c.noticesAfterError = {ipc::CodeUploadFailed};
  return c;
}

// "conform LIST --folder ID --to DIR [--job ID] [--name NAME] [--account ID]
// [--resolution RES] [--v4] [--log-folder DIR]": the media of an edit list
// found in a folder's subtree, downloaded into DIR.
core::Result<Command> parseConform(const std::vector<std::string>& args) {
  static int64_t jobs = 0;
  json request = {{"jobId", "conform-" + std::to_string(++jobs)}};
  std::string list;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    if (!word.starts_with("--")) {
      // One edit list per command: a second word without dashes is an error, not another list.
      if (!list.empty()) return usage("conform");
      list = word;
      continue;
    }
    if (word == "--v4") {
      request["accountVersion"] = 4;
      continue;
    }
    static const std::set<std::string> kValueFlags = {"--folder", "--to", "--job", "--name",
                                                      "--account", "--resolution", "--log-folder"};
    auto [value, err] = valueFlag(args, i, word, kValueFlags, "conform");
    if (err) return err;
    if (word == "--to") {
      request["destination"] = absolutePath(value).string();
    } else {
      setJobFlag(request, word, value);
    }
  }
  // The list, the folder and the destination are all required. The last two are recognised by the
  // members that their options have set.
  if (list.empty() || !request.contains("folderAssetId") || !request.contains("destination")) {
    return usage("conform");
  }
  request["listPath"] = absolutePath(list).string();
  // --job and --name both set the job name; when neither was given, "/cuts/reel.edl" names the job
  // "reel.edl".
  if (!request.contains("jobName")) request["jobName"] = absolutePath(list).filename().string();
  Command c;
  c.type = "conform-download";
  c.job = request["jobId"].get<std::string>();
  // The request is itself the data here, without the responseEvent wrapper used by download and
  // upload. The id had to be copied out before this move.
  c.data = std::move(request);
  // The worker answers a refused conform with a notice and no job.
  c.refusals = {ipc::CodeJSONUnmarshalError, ipc::CodeLogInitializationError, ipc::CodeExtractionError};
  return c;
}

// "bundle [--app-version VERSION]": a support bundle on the Desktop.
core::Result<Command> parseBundle(const std::vector<std::string>& args) {
  std::string version = "1.0.0";
  // Only the two-word form is accepted; "--app-version=2.0" is a single word and ends in the usage
  // error.
  if (args.size() == 2 && args[0] == "--app-version") {
    version = args[1];
  } else if (!args.empty()) {
    return usage("bundle");
  }
  Command c;
  c.type = "generate-support-bundle";
  // The double braces around appVersion make an object with one member. With a single pair the
  // JSON library would build an array of two texts.
  c.data = {{"responseEvent", "bundle-reply"}, {"data", {{"appVersion", version}}}};
  c.refusals = {ipc::CodeJSONUnmarshalError};
  c.noticesAfterError = {ipc::CodeSupportBundleFailed};
  return c;
}

}  // namespace

// The options are bound to the members of f, which are written when cli parses, so f must outlive
// that parse. The conflict and proxy texts are not checked here. The password is read at once,
// during this call.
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

// Each throttle switch is derived from its limit: 0 gives false with bandwidth 0, and 50 gives
// true with 50. The member names match those sent by the "throttle" and "proxy" session commands.
json Preferences(const PreferenceFlags& f) {
  return {{"throttle-download", f.downloadLimit > 0}, {"download-bandwidth", f.downloadLimit},
          {"throttle-upload", f.uploadLimit > 0},     {"upload-bandwidth", f.uploadLimit},
          {"conflict-resolution", f.conflict},        {"proxy-setting", f.proxy},
          {"proxy-server", f.proxyServer},            {"proxy-username", f.proxyUser},
          {"proxy-password", f.proxyPassword}};
}

// Each entry pairs the command word, which usage looks up, with the line shown for it. CommandHelp
// prints the entries in this order and adds "quit" itself.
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
      {"upload", "upload PATH... --folder ID [--job ID (and name)] [--name NAME] [--allowed-root DIR]... [--v4] "
                 "[--account ID] [--log-folder DIR]   (allowed roots: the folders holding the paths unless given)"},
      {"conform", "conform LIST --folder ID --to DIR [--job ID (and name)] [--name NAME] [--account ID] "
                  "[--resolution RES] [--v4] [--log-folder DIR]   (the media of an edit list: .edl, .xml, .fcpxml)"},
      {"bundle", "bundle [--app-version VERSION]   (a support bundle on the Desktop)"},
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
  // Blank lines and comments give an empty Command and no error, so a script can contain them.
  if (args.empty() || args[0].starts_with('#')) return Command{};
  // "send TYPE JSON": the data as typed, JSON quotes and all.
  if (args[0] == "send") {
    std::string_view rest = line;
    // Each pass drops the blanks and then one word, first "send" and then the type. For send T
    // {"a": "b c"} the data with its leading blank is left. When nothing is found, npos is cut to
    // the remaining size, so a short line leaves an empty rest.
    for (int skip = 0; skip < 2; ++skip) {
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      rest.remove_prefix(std::min(rest.size(), rest.find_first_of(" \t")));
    }
    return parseArgs(std::move(args), rest);
  }
  // Reached only by commands other than "send", whose JSON would lose its quotes here. An unclosed
  // quote is reported before the command word is looked at.
  auto [quoted, err] = quotedWords(line);
  if (err) return err;
  return parseArgs(std::move(quoted), "");
}

// For words that are already split. The data of "send" is joined again from the third word on with
// single blanks: "[1," and "2]" become "[1, 2]". It is a text of its own, built before args is
// moved away.
core::Result<Command> ParseCommandArgs(std::vector<std::string> args) {
  std::string rest;
  for (size_t i = 2; i < args.size(); ++i) rest += (i > 2 ? " " : "") + args[i];
  return parseArgs(std::move(args), rest);
}

namespace {

core::Result<Command> parseArgs(std::vector<std::string> args, std::string_view sendData) {
  Command c;
  // ParseCommandArgs comes here without the check that ParseCommand makes, so empty input and
  // comments are handled again.
  if (args.empty() || args[0].starts_with('#')) return c;
  // A copy, because the next line erases the element it came from. The parsers called below
  // therefore see only the arguments.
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
    // The command word serves twice, as the action and as the start of the reply's name. Describe
    // cuts "-reply" off again, so a successful pause reads "pause: done".
    c.data = {{"responseEvent", word + "-reply"}, {"data", {{"jobId", args[0]}, {"action", word}}}};
    return c;
  }
  if (word == "cancel") {
    const bool upload = takeUpload(args);
    if (args.empty()) return usage(word);
    c.type = upload ? "cancel-upload-jobs" : "cancel-download-jobs";
    // The data is a plain array of the job ids, one or more, with no object around it.
    c.data = args;
    return c;
  }
  if (word == "throttle") {
    int64_t down = 0, up = 0;
    // Both numbers are required, also when only one side is to be limited: "throttle 0 50" leaves
    // downloads unlimited and limits uploads to 50.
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
    // The other job is named by its place relative to the moved one. "reorder A before B" sends B
    // as nextJobId, and "reorder A after B" sends B as prevJobId.
    c.data[args[1] == "before" ? "nextJobId" : "prevJobId"] = args[2];
    return c;
  }
  if (word == "conflict") {
    if (args.size() != 1) return usage(word);
    c.type = "update-conflict-setting";
    // Sent as a bare JSON string and not compared with the three choices named in the help.
    c.data = args[0];
    return c;
  }
  // Fills only the wait fields and leaves the type empty.
  if (word == "wait") {
    if (args.empty() || args.size() > 2) return usage(word);
    c.waitFor = args[0];
    // An optional second word narrows the wait by KEY=VALUE, split at the first "=": "state=a=b"
    // gives the key "state" and the value "a=b". The key must not be empty, but the value may be.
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
    const std::string_view rest = sendData;
    // Missing data becomes JSON null. The last argument makes parse() return a discarded value for
    // bad JSON and not throw, which the next line turns into an error.
    c.data = rest.find_first_not_of(" \t") == std::string::npos ? json(nullptr) : json::parse(rest, nullptr, false);
    if (c.data.is_discarded()) return core::Errorf("send %s: the data is not JSON", args[0]);
    return c;
  }
  if (word == "download") return parseDownload(args);
  if (word == "upload") return parseUpload(args);
  if (word == "conform") return parseConform(args);
  if (word == "bundle") return parseBundle(args);
  if (word == "proxy") {
    // The setting is required; server, user and password may be left off from the end, and those
    // left off are sent as empty texts.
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

}  // namespace

// Gives an empty text when data is not an object, the member is absent or it is not a string, so
// callers cannot tell these cases from an empty member.
std::string TextMember(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for the JSON value true; the number 1 and the text "true" both count as false.
bool FlagMember(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Returns the lines to show for one event of the worker, and an empty list keeps it silent. The
// order of the tests matters, since what no earlier case has taken is shown in raw form at the
// end.
std::vector<std::string> Describe(const std::string& type, const json& data, const std::string& line) {
  if (type.empty()) return {line};  // a plain line of the worker: an error it reports
  if (type == "message" || type == "awake" || type == "refresh-credentials") return {};
  // A reply whose data is not an object has no members to read and falls through to the raw line.
  if (type.ends_with("-reply") && data.is_object()) {
    const std::string error = TextMember(data, "error");
    const std::string log = TextMember(data, "logFilePath");
    const std::string bundle = TextMember(data, "bundlePath");
    // A bundle path decides the text by itself; an error or log path in the same reply is not
    // shown.
    if (!bundle.empty()) return {"support bundle: " + bundle};
    // Six is the length of "-reply". An "upload-reply" without an error and with the log
    // /tmp/u.log reads "upload: done (log: /tmp/u.log)"; with an error, its text replaces "done".
    return {type.substr(0, type.size() - 6) + (error.empty() ? ": done" : ": " + error) +
            (log.empty() ? "" : " (log: " + log + ")")};
  }
  if (type == "job-progress" || type == "track-file-progress") return {};  // the progress view shows these
  return {"<- " + line};
}

}  // namespace quenta::driver
