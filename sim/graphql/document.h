// The operations a GraphQL document defines, found by a small lexer: it
// skips strings, block strings and comments, balances brackets, and reads
// the kind and name that open each top-level definition. The service does
// not execute documents; it answers known operations by name, and this is
// how it checks that the document really defines the operation named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim::graphql {

struct OperationDefinition {
  std::string kind;  // "query", "mutation" or "subscription"
  std::string name;  // empty for an anonymous operation
};

struct DocumentOutline {
  std::vector<OperationDefinition> operations;
  std::vector<std::string> fragments;  // names of fragment definitions
  std::string error;                   // a syntax error; the lists are then incomplete
};

DocumentOutline OutlineDocument(std::string_view text);

}  // namespace sim::graphql
