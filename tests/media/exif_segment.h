// A JPEG given an EXIF orientation, for the thumbnail tests of both systems.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::media::testing {

// jpeg with an EXIF APP1 segment right after its start marker holding
// orientation o (a big-endian TIFF with one entry).
inline std::string withOrientation(std::string_view jpeg, int o) {
  std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8);
  tiff += std::string("\0\x01", 2);                                   // one entry
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);                 // tag 274, SHORT, count 1
  tiff += std::string(1, '\0') + static_cast<char>(o) + std::string(2, '\0');  // value
  tiff += std::string(4, '\0');                                       // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const size_t len = payload.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xFF);
  seg += payload;
  return std::string(jpeg.substr(0, 2)) + seg + std::string(jpeg.substr(2));
}

}  // namespace zelvora::media::testing
