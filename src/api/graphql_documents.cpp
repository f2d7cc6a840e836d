// The document texts of the GraphQL operations. Each is put together once
// from the operation and the fragments it spreads; the per-type media
// selections come from one table so that every selection reads alike.
#include "api/graphql_documents.h"

#include <array>
#include <map>

namespace quenta::api::graphql {

namespace {

// Builds the text of the GraphQL operations and hands it out by name. A document is the operation
// followed by the fragments it spreads, joined by cat or written as one literal; shared fragments
// are constants, while those selecting media are generated by mediaFragment from the table in
// mediaTypes. Document looks the name up in the map of documents(), which is filled on the first
// call and not changed afterwards, so callers get references that stay valid while the program
// runs. Whoever adds a spread must also append that fragment's definition, since GraphQL rejects a
// spread without one.
constexpr std::string_view kTranscodeFields = "{ downloadUrl filesizeInBytes key }";

// The concrete asset types that carry media, and what each selects beside
// checksums, size and original.
struct MediaType {
  // Both views own nothing, so the text behind them must outlive the table; literals and the
  // static strings in mediaTypes do.
  std::string_view typeName;
  // Empty when a type has no selection of its own; mediaFragment then adds nothing for it.
  std::string_view transcodes;
};

std::string transcodeList(std::string_view field) { return std::string(field) + " " + std::string(kTranscodeFields); }

// The joined strings are static because the table keeps views into them; as plain locals they
// would dangle after the first call. They stand before the table so that they are initialised
// first, and video before model, which includes its text: ModelAsset asks for both videoTranscodes
// and modelTranscodes. A row added here reaches the media fragments and the upload-status query
// alike.
const std::array<MediaType, 7>& mediaTypes() {
  static const std::string audio = transcodeList("audioTranscodes");
  static const std::string image = transcodeList("imageTranscodes");
  static const std::string video = transcodeList("videoTranscodes");
  static const std::string model = video + " " + transcodeList("modelTranscodes");
  static const std::array<MediaType, 7> types{{
      {"AudioAsset", audio},
      {"DocumentAsset", "pdfDownload { url filesizeInBytes }"},
      {"ImageAsset", image},
      {"InteractiveAsset", ""},
      {"ModelAsset", model},
      {"UnsupportedAsset", ""},
      {"VideoAsset", video},
  }};
  return types;
}

// What the original of each type selects.
enum class Originals {
  Address,  // downloadUrl; documents also filesizeInBytes
  Keyed,    // as Address; documents and images also filesizeInBytes and key (share listings)
  Sized,    // downloadUrl and filesizeInBytes for every type
};

// Gives the fields inside "original { }". ImageAsset, for example, yields "downloadUrl" under
// Address, "downloadUrl filesizeInBytes key" under Keyed and "downloadUrl filesizeInBytes" under
// Sized.
std::string originalOf(std::string_view typeName, Originals originals) {
  const bool document = typeName == "DocumentAsset";
  const bool image = typeName == "ImageAsset";
  switch (originals) {
    case Originals::Address: return document ? "downloadUrl filesizeInBytes" : "downloadUrl";
    case Originals::Keyed: return document || image ? "downloadUrl filesizeInBytes key" : "downloadUrl";
    case Originals::Sized: return "downloadUrl filesizeInBytes";
  }
  // Reached only by a value that is none of the enumerators.
  return "downloadUrl";
}

// A fragment on Asset holding, per concrete type, __typename and the media
// selection; extra goes inside each media selection. Interactive-live
// assets have no media.
std::string mediaFragment(std::string_view name, std::string_view extra, Originals originals) {
  // With empty extra and Address, the InteractiveAsset row becomes "... on InteractiveAsset {
  // __typename media { checksums { xxHash } filesize original { downloadUrl } } }". The name
  // passed in must be the one that the operations and fragments spread.
  std::string out = "fragment " + std::string(name) + " on Asset {\n";
  for (const MediaType& t : mediaTypes()) {
    out += "  ... on " + std::string(t.typeName) + " { __typename media { checksums { xxHash } filesize original { " +
           originalOf(t.typeName, originals) + " }";
    if (!t.transcodes.empty()) out += " " + std::string(t.transcodes);
    if (!extra.empty()) out += " " + std::string(extra);
    // Closes media first, then the type's own selection.
    out += " } }\n";
  }
  out += "  ... on InteractiveLiveAsset { __typename }\n}\n";
  return out;
}

// The media of single assets and of versions, with the upload time.
const std::string& downloadMediaFields() {
  // Built on the first call and then shared, so several documents can append it without generating
  // it again.
  static const std::string text = mediaFragment("DownloadMediaFields", "uploadCompletedAt", Originals::Address);
  return text;
}

// The media of folder listings.
const std::string& listedMediaFields() {
  static const std::string text = mediaFragment("ListedMediaFields", "", Originals::Address);
  return text;
}

// The media of share listings.
const std::string& sharedMediaFields() {
  static const std::string text = mediaFragment("SharedMediaFields", "", Originals::Keyed);
  return text;
}

// Spreads DownloadMediaFields, so a document that appends this text needs downloadMediaFields() as
// well, even when its own nodes use another media fragment. It does not spread itself, which fits
// readAsset reading versions one level deep.
constexpr std::string_view kVersionFields = R"(fragment VersionFields on VersionStackAsset {
  __typename
  versions {
    id isWatermarked forensicallyWatermarked filetype assetType name parent { id } status versionNumber
    ...DownloadMediaFields
  }
}
)";

