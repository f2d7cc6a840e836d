// The GraphQL form of the service's records: assets as typed nodes
// ("VideoAsset", "FolderAsset", ...) with capitalised enums and per-type
// media, and cursor pages of nodes with their page info.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/service.h"

namespace sim::graphql {

struct NodeOptions {
  bool versions = true;   // a stack lists its versions (newest first)
  bool downloads = true;  // presigned download addresses (a share may forbid them)
};

// "__typename" of an asset: its media type name for files, "FolderAsset",
// "VersionStackAsset".
std::string TypeNameOf(const store::Asset& asset);

nlohmann::json AssetNode(const store::Asset& asset, const Service& service, NodeOptions options = {});

// Where a page starts and how long it may be, from a PageInput object
// ({"first": n, "after": cursor}).
struct PageWindow {
  std::size_t offset = 0;
  std::size_t first = 50;
};
inline constexpr std::int64_t kMaxPageFirst = 500;
// An error text when "first" is not an integer from 1 to kMaxPageFirst or
// "after" is not a cursor this service handed out.
std::string ReadPageWindow(const nlohmann::json& page, std::int64_t defaultFirst, PageWindow& out);

// Cursors are opaque to clients: Base64 of "offset:<n>", the index of the
// first node after the page they end.
std::string EncodeCursor(std::size_t offset);
std::optional<std::size_t> DecodeCursor(const std::string& cursor);

// {"nodes": [...], "pageInfo": {...}} for one window over total items,
// given the nodes of that window. startOffset is the index of the first
// node, endOffset the index after the last; endCursor continues after it.
nlohmann::json NodePage(nlohmann::json nodes, const PageWindow& window, std::size_t total);

}  // namespace sim::graphql
