// Projects, accounts and teams: each readable by the users of its account
// (a review link reads its own project); anything else is not found.
#include "rest/api.h"

namespace sim::rest {

namespace {

// Looks up one project, account or team by the id in the path and answers with its record. Each
// handler gives the same 404 whether the id is unknown or merely out of the caller's reach, so the
// answer does not reveal which. Projects leave the decision to ReachesProject, while accounts and
// teams compare account ids themselves.
server::Response getProject(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  const std::string& id = request.params["id"];
  std::optional<store::Project> project = api.service.store.FindProject(id);
  if (!project || !apicommon::ReachesProject(api.service, caller, id)) {
    return apicommon::RestError(404, "project " + id + " not found");
  }
  return server::Response::Json(200, ProjectRecord(*project));
}

// A review-link caller is refused even when its accountId matches, so only a caller without a link
// reads the account.
server::Response getAccount(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  const std::string& id = request.params["id"];
  std::optional<store::Account> account = api.service.store.FindAccount(id);
  if (!account || caller.link || caller.accountId != id) {
    return apicommon::RestError(404, "account " + id + " not found");
  }
  return server::Response::Json(200, AccountRecord(*account));
}

server::Response getTeam(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  const std::string& id = request.params["id"];
  std::optional<store::Team> team = api.service.store.FindTeam(id);
  // The caller is matched against the team's account, not the team id; testing team first keeps
  // the dereference valid.
  if (!team || caller.link || caller.accountId != team->accountId) {
    return apicommon::RestError(404, "team " + id + " not found");
  }
  return server::Response::Json(200, TeamRecord(*team));
}

}  // namespace

void RegisterDirectoryRoutes(server::Router& router, ApiRef api) {
  router.Add("GET", "/v2/projects/{id}", "rest.project", Guarded(api, getProject));
  router.Add("GET", "/v2/accounts/{id}", "rest.account", Guarded(api, getAccount));
  router.Add("GET", "/v2/teams/{id}", "rest.team", Guarded(api, getTeam));
}

}  // namespace sim::rest