// Asks for no __typename itself; that arrives through DownloadMediaFields or VersionFields. A
// folder matches neither and so comes back without a type name.
constexpr std::string_view kDownloadAssetFields = R"(fragment DownloadAssetFields on Asset {
  uploadUrls id isWatermarked forensicallyWatermarked filetype name
  parent { id }
  project { id workspace { accountId } }
  status assetType
  ...DownloadMediaFields
  ...VersionFields
}
)";

// Uses $page, which a fragment cannot declare, so each operation spreading it has to. An asset
// that is not a folder answers without descendants and reads as an empty page. The folder's own id
// is needed too: PaginatedFolderAsset::Assets compares the nodes' parents with it.
constexpr std::string_view kFolderAssetFields = R"(fragment FolderAssetFields on Asset {
  id isWatermarked forensicallyWatermarked filetype
  ... on FolderAsset {
    descendants(page: $page) {
      nodes {
        id isWatermarked forensicallyWatermarked filetype name parent { id } status assetType
        ...ListedMediaFields
        ...VersionFields
      }
      pageInfo { hasNextPage endCursor endOffset mode startOffset }
    }
  }
}
)";

constexpr std::string_view kPageInfo = "pageInfo { hasNextPage endCursor endOffset mode startOffset }";

// Copies the parts in order with nothing between them, so each part brings its own line breaks.
// The views may point at temporaries in the call, as these live until the call's full expression
// ends.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The asset identifier serves twice: it finds the account and then the asset in it. The reply
// nests as account.asset, the path GetAssetResponse reads.
std::string getAsset() {
  return cat({R"(query GetAsset($assetId: ID!) {
  account(by: { assetId: $assetId }) {
    asset(id: $assetId) { ...DownloadAssetFields }
  }
}
)",
              kDownloadAssetFields, downloadMediaFields(), kVersionFields});
}

// The same selection as GetAsset under share instead of account, so that both replies decode into
// the same record and differ only in their path.
std::string getShareAsset() {
  return cat({R"(query GetShareAsset($shareId: ID!, $assetId: ID!) {
  share(by: { shareId: $shareId }) {
    asset(assetId: $assetId) { ...DownloadAssetFields }
  }
}
)",
              kDownloadAssetFields, downloadMediaFields(), kVersionFields});
}

// Needs two media fragments: ListedMediaFields for the nodes and DownloadMediaFields for the
// versions inside them. Only the latter asks for uploadCompletedAt, so a plain file in a folder
// listing carries no upload time.
std::string getFolderAsset() {
  return cat({R"(query GetFolderAsset($assetId: ID!, $page: PageInput!) {
  account(by: { assetId: $assetId }) {
    asset(id: $assetId) { ...FolderAssetFields }
  }
}
)",
              kFolderAssetFields, listedMediaFields(), kVersionFields, downloadMediaFields()});
}

std::string getShareFolderAsset() {
  return cat({R"(query GetShareFolderAsset($shareId: ID!, $assetId: ID!, $page: PageInput!) {
  share(by: { shareId: $shareId }) {
    asset(assetId: $assetId) { ...FolderAssetFields }
  }
}
)",
              kFolderAssetFields, listedMediaFields(), kVersionFields, downloadMediaFields()});
}

// The assets field is selected inside each concrete share type, but GraphQL merges inline
// fragments into the enclosing object. The reply therefore has share.assets for both kinds, and
// one reader serves them.
std::string share() {
  // Both kinds of share list their assets alike.
  const std::string assets = cat({R"(assets(page: $page) {
        )",
                                  kPageInfo, R"(
        nodes {
          __typename id isWatermarked forensicallyWatermarked filetype name parent { id } status assetType
          ...SharedMediaFields
          ...VersionFields
        }
      })"});
  return cat({R"(query Share($shareId: ID!, $page: PageInput!) {
  share(by: { shareId: $shareId }) {
    id name downloadingEnabled url
    ... on AdHocAssetsShare {
      )",
              assets, R"(
    }
    ... on CollectionShare {
      )",
              assets, R"(
    }
  }
}
)",
              sharedMediaFields(), kVersionFields, downloadMediaFields()});
}

