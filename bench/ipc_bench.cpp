// Authenticated line input: lines checked per second for small and large
// lines, by the checker alone and through the whole reading task with its
// synchronous hand-over to a consumer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/io.h"
#include "ipc/auth_reader.h"
#include "ipc/line_signer.h"

namespace {

using namespace quenta;

const ipc::AuthKey kKey = ipc::GenerateAuthKey();

// count signed lines of about lineSize bytes each, sequence numbers from 1.
std::vector<std::string> signedLines(std::size_t count, std::size_t lineSize) {
  ipc::LineSigner signer(kKey);
  std::vector<std::string> lines;
  lines.reserve(count);
  const std::size_t overhead = 150;  // envelope, mac and the payload's own syntax
  std::string filler(lineSize > overhead ? lineSize - overhead : 1, 'x');
  for (std::size_t i = 0; i < count; ++i) {
    std::string data = R"({"jobId":"8c2d6e0a","paths":[")" + filler + R"("],"responseEvent":"r"})";
    lines.push_back(signer.Sign("upload-paths", data).value);
  }
  return lines;
}

void BM_TransformLine(benchmark::State& state) {
  const auto lineSize = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = lineSize <= 1024 ? 8192 : 256;
  const auto lines = signedLines(batch, lineSize);
  auto auth = std::make_unique<ipc::LineAuthenticator>(kKey);
  std::size_t next = 0, bytes = 0;
  for (auto _ : state) {
    if (next == lines.size()) {
      state.PauseTiming();
      auth = std::make_unique<ipc::LineAuthenticator>(kKey);  // sequence numbers start again
      next = 0;
      state.ResumeTiming();
    }
    auto out = auth->transformLine(lines[next]);
    if (out.err) state.SkipWithError("line rejected");
    bytes += lines[next].size();
    benchmark::DoNotOptimize(out);
    ++next;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TransformLine)->Arg(200)->Arg(64 * 1024);

// Serves a fixed text, in reads of at most 64 KiB.
class TextReader final : public core::Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  core::Result<std::size_t> Read(std::span<char> buf) override {
    if (at_ == text_.size()) return core::ErrEOF;
    std::size_t n = std::min({buf.size(), text_.size() - at_, std::size_t{65536}});
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

void BM_AuthenticatedReader(benchmark::State& state) {
  const auto lineSize = static_cast<std::size_t>(state.range(0));
  const std::size_t count = lineSize <= 1024 ? 20000 : 300;
  std::string text;
  for (const auto& l : signedLines(count, lineSize)) text += l;
  int64_t lines = 0;
  for (auto _ : state) {
    auto reader = ipc::NewAuthenticatedReader(std::make_shared<TextReader>(text), kKey);
    core::LineReader forwarded(*reader);
    for (;;) {
      auto [line, err] = forwarded.Next();
      if (err) break;
      ++lines;
    }
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_AuthenticatedReader)->Arg(200)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
