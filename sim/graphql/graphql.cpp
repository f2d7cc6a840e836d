// The "/graphql" endpoint: admission, the request envelope, the check that
// the document defines the named operation with its kind, and dispatch.
#include "graphql/graphql.h"

#include "apicommon/caller.h"
#include "apicommon/errors.h"
#include "apicommon/json_body.h"
#include "apicommon/pacing.h"
#include "graphql/document.h"
#include "graphql/operations.h"

namespace sim::graphql {

using nlohmann::json;

namespace {

// Documents of the operations served are a few kilobytes.
constexpr std::size_t kMaxDocumentBytes = 1 << 20;

// Filled by readEnvelope and read by resolve and answer. variables starts as an empty object and
// is only ever replaced by another object, which is what lets the operation functions call find on
// it.
struct Envelope {
  std::string operationName;
  std::string query;
  json variables = json::object();
};

// The envelope's members; an error text when it is not a GraphQL request.
std::string readEnvelope(const json& body, Envelope& out) {
  if (!body.is_object()) return "the body must be a JSON object {operationName, variables, query}";
  std::string err = apicommon::ReadString(body, "operationName", out.operationName);
  if (err.empty()) err = apicommon::ReadString(body, "query", out.query);
  if (!err.empty()) return err;
  if (out.query.empty()) return "member \"query\" (the GraphQL document) is required";
  if (out.query.size() > kMaxDocumentBytes) return "the GraphQL document is larger than 1 MiB";
  if (out.operationName.empty()) return "member \"operationName\" is required";
  // Absent and null variables both keep the empty object, so an operation without variables may
  // leave the member out.
  if (auto it = body.find("variables"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return "member \"variables\" must be an object";
    out.variables = *it;
  }
  return {};
}

// The operation the envelope asks for, once the document is seen to
// define it; otherwise the error answer.
const Operation* resolve(const Envelope& envelope, std::optional<server::Response>& refusal) {
  const DocumentOutline outline = OutlineDocument(envelope.query);
  // The syntax error is answered before the list is searched, since an incomplete list could make
  // a defined operation look unknown.
  if (!outline.error.empty()) {
    refusal = apicommon::GraphQLError("Syntax Error: " + outline.error, "GRAPHQL_PARSE_FAILED");
    return nullptr;
  }
  const OperationDefinition* defined = nullptr;
  for (const OperationDefinition& d : outline.operations) {
    // When a document defines the name twice, the last definition wins and its kind is the one
    // compared below. Anonymous operations have an empty name and never match, because
    // readEnvelope refuses an empty operationName.
    if (d.name == envelope.operationName) defined = &d;
  }
  if (defined == nullptr) {
    refusal = apicommon::GraphQLError("Unknown operation named \"" + envelope.operationName + "\".",
                                      "GRAPHQL_VALIDATION_FAILED");
    return nullptr;
  }
  const Operation* op = FindOperation(envelope.operationName);
  if (op == nullptr) {
    refusal = apicommon::GraphQLError("The service does not answer the operation \"" + envelope.operationName + "\".",
                                      "GRAPHQL_VALIDATION_FAILED");
    return nullptr;
  }
  // A document with "mutation GetAsset" is refused here, as the table lists GetAsset as a query.
  // Only name and kind are compared; the fields the document selects play no part.
  if (defined->kind != op->kind) {
    refusal = apicommon::GraphQLError("\"" + envelope.operationName + "\" is a " + std::string(op->kind) +
                                          ", but the document defines it as a " + defined->kind + ".",
                                      "GRAPHQL_VALIDATION_FAILED");
    return nullptr;
  }
  // Points into the constant table of operations.cpp, so it stays valid after the outline is gone.
  return op;
}

server::Response answer(Service& service, apicommon::Pacer& pacer, server::Request& request) {
  // Admission comes first, so a refused request is answered before its body is parsed.
  apicommon::Admission admission = apicommon::Admit(request, service, pacer, apicommon::Surface::GraphQL);
  if (!admission.caller) return std::move(admission.refusal);
  apicommon::ParsedBody body = apicommon::ParseJsonBody(request.body);
  Envelope envelope;
  std::string err = body.error.empty() ? readEnvelope(body.value, envelope) : body.error;
  if (!err.empty()) return apicommon::GraphQLError("malformed request: " + err, "BAD_REQUEST", 400);
  std::optional<server::Response> refusal;
  const Operation* op = resolve(envelope, refusal);
  // resolve fills refusal on every path that returns null, so it can be dereferenced here.
  if (op == nullptr) return std::move(*refusal);
  // Only Account operations are stopped here. A Share operation runs without a user, which leaves
  // the check of share access to its own function.
  if (op->scope == Scope::Account && !admission.caller->user) {
    return apicommon::GraphQLError("unauthenticated: \"" + envelope.operationName + "\" needs an access token",
                                   "UNAUTHENTICATED");
  }
  // Call holds references to locals of this function, so an operation must not keep them after it
  // returns.
  Outcome outcome = op->run(Call{service, *admission.caller, envelope.variables});
  if (!outcome.ok()) return apicommon::GraphQLError(outcome.message, outcome.code);
  return server::Response::Json(200, json{{"data", std::move(outcome.data)}});
}

}  // namespace

void Register(server::Router& router, Service& service) {
  std::shared_ptr<apicommon::Pacer> pacer = apicommon::SharedPacer(service);
  // The service is captured by reference and must outlive the router. The pacer is shared by all
  // requests on this route and kept alive by the handler's copy of the pointer.
  router.Add("POST", "/graphql", "graphql", [&service, pacer](server::Request& request) -> server::Response {
    try {
      return answer(service, *pacer, request);
    } catch (const std::exception& e) {
      return apicommon::GraphQLError(std::string("internal error: ") + e.what(), "INTERNAL_SERVER_ERROR", 500);
    }
  });
}

// Parses the body independently of answer and checks neither the query nor the table, so the name
// returned may belong to no known operation.
std::string OperationName(const server::Request& request) {
  try {
    apicommon::ParsedBody body = apicommon::ParseJsonBody(request.body);
    std::string name;
    if (!body.error.empty() || !apicommon::ReadString(body.value, "operationName", name).empty()) return {};
    return name;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace sim::graphql
