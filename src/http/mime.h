// Content types of served files: from the name's extension, or else from the
// first bytes of the content.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvora::http {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// The content type for a file-name extension (with its dot, any letter case):
// the archive's media kinds (images, camera raw files, video, audio), a few
// document, text and archive types. "" when the table has none. The table is
// in mime.cpp.
std::string_view TypeByExtension(std::string_view ext);

// The extension of a file name: from its last dot on, "" when the last
// path segment has no dot.
std::string_view ExtensionOf(std::string_view name);

// The content type that the first bytes of a file suggest, following the
// WHATWG MIME-sniffing rules for a resource of unknown type (HTML, XML, PDF and
// PostScript signatures, byte-order marks, the image, audio, video, font and
// archive signatures; MP3 frames without an ID3 tag are not recognised). Text
// without binary bytes is "text/plain; charset=utf-8"; anything else
// "application/octet-stream". Only the first kSniffLen bytes are looked at.
std::string_view DetectContentType(std::string_view data);

}  // namespace zelvora::http
