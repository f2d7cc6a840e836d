// Edit lists: the source file names of an edit from EDL, Final Cut Pro 7 XML
// (root xmeml) and FCPXML (root fcpxml) files, and the normalisers that turn
// image-sequence and RED clip names into the names the service stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenta::conform {

// Names in first-seen order. Names may be present together with an error:
// those read before the failure.
struct FileNames {
  std::vector<std::string> Names;
  core::Err Err;
};

// The extensions GetFileNamesFromFile reads (lower case, without the dot).
inline constexpr std::string_view kEDLType = "edl";
inline constexpr std::string_view kFCP7XMLType = "xml";
inline constexpr std::string_view kFCPXMLType = "fcpxml";
inline constexpr std::string_view supportedFileTypes[] = {kEDLType, kFCP7XMLType, kFCPXMLType};

// The most bytes of an edit list read; a longer one fails. Edit lists are a
// few megabytes at most; this bounds the memory and time a hostile or
// mistaken file (an endless device, a huge dump) can take.
inline constexpr std::size_t kMaxEditListBytes = std::size_t{256} << 20;

// The distinct file names of the edit list at filePath, in first-seen order,
// read by the parser its extension selects ("edl", "xml", "fcpxml", in any
// letter case). Errors: "EXT extension. File is unsupported", the open or
// read error of the file, the parser's error (with the parser's names, not
// deduplicated).
FileNames GetFileNamesFromFile(const std::string& filePath);

namespace edl {
// The marker of a clip-name line, and that of a source-file line; the
// latter, once seen, replaces the former for the whole list.
inline constexpr std::string_view standardEDLSearchString = "FROM CLIP NAME";
inline constexpr std::string_view avidEDLSearchString = "SOURCE FILE";
// The longest line, its ending (LF, CR LF or the end of the list) not counted.
inline constexpr std::size_t kMaxLineBytes = 65536;
// The value of every marker line (duplicates kept). A longer line stops the
// reading with "token too long" and the names so far.
FileNames Parse(std::istream& in);
}  // namespace edl

namespace fcp7xml {
// The names of the files the clip items of the sequences use (top-level
// sequences, then those directly inside a project's children), each path
// URL decoded, reduced to its last element and normalised. Errors: the XML
// reader's (not well-formed, root other than xmeml, entity declarations, a
// file duration that is not a 32-bit integer, more than kMaxEditListBytes).
FileNames Parse(std::istream& in);
}  // namespace fcp7xml

namespace fcpxxml {
// The names of the resources' assets (each media-rep's src, then the
// asset's own src), decoded, reduced to the last path element, image
// sequence ranges and RED clip numbers removed. Errors as fcp7xml::Parse
// (root fcpxml).
FileNames Parse(std::istream& in);
}  // namespace fcpxxml

// For an image-sequence extension and a positive duration: the frame number
// before the extension (with one blank, ".", "-" or "_" before it) is
// removed, with every other occurrence of the same text ("shot_0001.dpx" ->
// "shot.dpx"). Otherwise the name unchanged.
std::string RemoveDigitsIfImageSequence(const std::string& name, int32_t duration);
// A frame range "[first-last]" (with one "-", "." or blank before it) is
// removed everywhere; when first and last are the same text it becomes the
// separator and that number ("clip.[0007-0007].dpx" -> "clip.0007.dpx").
std::string RemoveImageSequenceRange(const std::string& name);
// The clip number before ".R3D" (any letter case) is removed everywhere
// ("A001_C002_0101AB_001.R3D" -> "A001_C002_0101AB.R3D").
std::string RemoveR3DSequence(const std::string& name);

// True for the 23 image-sequence extensions (lower case, without the dot).
bool IsImageSequenceExtension(std::string_view extension);

}  // namespace quenta::conform
