// The default job-log sink of the API client: the job logger of the scope.
#include "apiclient/job_log.h"

#include "logs/file_logger.h"

namespace quenta::apiclient {

JobLogFunc DefaultJobLog() {
  return [](const core::Context& ctx, std::string_view text) { logs::WithContext(ctx)->Output(text); };
}

}  // namespace quenta::apiclient
