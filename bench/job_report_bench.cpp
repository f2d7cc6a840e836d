// The cost of one job report as the job grows: a report reads the counts the
// items keep, so it should cost the same for a hundred files as for ten
// thousand. `make bench` prints the times per size and the fitted order.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/context.h"
#include "transfer/file.h"
#include "transfer/job.h"

namespace {

using namespace quenta;

// A job whose parts report nowhere: only the items and their counts matter.
class ReportJob : public transfer::Job {
 public:
  explicit ReportJob(const core::Context& parent) : Job(parent, "bench-report-job", "download", nullptr) {}
  void UpdateProgress(const transfer::PartProgress&) override {}
  void OnSocketMessage(const realtime::Message&) override {}
};

void BM_JobReport(benchmark::State& state) {
  auto job = std::make_shared<ReportJob>(core::Background());
  job->SetProgressConsumer(transfer::noopProgressConsumer());
  const int64_t files = state.range(0);
  for (int64_t i = 0; i < files; ++i) {
    const std::string id = "file-" + std::to_string(i);
    auto file = transfer::NewFile(id, job->ID, id, "/bench/" + id, 1 << 20, "download");
    job->AddItem(file);
    // Items in every state a running job has: done, moving and waiting.
    if (i % 3 == 0) file->SetState(transfer::VerifiedState);
    if (i % 3 == 1) file->SetPartProgress({id + "@0", id, job->ID, 4096, 1 << 20, 1 << 20, nullptr,
                                           transfer::DownloadingState});
  }
  for (auto _ : state) job->DispatchJobProgress();
  state.SetComplexityN(files);
}
BENCHMARK(BM_JobReport)->RangeMultiplier(10)->Range(100, 10000)->Complexity();

}  // namespace