// One asset identifier in $accountAssetId picks the account, and $assetIds names the assets wanted
// from it. Just the checksum and upload time are asked of the media, so size and addresses keep
// their initial values when such a node is decoded.
std::string getUploadStatus() {
  std::string typed;
  for (const MediaType& t : mediaTypes()) {
    typed += "        ... on " + std::string(t.typeName) + " { media { checksums { xxHash } uploadCompletedAt } }\n";
  }
  return cat({R"(query GetUploadStatus($accountAssetId: ID!, $assetIds: [ID!]!, $page: PageInput!) {
  account(by: { assetId: $accountAssetId }) {
    assets(assetIds: $assetIds, page: $page) {
      nodes {
        id name assetType
)",
              typed, R"(      }
      pageInfo { hasNextPage endCursor }
    }
  }
}
)"});
}

std::string createTransferBatch() {
  return R"(mutation CreateTransferBatch($input: CreateTransferBatchInput!) {
  createTransferBatch(input: $input) {
    transferBatch { id }
  }
}
)";
}

std::string updateTransferBatch() {
  return R"(mutation UpdateTransferBatch($input: UpdateTransferBatchInput!) {
  updateTransferBatch(input: $input) {
    transferBatch { id }
  }
}
)";
}

// The reply wraps each new asset in an item with an id of its own; the reader of AssetItem keeps
// the asset and drops the item's id.
std::string addAssetsToTransferBatch() {
  return R"(mutation AddAssetsToTransferBatch($input: AddAssetsToTransferBatchInput!) {
  addAssetsToTransferBatch(input: $input) {
    assetItems {
      id
      asset { id assetType index insertedAt label parent { id } project { id } status name uploadUrls }
    }
  }
}
)";
}

// The fragment renames descendants to matchingChildren, so the reply uses that key and a reader
// looking for "descendants" does not find it. The media fragment is a temporary that cat copies
// before it is destroyed.
std::string addAssetTreeToTransferBatch() {
  return cat({R"(mutation AddAssetTreeToTransferBatch($input: AddAssetTreeToTransferBatchInput!) {
  addAssetTreeToTransferBatch(input: $input) {
    assetWithPaths {
      asset { ...CreatedAssetFields }
      path
      refId
    }
  }
}
fragment CreatedAssetFields on Asset {
  id name assetType status isWatermarked commentCount index insertedAt label
  parent { id }
  project { id workspace { accountId } }
  creator { id name }
  thumbnails { url width height }
  customFieldValues { fieldId value }
  ... on FolderAsset {
    itemCount
    matchingChildren: descendants(page: { first: 3 }) { nodes { id name assetType } }
  }
  ...CreatedMediaFields
}
)",
              mediaFragment("CreatedMediaFields", "uploadCompletedAt", Originals::Sized)});
}

std::string getProject() {
  return R"(query GetProject($projectId: ID!) {
  account(by: { projectId: $projectId }) {
    project(id: $projectId) { id workspaceId private name }
  }
}
)";
}

// Keys compare by content and view constants that last as long as the program. Nothing checks a
// key against the name written inside its document, so the two must be kept equal by hand, and an
// operation without an entry here gets the empty text.
const std::map<std::string_view, std::string>& documents() {
  static const std::map<std::string_view, std::string> all{
      {kGetAsset, getAsset()},
      {kGetShareAsset, getShareAsset()},
      {kGetFolderAsset, getFolderAsset()},
      {kGetShareFolderAsset, getShareFolderAsset()},
      {kShare, share()},
      {kGetUploadStatus, getUploadStatus()},
      {kCreateTransferBatch, createTransferBatch()},
      {kUpdateTransferBatch, updateTransferBatch()},
      {kAddAssetsToTransferBatch, addAssetsToTransferBatch()},
      {kAddAssetTreeToTransferBatch, addAssetTreeToTransferBatch()},
      {kGetProject, getProject()},
  };
  return all;
}

}  // namespace

// The empty text is static as well, so the reference returned for an unknown name stays valid like
// the others.
const std::string& Document(std::string_view operationName) {
  static const std::string none;
  const auto& all = documents();
  auto it = all.find(operationName);
  return it == all.end() ? none : it->second;
}

}  // namespace quenta::api::graphql
