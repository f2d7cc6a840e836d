// Where the API client writes its job-log lines: one function that takes the
// request's scope and one entry. The default writes to the job log of the
// scope (logs::WithContext: the logger of its "ID", else standard error).
#pragma once

#include <functional>
#include <string_view>

#include "core/context.h"

namespace quenta::apiclient {

// Writes one entry (no trailing line feed needed) to the job log of ctx.
// Called from any task; must not block for long.
using JobLogFunc = std::function<void(const core::Context& ctx, std::string_view text)>;

// The job log of the request's scope (logs::WithContext).
JobLogFunc DefaultJobLog();

}  // namespace quenta::apiclient
