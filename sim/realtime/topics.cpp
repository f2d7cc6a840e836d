// Project topic names.
#include "realtime/topics.h"

#include <string_view>

namespace sim::realtime {

namespace {
constexpr std::string_view kPublic = "projects:";
constexpr std::string_view kPrivate = "projects.private:";
}  // namespace

std::optional<ProjectTopic> ParseProjectTopic(const std::string& topic) {
  const std::string_view t = topic;
  // The size test refuses a prefix with no id after it. A private topic cannot match here, as its
  // ninth character is a dot, not a colon.
  if (t.starts_with(kPublic) && t.size() > kPublic.size()) {
    return ProjectTopic{std::string(t.substr(kPublic.size())), false};
  }
  if (t.starts_with(kPrivate) && t.size() > kPrivate.size()) {
    return ProjectTopic{std::string(t.substr(kPrivate.size())), true};
  }
  return std::nullopt;
}

// The reverse of ParseProjectTopic: "7" and true give "projects.private:7".
std::string ProjectTopicName(const std::string& projectId, bool isPrivate) {
  return std::string(isPrivate ? kPrivate : kPublic) + projectId;
}

}  // namespace sim::realtime
