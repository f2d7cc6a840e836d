// Envelope parsing, the canonical signed body, line checking and the reading
// task that feeds the event bus.
#include "ipc/auth_reader.h"

#include "core/diag_log.h"
#include "core/format.h"
#include "core/json_scan.h"
#include "core/sync_pipe.h"
#include "core/task.h"
#include "core/utf8.h"

namespace quenta::ipc {

namespace json = core::json;

namespace {

// Turns a raw line stream into a stream of verified lines. A reading task takes each line, parses
// its envelope, rebuilds the signed body from the decoded fields, compares the codes and appends
// the stripped line to a batch, which goes to the consumer through a synchronous pipe. The task
// and the returned reader share ownership of one state object holding input, pipe and
// authenticator, so either side can finish first.
core::Err kindError(std::string_view value, std::string_view field, std::string_view type) {
  return core::Errorf("json: cannot unmarshal %s into field %s of type %s",
                      json::KindName(json::KindOf(value)), field, type);
}

}  // namespace

// Absent members keep their defaults, and presence is not checked here: transformLine rejects the
// empty type, zero seq and empty mac that result.
core::Result<Envelope> parseEnvelope(std::string_view line) {
  Envelope env;
  core::Err err = json::ForEachMember(line, [&](std::string_view name, std::string_view value) -> core::Err {
    json::Kind kind = json::KindOf(value);
    bool isNull = kind == json::Kind::Null;
    if (json::NameIs(name, "type")) {
      if (isNull) return nullptr;  // null leaves a field as it is
      if (kind != json::Kind::String) return kindError(value, "type", "string");
      env.Type = json::DecodeString(value);
    } else if (json::NameIs(name, "data")) {
      // Unlike the other members, an explicit null is stored, as the text "null". It therefore
      // yields the same signed body as absent data.
      env.Data = std::string(value);
    } else if (json::NameIs(name, "seq")) {
      if (isNull) return nullptr;
      if (kind != json::Kind::Number) return kindError(value, "seq", "uint64");
      auto [seq, perr] = json::ParseUint64(value);
      if (perr) return core::Errorf("json: cannot unmarshal number %s into field seq of type uint64", value);
      env.Seq = seq;
    } else if (json::NameIs(name, "mac")) {
      if (isNull) return nullptr;
      if (kind != json::Kind::String) return kindError(value, "mac", "string");
      env.Mac = json::DecodeString(value);
    }
    return nullptr;
  });
  if (err) return err;
  return env;
}

namespace {
// Expects data that is already compact, so transformLine can compact once and use the same text
// for signing and forwarding. Type a, data {"x":1} and seq 7 give
// {"type":"a","data":{"x":1},"seq":7}.
std::string bodyOfCompactData(std::string_view type, std::string_view compactData, uint64_t seq) {
  std::string body = "{\"type\":";
  body += json::EncodeString(type);
  body += ",\"data\":";
  body += compactData;
  body += ",\"seq\":";
  body += std::to_string(seq);
  body += '}';
  return body;
}
}  // namespace

std::string marshalMacBody(std::string_view type, std::optional<std::string_view> rawData, uint64_t seq) {
  return bodyOfCompactData(type, rawData ? json::Compact(*rawData) : std::string("null"), seq);
}

std::string macOfBody(HmacSha256& hmac, std::string_view body) {
  // The prefix goes in as a part of its own, so the body need not be copied to put it in front.
  Mac mac = hmac.Compute({"v1\n", body});
  return Base64(mac);
}

LineAuthenticator::LineAuthenticator(std::span<const unsigned char> key) {
  // With no key hmac_ stays unset, which is the state transformLine tests before it parses
  // anything.
  if (!key.empty()) hmac_.emplace(key);
}

core::Result<std::string> LineAuthenticator::transformLine(std::string_view line) {
  line = core::utf8::TrimSpace(line);
  if (line.empty()) return std::string();
  if (!hmac_) return core::NewErr("missing ipc mac key");
  auto [env, err] = parseEnvelope(line);
  if (err) return err;
  if (env.Type.empty()) return core::NewErr("missing type");
  if (env.Seq == 0) return core::NewErr("missing or zero seq");
  if (env.Mac.empty()) return core::NewErr("missing mac");
  // Numbers must rise but may skip: after 5 is accepted, another 5 is refused while 6 or 9 passes.
  // This cheap test comes before any hashing.
  if (env.Seq <= lastSeq_) return core::NewErr("seq replay or out of order");
  std::string data = env.Data ? json::Compact(*env.Data) : std::string("null");
  std::string body = bodyOfCompactData(env.Type, data, env.Seq);
  // The code is computed over the rebuilt body, not the received bytes, so member order and white
  // space outside strings do not affect the result.
  if (!ConstantTimeEqual(macOfBody(*hmac_, body), env.Mac)) return core::NewErr("bad mac");
  // Moves only after the code has matched. Otherwise a line with a wrong code and a huge number
  // would make later genuine lines look like replays.
  lastSeq_ = env.Seq;
  // Built from the values that were just verified, not cut from the input line, so repeated and
  // unknown members do not reach the consumer.
  std::string out = "{\"type\":";
  out += json::EncodeString(env.Type);
  out += ",\"data\":";
  out += data;
  out += "}\n";
  return out;
}

namespace {

struct ReaderState {
  ReaderState(std::shared_ptr<core::Reader> in, const AuthKey& key) : input(std::move(in)), auth(key) {}
  std::shared_ptr<core::Reader> input;
  core::SyncPipe pipe;
  LineAuthenticator auth;  // owned by the reading task
};

void runAuthLoop(ReaderState& st) {
  core::LineReader lines(*st.input, 4096);
  // Accepted lines that were already in the input buffer leave in one
  // hand-over: the consumer still reads every byte before the task goes on
  // to read more input, and a burst of lines costs one hand-over instead of
  // one per line.
  std::string batch;
  auto handOver = [&] {
    bool ok = batch.empty() || st.pipe.WriteEnd().Write(batch) == nullptr;
    batch.clear();
    return ok;  // false: the consumer has gone
  };
  for (;;) {
    auto [line, err] = lines.Next();
    if (err) {
      // Accepted lines still in the batch go out before the pipe closes, so the end or error
      // reaches the consumer after them. End of input closes with no error; other causes are
      // passed on. If the hand-over fails, nobody is left to tell.
      if (handOver()) st.pipe.CloseWrite(core::Is(err, *core::ErrEOF) ? nullptr : err);
      return;
    }
    auto [out, terr] = st.auth.transformLine(line);
    if (terr) {
      core::Logf("[ipcstdin] drop line: %v", terr);
    } else {
      // A blank line gives an empty text, so it adds nothing to the batch.
      batch += out;
    }
    // Tested after dropped lines too, since earlier accepted ones may still wait in the batch.
    // Without the hand-over here they would be held back while Next waits for more input.
    if (!lines.HasBufferedLine() && !handOver()) return;
  }
}

// The consumer's end: reads the forwarded lines; closing it stops the task.
class AuthenticatedReader final : public core::Reader {
 public:
  explicit AuthenticatedReader(std::shared_ptr<ReaderState> st) : st_(std::move(st)) {}
  ~AuthenticatedReader() override { st_->pipe.CloseRead(); }
  core::Result<std::size_t> Read(std::span<char> buf) override { return st_->pipe.ReadEnd().Read(buf); }

 private:
  std::shared_ptr<ReaderState> st_;
};

}  // namespace

std::shared_ptr<core::Reader> NewAuthenticatedReader(std::shared_ptr<core::Reader> input,
                                                     const AuthKey& key) {
  auto st = std::make_shared<ReaderState>(std::move(input), key);
  core::Go([st] { runAuthLoop(*st); });
  return std::make_shared<AuthenticatedReader>(st);
}

}  // namespace quenta::ipc
