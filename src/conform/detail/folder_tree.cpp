// The folder-tree request and its decoding: a JSON object whose members are
// arrays of asset records, read as every other listing of assets is.
#include "conform/detail/folder_tree.h"

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace quenta::conform::detail {

namespace {

using nlohmann::json;

// Every record of every list into tree; throws naming what is wrong.
void flatten(const json& value, FlatTree& tree) {
  if (!value.is_object()) throw std::runtime_error(std::string("expected a JSON object, got ") + value.type_name());
  for (const auto& [folder, children] : value.items()) {
    if (children.is_null()) continue;
    if (!children.is_array()) {
      throw std::runtime_error("member \"" + folder + "\" must be an array, not " + children.type_name());
    }
    for (const json& item : children) {
      if (item.is_null()) continue;
      auto asset = std::make_shared<api::Asset>();
      from_json(item, *asset);
      asset->Clean();
      const std::string id = asset->ID;
      tree[id] = std::move(asset);
    }
  }
}

}  // namespace

core::Result<FlatTree> GetFlatTree(const core::Context& ctx, const std::string& folderID, int depth,
                                   const std::shared_ptr<apiclient::KorvidClient>& client) {
  FlatTree tree;
  auto [resp, err] = client->Get(ctx, "/v2/assets/" + folderID + "/tree?depth=" + std::to_string(depth),
                                 [&tree](std::string_view body) -> core::Err {
                                   const json value = json::parse(body, nullptr, false);
                                   if (value.is_discarded()) return core::NewErr("reading the folder tree: the reply is not JSON");
                                   try {
                                     flatten(value, tree);
                                     return nullptr;
                                   } catch (const std::exception& e) {
                                     return core::Errorf("reading the folder tree: %s", e.what());
                                   }
                                 });
  if (err) return err;
  return tree;
}

}  // namespace quenta::conform::detail
