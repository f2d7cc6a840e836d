// The names of project topics: "projects:<id>" for a project and
// "projects.private:<id>" for a private one.
#pragma once

#include <optional>
#include <string>

namespace sim::realtime {

struct ProjectTopic {
  std::string projectId;
  bool isPrivate = false;
};

std::optional<ProjectTopic> ParseProjectTopic(const std::string& topic);
std::string ProjectTopicName(const std::string& projectId, bool isPrivate);

}  // namespace sim::realtime
