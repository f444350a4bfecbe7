// File kinds: every file of the archive is an "image", a "video", an "audio" or
// an "other" file, decided by its extension alone through a fixed table.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::index {

// The kind of an extension (".JPG", "jpg" and " .jpg " all give "image").
// Unknown extensions and the empty text give "other".
std::string_view KindForExt(std::string_view ext);

// True for exactly "image", "video", "audio" and "other".
bool ValidKind(std::string_view kind);

// The lower-case extension of a file name with its dot (Photo.JPG gives .jpg,
// archive.tar.gz gives .gz, .profile gives .profile); "" when the name has no
// dot after its last slash or backslash. Internal to the index package.
std::string extOf(std::string_view name);

// Unicode lower case, one code point at a time (as simple case mapping does);
// bytes that are not UTF-8 stay as they are. Internal to the index package.
std::string lowerText(std::string_view s);

}  // namespace zelvora::index
