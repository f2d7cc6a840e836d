// The outline of GraphQL documents: which operations a document defines,
// with strings, block strings and comments that must not be mistaken for
// definitions, and the syntax errors that make a document unusable.
#include <gtest/gtest.h>

#include "graphql/document.h"
#include "graphql/graphql.h"

namespace sim::graphql {
namespace {

// Turns the result of OutlineDocument into one string, so that tables of documents can be checked
// by plain equality. Any syntax error collapses to "error"; otherwise the operations come first as
// kind:name, followed by the fragments, whatever their order in the document. The last test is
// separate and passes whole request bodies to OperationName.
std::string outline(std::string_view text) {
  DocumentOutline o = OutlineDocument(text);
  if (!o.error.empty()) return "error";
  std::string out;
  // The separator goes in only once out has text, so two operations give "query:A mutation:B". An
  // unnamed one ends at its colon, as in "query:".
  for (const auto& op : o.operations) out += (out.empty() ? "" : " ") + op.kind + ":" + op.name;
  for (const auto& f : o.fragments) out += " fragment:" + f;
  return out;
}

TEST(DocumentOutline, FindsEachTopLevelDefinition) {
  const std::pair<std::string, std::string> cases[] = {
      {"query GetAsset($assetId: ID!) { account(by: {assetId: $assetId}) { asset(id: $assetId) { id } } }",
       "query:GetAsset"},
      {"mutation CreateTransferBatch($input: CreateTransferBatchInput!) { createTransferBatch(input: $input) { "
       "transferBatch { id } } }",
       "mutation:CreateTransferBatch"},
      {"{ a }", "query:"},
      {"query { a }", "query:"},
      {"\xEF\xBB\xBF query Q { a }", "query:Q"},
      // Fragments before and after; nested selections; directives.
      {"fragment F on Asset { id ... on FolderAsset { name } }\nquery GetFolderAsset($page: PageInput! = {first: 50}) "
       "@live { a { ...F } }\nfragment G on Asset { name }",
       "query:GetFolderAsset fragment:F fragment:G"},
      // Words inside strings, block strings and comments define nothing.
      {"# query Hidden { a }\nquery Shown { a(s: \"query Fake { }\") b(t: \"\"\"mutation X { \\\"\"\" }\"\"\") }",
       "query:Shown"},
      {"query A { a } mutation B { b } subscription C { c }", "query:A mutation:B subscription:C"},
      {"query A { a(list: [1, -2.5e3, true, null, ENUM, {k: \"v\"}]) }", "query:A"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outline(text), want) << text;
}

TEST(DocumentOutline, RefusesWhatIsNotADocument) {
  // A blank or comment-only text is an error, not an empty outline, and one stray character after
  // a complete operation spoils the whole document.
  for (const char* text : {"", "   # only a comment", "query Q { a ", "query Q { a ) }", "query Q { a(s: \"open) }",
                           "query Q { a(s: \"\"\"never closed) }", "query Q { a } }", "type Asset { id: ID }",
                           "fragment { a }", "query Q { a } %", "query Q ( { a } )"}) {
    EXPECT_EQ(outline(text), "error") << text;
  }
}

TEST(OperationName, ReadsTheEnvelopeWithoutThrowing) {
  // A name that is missing or of the wrong type gives the same empty string as a body that is not
  // JSON, so callers cannot tell these apart. The 5000 brackets check that deep nesting ends in
  // that result too, without an exception.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"operationName":"GetAsset","variables":{},"query":"query GetAsset { a }"})", "GetAsset"},
      {R"({"operationName":7})", ""},
      {R"({"query":"{ a }"})", ""},
      {"not json", ""},
      {std::string(5000, '['), ""},
      {"[]", ""},
  };
  for (const auto& [body, want] : cases) {
    server::Request request;
    request.body = body;
    EXPECT_EQ(OperationName(request), want) << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace sim::graphql
