// Where the containers of application groups live on Linux: one folder per
// group under $XDG_DATA_HOME/korvid/group-containers/ (by default
// ~/.local/share/korvid/...), present only once the group has been set up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenta::hostbridge {

// A group identifier names exactly one folder below the containers folder:
// not empty, not "." or "..", without "/" or NUL.
bool IsSafeGroupIdentifier(std::string_view groupID);

// The container folder of the group; none when the identifier is not safe,
// no data folder is known, or the folder does not exist. XDG_DATA_HOME counts
// only when it is an absolute path.
std::optional<std::string> GroupContainerPath(std::string_view groupID);

}  // namespace quenta::hostbridge
