// Texts from outside (asset names, paths, service answers) made safe to
// write into a log line: control characters become visible escapes, so a
// name can neither start a line of its own nor drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace quenta::core {

// The text with every control character written as an escape: "\n", "\r",
// "\t" and "\xHH" for the other C0 controls and DEL, "\u00HH" for the C1
// controls (U+0080 to U+009F). Other bytes are kept as they are.
std::string EscapeControls(std::string_view text);

// EscapeControls, with line feeds and tabs kept: for whole entries that may
// rightly span several lines.
std::string EscapeControlsButLines(std::string_view text);

}  // namespace quenta::core
