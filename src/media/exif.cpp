/*
 * Finds a JPEG's orientation in two stages. exifOrientation walks the segments and hands the
 * payload of the first EXIF one to orientationFromTIFF, which scans the directory entries there.
 * JPEG lengths are big-endian, whereas the TIFF part declares its own byte order, so u16 and u32
 * take the order as an argument and leave bounds checks to their callers.
 */
#include "media/exif.h"

#include <cstdint>

namespace zelvora::media {

namespace {

constexpr uint16_t kTagOrientation = 274;
constexpr uint16_t kTypeShort = 3;

uint16_t u16(std::string_view d, size_t at, bool little) {
  const auto b0 = static_cast<uint8_t>(d[at]), b1 = static_cast<uint8_t>(d[at + 1]);
  return little ? static_cast<uint16_t>(b0 | b1 << 8) : static_cast<uint16_t>(b0 << 8 | b1);
}

uint32_t u32(std::string_view d, size_t at, bool little) {
  const uint32_t a = u16(d, at, little), b = u16(d, at + 2, little);
  return little ? (a | b << 16) : (a << 16 | b);
}

}  // namespace

std::optional<int> orientationFromTIFF(std::string_view data) {
  if (data.size() < 8) return std::nullopt;
  bool little;
  if (data.substr(0, 2) == "II") {
    little = true;
  } else if (data.substr(0, 2) == "MM") {
    little = false;
  } else {
    return std::nullopt;
  }
  if (u16(data, 2, little) != 42) return std::nullopt;
  // Held in 64 bits so that adding to a huge offset cannot wrap past the size checks.
  const uint64_t ifd = u32(data, 4, little);
  if (ifd < 8 || ifd + 2 > data.size()) return std::nullopt;
  const size_t count = u16(data, ifd, little);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + 12 * i;
    if (entry + 12 > data.size()) break;
    if (u16(data, entry, little) != kTagOrientation) continue;
    if (u16(data, entry + 2, little) != kTypeShort) continue;
    // A SHORT fills the first two bytes of the 4-byte value field in either byte order.
    const int v = u16(data, entry + 8, little);
    if (v >= 1 && v <= 8) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

int exifOrientation(std::string_view head) {
  if (head.size() > kHeadBytes) head = head.substr(0, kHeadBytes);
  if (head.size() < 4 || static_cast<uint8_t>(head[0]) != 0xFF || static_cast<uint8_t>(head[1]) != 0xD8) return 1;
  size_t i = 2;
  while (i + 4 <= head.size()) {
    if (static_cast<uint8_t>(head[i]) != 0xFF) {
      ++i;
      continue;
    }
    const auto m = static_cast<uint8_t>(head[i + 1]);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;
      continue;
    }
    if (m == 0xDA || m == 0xD9) return 1;
    // The length counts its own two bytes but not the marker, hence the step of 2 + len.
    const size_t len = u16(head, i + 2, false);
    if (len < 2 || i + 2 + len > head.size()) return 1;
    if (m == 0xE1 && len > 8 && head.substr(i + 4, 4) == "Exif" && head[i + 8] == 0 && head[i + 9] == 0) {
      // The length field and the 6-byte identifier take 8 of len: a len of 34 leaves 26 bytes of
      // TIFF data.
      return orientationFromTIFF(head.substr(i + 10, len - 8)).value_or(1);
    }
    i += 2 + len;
  }
  return 1;
}

}  // namespace zelvora::media
