// Session command lines and preference flags.
#include "tools/quenta/commands.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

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

// "upload" (or "download") as the first or last word selects the side;
// the word is taken out.
bool takeUpload(std::vector<std::string>& args) {
  for (const char* side : {"upload", "download"}) {
    if (!args.empty() && args.back() == side) {
      args.pop_back();
      return std::string_view(side) == "upload";
    }
    if (!args.empty() && args.front() == side) {
      args.erase(args.begin());
      return std::string_view(side) == "upload";
    }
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

// One command: its word, its syntax and what it does.
struct CommandInfo {
  const char* name;
  const char* syntax;
  const char* about;
};

constexpr CommandInfo kCommands[] = {
    {"download", "download [--resolution RES] [--job ID] [--v4] [--link ID] DEST [ASSET...]",
     "Download assets (files, folders, version stacks) by id, or everything behind a review link, into DEST"},
    {"upload", "upload PATH... --folder ID [--job ID] [--name NAME] [--allowed-root DIR]... [--v4] [--account ID] "
               "[--log-folder DIR]",
     "Upload local files and folder trees into a folder of the service"},
    {"conform", "conform LIST --folder ID --to DIR [--job ID] [--name NAME] [--account ID] [--resolution RES] [--v4] "
                "[--log-folder DIR]",
     "Download the media an edit list (.edl, .xml, .fcpxml) names, found below a folder of the service"},
    {"bundle", "bundle [--app-version VERSION]", "Write a support bundle to the Desktop"},
    {"pause", "pause JOB [upload]", "Pause a job (a download unless \"upload\" is given)"},
    {"resume", "resume JOB [upload]", "Resume a paused job"},
    {"cancel", "cancel [upload] JOB...", "Cancel jobs"},
    {"throttle", "throttle DOWNLOAD UPLOAD", "Limit the bandwidth, in megabits per second (0: no limit)"},
    {"reorder", "reorder [upload] JOB before|after OTHER", "Move a job before or after another"},
    {"conflict", "conflict keep-both|overwrite|skip", "What a download does when its file exists"},
    {"proxy", "proxy none|auto|manual [SERVER [USER [PASSWORD]]]", "Change the proxy setting"},
    {"send", "send COMMAND [JSON]", "Send any command of the worker as it stands"},
    {"wait", "wait EVENT [KEY=VALUE]", "Wait until the worker sends that event (at most a minute)"},
};

core::Err usage(std::string_view word) {
  for (const CommandInfo& c : kCommands) {
    if (c.name == word) return core::Errorf("usage: %s", c.syntax);
  }
  std::string names;
  for (const CommandInfo& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
  return core::Errorf("unknown command %q (try: %s, quit)", std::string(word), names);
}

// The job of a transfer command: --job (id and name), --name, --account,
// --resolution, --log-folder and --v4, as each command accepts them.
struct JobOptions {
  std::string job, name, account, resolution, logFolder;
  bool v4 = false;

  void Declare(CLI::App& sub, bool withName, bool withAccount, bool withResolution, bool withLogFolder) {
    sub.add_option("--job", job, "The job's id (also its name unless --name is given)");
    if (withName) sub.add_option("--name", name, "The job's name");
    if (withAccount) sub.add_option("--account", account, "The account the folder belongs to");
    if (withResolution) {
      sub.add_option("--resolution", resolution, "A proxy resolution (\"original\" unless given)");
    }
    if (withLogFolder) sub.add_option("--log-folder", logFolder, "Where the job's log goes");
    sub.add_flag("--v4", v4, "The account uses the service's GraphQL API");
  }
  // The request's members; the job id a counter of the kind when none given.
  void Fill(json& request, const char* kind, int64_t& counter) const {
    request["jobId"] = job.empty() ? std::string(kind) + "-" + std::to_string(++counter) : job;
    if (!job.empty()) request["jobName"] = job;
    if (!name.empty()) request["jobName"] = name;
    if (!account.empty()) request["accountId"] = account;
    if (!resolution.empty()) request["proxy"] = resolution;
    if (!logFolder.empty()) request["logFolderPath"] = absolutePath(logFolder).string();
    if (v4) request["accountVersion"] = 4;
  }
};

}  // namespace

// Every value a command line may set. A set parses one line.
struct CommandSet::Values {
  JobOptions job;
  // download
  std::string destination, link;
  std::vector<std::string> assets;
  // upload
  std::vector<std::string> paths, allowedRoots;
  std::string folder;
  // conform
  std::string list, to;
  // bundle
  std::string appVersion = "1.0.0";
  // throttle
  int64_t down = 0, up = 0;
  // pause, resume, cancel, reorder, conflict, proxy, send, wait
  std::vector<std::string> words;
};

namespace {

using Values = CommandSet::Values;

core::Result<Command> buildDownload(const Values& v) {
  static int64_t jobs = 0;
  json request;
  v.job.Fill(request, "download", jobs);
  if (v.assets.empty() && v.link.empty()) return core::Errorf("download: name an ASSET or a --link (%v)", usage("download"));
  request["destination"] = v.destination;
  request["assetIds"] = v.assets;
  if (!v.link.empty()) {
    const char* password = std::getenv("QUENTA_REVIEW_LINK_PASSWORD");
    request["reviewLinkHeaders"] = {{"reviewLinkId", v.link}, {"reviewLinkPassword", password ? password : ""}};
    request["reviewLinkDownloadAll"] = v.assets.empty();
  }
  Command c;
  c.type = "download-assets";
  c.job = request["jobId"].get<std::string>();
  c.data = {{"responseEvent", "download-reply"}, {"data", std::move(request)}};
  // A refused destination is announced before the reply; a planning error
  // after it, so the command is answered once that notice came too.
  c.refusals = {ipc::CodeJSONUnmarshalError, ipc::CodeLogInitializationError, ipc::CodeDownloadPathInvalid};
  c.noticesAfterError = {ipc::CodeDownloadFailed, ipc::CodeSameNameError};
  return c;
}

core::Result<Command> buildUpload(const Values& v) {
  static int64_t jobs = 0;
  json request;
  v.job.Fill(request, "upload", jobs);
  request["folderAssetId"] = v.folder;
  std::vector<std::string> absolute, roots;
  std::set<std::string> holders;
  for (const std::string& text : v.paths) {
    const std::filesystem::path p = absolutePath(text);
    absolute.push_back(p.string());
    holders.insert(p.parent_path().string());
  }
  for (const std::string& root : v.allowedRoots) roots.push_back(absolutePath(root).string());
  // The allowed roots default to the folders that hold the paths.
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

core::Result<Command> buildConform(const Values& v) {
  static int64_t jobs = 0;
  json request;
  v.job.Fill(request, "conform", jobs);
  request["folderAssetId"] = v.folder;
  request["destination"] = absolutePath(v.to).string();
  request["listPath"] = absolutePath(v.list).string();
  if (!request.contains("jobName")) request["jobName"] = absolutePath(v.list).filename().string();
  Command c;
  c.type = "conform-download";
  c.job = request["jobId"].get<std::string>();
  c.data = std::move(request);
  // The worker answers a refused conform with a notice and no job.
  c.refusals = {ipc::CodeJSONUnmarshalError, ipc::CodeLogInitializationError, ipc::CodeExtractionError};
  return c;
}

core::Result<Command> buildBundle(const Values& v) {
  Command c;
  c.type = "generate-support-bundle";
  c.data = {{"responseEvent", "bundle-reply"}, {"data", {{"appVersion", v.appVersion}}}};
  c.refusals = {ipc::CodeJSONUnmarshalError};
  c.noticesAfterError = {ipc::CodeSupportBundleFailed};
  return c;
}

core::Result<Command> buildPauseResume(const std::string& word, std::vector<std::string> args) {
  const bool upload = takeUpload(args);
  if (args.size() != 1) return usage(word);
  Command c;
  c.type = upload ? "pause-resume-upload-job" : "pause-resume-download-job";
  c.data = {{"responseEvent", word + "-reply"}, {"data", {{"jobId", args[0]}, {"action", word}}}};
  return c;
}

core::Result<Command> buildCancel(std::vector<std::string> args) {
  const bool upload = takeUpload(args);
  if (args.empty()) return usage("cancel");
  Command c;
  c.type = upload ? "cancel-upload-jobs" : "cancel-download-jobs";
  c.data = args;
  return c;
}

core::Result<Command> buildThrottle(const Values& v) {
  Command c;
  c.type = "set-transfer-bandwidth";
  c.data = {{"throttle-download", v.down > 0}, {"download-bandwidth", v.down},
            {"throttle-upload", v.up > 0},     {"upload-bandwidth", v.up}};
  return c;
}

core::Result<Command> buildReorder(std::vector<std::string> args) {
  const bool upload = takeUpload(args);
  if (args.size() != 3 || (args[1] != "before" && args[1] != "after")) return usage("reorder");
  Command c;
  c.type = "job-reorder";
  c.data = {{"jobId", args[0]}, {"transferType", upload ? "upload" : "download"}};
  c.data[args[1] == "before" ? "nextJobId" : "prevJobId"] = args[2];
  return c;
}

core::Result<Command> buildProxy(const std::vector<std::string>& args) {
  Command c;
  c.type = "update-proxy-settings";
  c.data = {{"proxy-setting", args[0]},
            {"proxy-server", args.size() > 1 ? args[1] : ""},
            {"proxy-username", args.size() > 2 ? args[2] : ""},
            {"proxy-password", args.size() > 3 ? args[3] : ""}};
  return c;
}

// "send TYPE JSON": the data as typed (words joined by blanks).
core::Result<Command> buildSend(const std::vector<std::string>& args) {
  Command c;
  c.type = args[0];
  std::string rest;
  for (size_t i = 1; i < args.size(); ++i) rest += (i > 1 ? " " : "") + args[i];
  c.data = rest.find_first_not_of(" \t") == std::string::npos ? json(nullptr) : json::parse(rest, nullptr, false);
  if (c.data.is_discarded()) return core::Errorf("send %s: the data is not JSON", args[0]);
  return c;
}

core::Result<Command> buildWait(const std::vector<std::string>& args) {
  Command c;
  c.waitFor = args[0];
  if (args.size() == 2) {
    const std::size_t eq = args[1].find('=');
    if (eq == std::string::npos || eq == 0) return usage("wait");
    c.waitKey = args[1].substr(0, eq);
    c.waitValue = args[1].substr(eq + 1);
  }
  return c;
}

}  // namespace

CommandSet::CommandSet(CLI::App& app) : v_(std::make_unique<Values>()) {
  Values& v = *v_;
  auto add = [&](const CommandInfo& info, std::function<core::Result<Command>()> build) {
    CLI::App* sub = app.add_subcommand(info.name, info.about);
    sub->footer(std::string("Syntax: ") + info.syntax);
    subs_.emplace_back(sub, std::move(build));
    return sub;
  };
  auto info = [](std::string_view name) -> const CommandInfo& {
    for (const CommandInfo& c : kCommands) {
      if (c.name == name) return c;
    }
    return kCommands[0];
  };

  CLI::App* download = add(info("download"), [&v] { return buildDownload(v); });
  download->add_option("DEST", v.destination, "The folder the assets are downloaded into")->required();
  download->add_option("ASSET", v.assets, "Ids of the assets (none with --link: everything behind the link)");
  download->add_option("--link", v.link,
                       "A review link's id: its assets (its password: env QUENTA_REVIEW_LINK_PASSWORD)");
  v.job.Declare(*download, false, false, true, false);

  CLI::App* upload = add(info("upload"), [&v] { return buildUpload(v); });
  upload->add_option("PATH", v.paths, "Local files and folders to upload")->required()->check(CLI::ExistingPath);
  upload->add_option("--folder", v.folder, "The id of the service's folder they go into")->required();
  upload->add_option("--allowed-root", v.allowedRoots,
                     "A local folder the paths must lie in (repeatable; default: the folders that hold them)");
  v.job.Declare(*upload, true, true, false, true);

  CLI::App* conform = add(info("conform"), [&v] { return buildConform(v); });
  conform->add_option("LIST", v.list, "The edit list: .edl, .xml or .fcpxml")->required()->check(CLI::ExistingFile);
  conform->add_option("--folder", v.folder, "The id of the service's folder whose subtree holds the media")->required();
  conform->add_option("--to", v.to, "The local folder the media are downloaded into")->required();
  v.job.Declare(*conform, true, true, true, true);

  CLI::App* bundle = add(info("bundle"), [&v] { return buildBundle(v); });
  bundle->add_option("--app-version", v.appVersion, "The app version the bundle names");

  for (const char* word : {"pause", "resume"}) {
    CLI::App* sub = add(info(word), [&v, w = std::string(word)] { return buildPauseResume(w, v.words); });
    sub->add_option("JOB", v.words, "The job's id, then \"upload\" for an upload job")->required()->expected(1, 2);
  }
  CLI::App* cancel = add(info("cancel"), [&v] { return buildCancel(v.words); });
  cancel->add_option("JOB", v.words, "\"upload\" for upload jobs, then the jobs' ids")->required();

  CLI::App* throttle = add(info("throttle"), [&v] { return buildThrottle(v); });
  for (auto [name, limit, side] : {std::tuple{"DOWNLOAD", &v.down, "downloads"}, std::tuple{"UPLOAD", &v.up, "uploads"}}) {
    throttle->add_option(name, *limit, std::string("Megabits per second for ") + side + " (0: no limit)")
        ->required()
        ->check(CLI::NonNegativeNumber);
  }

  CLI::App* reorder = add(info("reorder"), [&v] { return buildReorder(v.words); });
  reorder->add_option("ORDER", v.words, "[upload] JOB before|after OTHER")->required()->expected(3, 4);

  CLI::App* conflict = add(info("conflict"), [&v] {
    Command c;
    c.type = "update-conflict-setting";
    c.data = v.words.front();
    return core::Result<Command>(std::move(c));
  });
  conflict->add_option("SETTING", v.words, "keep-both, overwrite or skip")
      ->required()
      ->expected(1)
      ->check(CLI::IsMember({"keep-both", "overwrite", "skip"}));

  CLI::App* proxy = add(info("proxy"), [&v] { return buildProxy(v.words); });
  proxy->add_option("SETTING", v.words, "none, auto or manual, then the manual proxy's server, user and password")
      ->required()
      ->expected(1, 4);

  CLI::App* send = add(info("send"), [&v] { return buildSend(v.words); });
  send->add_option("COMMAND", v.words, "The command's type, then its data as JSON")->required();
  send->allow_extras(false);

  CLI::App* wait = add(info("wait"), [&v] { return buildWait(v.words); });
  wait->add_option("EVENT", v.words, "The event's type, then KEY=VALUE its data must hold")->required()->expected(1, 2);
}

CommandSet::~CommandSet() = default;

std::vector<CLI::App*> CommandSet::Subcommands() const {
  std::vector<CLI::App*> out;
  for (const auto& [sub, build] : subs_) out.push_back(sub);
  return out;
}

core::Result<Command> CommandSet::Parsed() const {
  for (const auto& [sub, build] : subs_) {
    if (sub->parsed()) return build();
  }
  return core::NewErr("no command given");
}

std::string CommandHelp() {
  std::string help = "Session lines (\"upload\" selects the upload side; the download side otherwise):\n";
  for (const CommandInfo& c : kCommands) help += std::string("  ") + c.syntax + "\n";
  help += "  quit\nBlank lines and lines starting with # are skipped. \"COMMAND --help\" on a line (or\n"
          "`quenta COMMAND --help`) describes a command's options.";
  return help;
}

namespace {

// One line's words as CLI11 parses them; a line that asks for help gets
// it as its command's help text.
core::Result<Command> parseWords(std::vector<std::string> words) {
  Command c;
  if (words.empty() || words[0].starts_with('#')) return c;
  if (words[0] == "quit" && words.size() == 1) {
    c.quit = true;
    return c;
  }
  CLI::App app{"a session line"};
  app.require_subcommand(1, 1);
  CommandSet set(app);
  CLI::App* sub = nullptr;
  for (CLI::App* candidate : set.Subcommands()) {
    if (candidate->get_name() == words[0]) sub = candidate;
  }
  if (sub == nullptr) return usage(words[0]);
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    c.help = sub->help();
    return c;
  } catch (const CLI::ParseError& e) {
    return core::Errorf("%s: %s (%v)", sub->get_name(), e.what(), usage(sub->get_name()));
  }
  return set.Parsed();
}

}  // namespace

core::Result<Command> ParseCommand(std::string_view line) {
  std::vector<std::string> args = words(line);
  if (args.empty() || args[0].starts_with('#')) return Command{};
  // "send TYPE JSON": the data as typed, JSON quotes and all.
  if (args[0] == "send" && args.size() > 2) {
    std::string_view rest = line;
    for (int skip = 0; skip < 2; ++skip) {
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      rest.remove_prefix(std::min(rest.size(), rest.find_first_of(" \t")));
    }
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    return parseWords({args[0], args[1], std::string(rest)});
  }
  auto [quoted, err] = quotedWords(line);
  if (err) return err;
  return parseWords(std::move(quoted));
}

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

std::vector<std::string> Describe(const std::string& type, const json& data, const std::string& line) {
  if (type.empty()) return {line};  // a plain line of the worker: an error it reports
  if (type == "message" || type == "awake" || type == "refresh-credentials") return {};
  if (type.ends_with("-reply") && data.is_object()) {
    const std::string error = TextMember(data, "error");
    const std::string log = TextMember(data, "logFilePath");
    const std::string bundle = TextMember(data, "bundlePath");
    if (!bundle.empty()) return {"support bundle: " + bundle};
    // A reply says the request was taken (or why not); a job's end is
    // shown by the progress view.
    return {type.substr(0, type.size() - 6) + (error.empty() ? ": accepted" : ": " + error) +
            (log.empty() ? "" : " (log: " + log + ")")};
  }
  if (type == "job-progress" || type == "track-file-progress") return {};  // the progress view shows these
  return {"<- " + line};
}

}  // namespace quenta::driver
