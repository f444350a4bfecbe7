// The EXIF orientation of a JPEG file, read from the first bytes of the file
// alone: the markers are stepped over until the first APP1 segment that holds
// EXIF data, whose TIFF structure is searched for tag 274 (0x0112).
// Orientation 1 means "as stored"; 2 to 8 are the mirrorings and turns of the
// TIFF standard. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace zelvora::media {

// How many leading bytes of a file are looked at for its orientation (and, when
// the thumbnail exists already, for its size).
inline constexpr size_t kHeadBytes = 65536;

// The orientation recorded in a JPEG's first EXIF segment, 1 when there is
// none, the data is not a JPEG, or the value is outside 1 to 8. Only the
// first kHeadBytes of head are looked at.
int exifOrientation(std::string_view head);

// The orientation (1 to 8) of tag 274 in the first IFD of a TIFF structure;
// nullopt when the structure is unusable, the tag is absent, not a SHORT, or
// its value is outside 1 to 8.
std::optional<int> orientationFromTIFF(std::string_view data);

}  // namespace zelvora::media
