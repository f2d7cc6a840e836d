// An edit list as an XML document (internal): the whole stream within the
// size limit, parsed, entity declarations refused, the root element checked;
// and the values of elements and attributes as the records read them.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "core/error.h"

namespace quenta::conform::detail {

// A parsed document. It is parsed in place: the nodes point into the text,
// so both live together (and the text is never changed afterwards).
class XmlDocument {
 public:
  // Reads in and parses it; the root element must be named root. Errors:
  // "XML syntax error on line N: REASON" (not well-formed, no element,
  // entity declarations), "expected element type <ROOT> but have <NAME>",
  // a failed read, or more than kMaxEditListBytes.
  core::Err Load(std::istream& in, std::string_view root);

  pugi::xml_node Root() const { return doc_.document_element(); }

 private:
  std::string text_;
  pugi::xml_document doc_;
};

// The character data directly inside an element: its text and CDATA
// sections joined, nested elements left out.
std::string Text(const pugi::xml_node& element);

// The value of the element's attribute name (the last one when repeated),
// empty when absent.
std::string Attribute(const pugi::xml_node& element, std::string_view name);

}  // namespace quenta::conform::detail
