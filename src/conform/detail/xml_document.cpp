// Edit lists as XML documents: reading within the size limit, parsing,
// refusing entity declarations, checking the root; element and attribute
// values as the records read them.
#include "conform/detail/xml_document.h"

#include <algorithm>
#include <array>
#include <exception>

#include "conform/edit_list.h"
#include "core/format.h"

namespace quenta::conform::detail {

namespace {

// The whole stream, or an error beyond kMaxEditListBytes.
core::Err readAll(std::istream& in, std::string& out) {
  std::array<char, 64 * 1024> chunk{};
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (out.size() + n > kMaxEditListBytes) {
      return core::Errorf("the edit list is larger than %d MiB", kMaxEditListBytes >> 20);
    }
    out.append(chunk.data(), n);
  }
  if (in.bad()) return core::NewErr("reading the edit list failed");
  return nullptr;
}

int lineAt(std::string_view text, std::ptrdiff_t offset) {
  const auto end = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size())));
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

// Whitespace-only text is kept when it is all an element holds (a path of
// blanks is a value, as any other); the document type declaration is kept
// so that its internal subset can be checked.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;

}  // namespace

// pugixml never fetches anything (it has no external entities and no DTD
// processing) and expands only the predefined and character references.
// Declarations of entities are refused outright, so a list built to expand
// or to leak (billion laughs, SYSTEM entities) gets a clear error instead of
// a half-read result. The parser is iterative: deep nesting costs memory,
// not stack.
core::Err XmlDocument::Load(std::istream& in, std::string_view root) {
  try {
    if (core::Err err = readAll(in, text_)) return err;
    // In place, so that the text is not held twice; a document in another
    // encoding than UTF-8 is converted into a buffer of pugixml's own.
    const pugi::xml_parse_result parsed =
        doc_.load_buffer_inplace(text_.data(), text_.size(), kParseFlags, pugi::encoding_auto);
    if (parsed.status == pugi::status_no_document_element) {
      return core::NewErr("XML syntax error: No document element found");
    }
    if (!parsed) {
      return core::Errorf("XML syntax error on line %d: %s", lineAt(text_, parsed.offset), parsed.description());
    }
  } catch (const std::exception& e) {  // memory for the text or the nodes
    return core::Errorf("reading the edit list: %s", e.what());
  }
  for (pugi::xml_node node = doc_.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype && std::string_view(node.value()).find("<!ENTITY") != std::string_view::npos) {
      const std::size_t at = text_.find("<!ENTITY");
      return core::Errorf("XML syntax error on line %d: entity declarations are not supported",
                          at == std::string::npos ? 1 : lineAt(text_, static_cast<std::ptrdiff_t>(at)));
    }
  }
  const pugi::xml_node element = doc_.document_element();
  if (std::string_view(element.name()) != root) {
    return core::Errorf("expected element type <%s> but have <%s>", root, element.name());
  }
  return nullptr;
}

std::string Text(const pugi::xml_node& element) {
  std::string text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

std::string Attribute(const pugi::xml_node& element, std::string_view name) {
  std::string value;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    if (std::string_view(a.name()) == name) value = a.value();
  }
  return value;
}

}  // namespace quenta::conform::detail
