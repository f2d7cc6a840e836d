// The GraphQL request envelope over real exchanges: malformed requests,
// documents that do not define the operation named (or define it as the
// wrong kind), authentication failures, and the error envelope of each.
#include <gtest/gtest.h>

#include "graphql/graphql_suite.h"

namespace sim::test {
namespace {

using nlohmann::json;

// Sends requests through the helpers of GraphQLSuite and checks how each kind of failure is
// reported. Post sends a body exactly as written, for requests that are broken or need their own
// document, while Call takes an operation name, variables, a user and headers. Data and Error then
// read the reply. A body that is not a proper envelope gets HTTP 400, whereas problems with the
// document or the credentials come back as HTTP 200 with a message and code in the errors.
class GraphQLEnvelope : public GraphQLSuite {};

TEST_F(GraphQLEnvelope, MalformedRequestsAreBadRequests) {
  // The cases without a note are an empty body, cut-off JSON, a top-level array, fields of the
  // wrong type, and nesting 200000 levels deep that never closes.
  const std::string cases[] = {
      "",
      "{\"operationName\":",
      "[]",
      R"({"operationName":"GetAsset","variables":{}})",      // no document
      R"({"variables":{},"query":"query GetAsset { a }"})",  // no operation name
      R"({"operationName":"GetAsset","variables":[1],"query":"query GetAsset { a }"})",
      R"({"operationName":5,"variables":{},"query":"query GetAsset { a }"})",
      R"({"operationName":"GetAsset","variables":{},"query":{"text":"query GetAsset { a }"}})",
      std::string(200000, '{'),
  };
  for (const std::string& body : cases) {
    Reply r = Post(body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 60) << ": " << r.body.substr(0, 200);
    const json j = r.Json();
    // contains has to come first: on a const json, operator[] must not be used with a key that is
    // absent.
    EXPECT_TRUE(j.contains("data") && j["data"].is_null()) << r.body.substr(0, 200);
    // This must be fatal, because the next line reads element 0.
    ASSERT_TRUE(j["errors"].is_array() && !j["errors"].empty()) << r.body.substr(0, 200);
    EXPECT_FALSE(j["errors"][0]["message"].get<std::string>().empty());
  }
}

TEST_F(GraphQLEnvelope, DocumentMustDefineTheNamedOperationWithItsKind) {
  // The first two cases separate two lookups: GetAsset is known to the service but absent from the
  // document, while DeleteEverything is defined by the document but unknown to the service. Both
  // share a code, so only the message tells them apart.
  const struct {
    std::string name, operationName, query, message, code;
  } cases[] = {
      {"name absent from the document", "GetAsset", "query GetProject($projectId: ID!) { a }",
       "Unknown operation named \"GetAsset\".", "GRAPHQL_VALIDATION_FAILED"},
      {"an operation the service does not know", "DeleteEverything", "mutation DeleteEverything { a }",
       "The service does not answer the operation \"DeleteEverything\".", "GRAPHQL_VALIDATION_FAILED"},
      {"a mutation sent as a query", "CreateTransferBatch", "query CreateTransferBatch($input: X!) { a }",
       "\"CreateTransferBatch\" is a mutation, but the document defines it as a query.", "GRAPHQL_VALIDATION_FAILED"},
      {"a query sent as a mutation", "GetAsset", "mutation GetAsset { a }",
       "\"GetAsset\" is a query, but the document defines it as a mutation.", "GRAPHQL_VALIDATION_FAILED"},
      {"an unreadable document", "GetAsset", "query GetAsset { a ", "Syntax Error: unexpected end of document",
       "GRAPHQL_PARSE_FAILED"},
      {"only a comment names it", "GetAsset", "# query GetAsset\nquery Other { a }",
       "Unknown operation named \"GetAsset\".", "GRAPHQL_VALIDATION_FAILED"},
  };
  for (const auto& c : cases) {
    Reply r = Post(json{{"operationName", c.operationName}, {"variables", json::object()}, {"query", c.query}}.dump());
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(Error(r), std::make_pair(c.message, c.code)) << c.name;
  }
  // Several operations in one document: the named one is answered.
  const std::string both = "query Other { a }\n" + Documents().at("GetAsset");
  Reply r = Post(json{{"operationName", "GetAsset"}, {"variables", {{"assetId", "clip"}}}, {"query", both}}.dump());
  EXPECT_EQ(Data(r)["account"]["asset"]["id"], "clip");
}

TEST_F(GraphQLEnvelope, UnauthenticatedCallsAnswerInTheEnvelope) {
  // The token is taken before ExpireAll runs, so that the expiry applies to it.
  const std::string stale = sim_->BearerFor("user-4");
  // The last two cases carry well-formed credentials: one names a user who does not exist, the
  // other opens a share but gives no access to an account operation.
  const struct {
    std::string name;
    Headers headers;
  } cases[] = {
      {"no token", {}},
      {"a malformed token", {{"Authorization", "Bearer x.y.z"}}},
      {"a token of an unknown user", {{"Authorization", sim_->BearerFor("nobody")}}},
      {"share credentials for an account operation", ShareAuth("share-open")},
  };
  for (const auto& c : cases) {
    // The empty user leaves c.headers as the only source of credentials.
    Reply r = Call("GetAsset", {{"assetId", "clip"}}, "", c.headers);
    EXPECT_EQ(r.status, 200) << c.name;
    auto [message, code] = Error(r);
    EXPECT_TRUE(message.starts_with("unauthenticated: ")) << c.name << ": " << message;
    EXPECT_EQ(code, "UNAUTHENTICATED") << c.name;
  }
  sim_->service().tokens.ExpireAll();
  Reply expired = Call("GetAsset", {{"assetId", "clip"}}, "", {{"Authorization", stale}});
  EXPECT_TRUE(Error(expired).first.starts_with("unauthenticated: ")) << expired.body;
  EXPECT_EQ(Data(Call("GetAsset", {{"assetId", "clip"}}))["account"]["asset"]["id"], "clip");  // renewed
}

TEST_F(GraphQLEnvelope, VariablesAreCheckedBeforeAnything) {
  // A "first" of 0 and of 501 are both refused, so the page size is bounded at both ends. Other
  // cases give a value of the wrong JSON type, such as a plain string where a list of ids or an
  // input object belongs, or leave out a required variable.
  const struct {
    std::string op;
    json variables;
  } cases[] = {
      {"GetAsset", json::object()},
      {"GetAsset", {{"assetId", json::array()}}},
      {"GetFolderAsset", {{"assetId", "hundred"}, {"page", {{"first", 0}}}}},
      {"GetFolderAsset", {{"assetId", "hundred"}, {"page", {{"first", 501}}}}},
      {"GetFolderAsset", {{"assetId", "hundred"}, {"page", {{"first", 5}, {"after", "not-a-cursor"}}}}},
      {"GetFolderAsset", {{"assetId", "hundred"}, {"page", "50"}}},
      {"GetUploadStatus", {{"accountAssetId", "clip"}, {"assetIds", "clip"}}},
      {"CreateTransferBatch", {{"input", "batch"}}},
      {"CreateTransferBatch", json::object()},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.op, c.variables);
    EXPECT_EQ(Error(r).second, "BAD_USER_INPUT") << c.op << " " << c.variables.dump() << ": " << r.body;
  }
}

}  // namespace
}  // namespace sim::test
