#include "media/exif.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvora::media {
namespace {

// A TIFF structure with the given byte order and IFD entries (tag, type, value).
struct Entry {
  uint16_t tag, type, value;
};
std::string tiff(bool little, std::initializer_list<Entry> entries) {
  std::string out;
  auto u16 = [&](uint16_t v) {
    if (little) {
      out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8);
    } else {
      out += static_cast<char>(v >> 8), out += static_cast<char>(v & 0xFF);
    }
  };
  auto u32 = [&](uint32_t v) {
    if (little) {
      u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v >> 16));
    } else {
      u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v));
    }
  };
  out += little ? "II" : "MM";
  u16(42);
  u32(8);
  u16(static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) {
    u16(e.tag), u16(e.type), u32(1), u16(e.value), u16(0);
  }
  u32(0);
  return out;
}

std::string segment(uint8_t marker, const std::string& payload) {
  const size_t len = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)} +
         payload;
}
std::string exifSegment(const std::string& t) { return segment(0xE1, std::string("Exif\0\0", 6) + t); }
const std::string kSOI = "\xFF\xD8";

TEST(OrientationFromTIFF, Cases) {
  EXPECT_EQ(orientationFromTIFF(tiff(true, {{274, 3, 6}})), 6);
  EXPECT_EQ(orientationFromTIFF(tiff(false, {{274, 3, 8}})), 8);
  EXPECT_EQ(orientationFromTIFF(tiff(false, {{256, 4, 100}, {274, 3, 3}})), 3);
  EXPECT_EQ(orientationFromTIFF(tiff(true, {{274, 3, 0}})), std::nullopt);
  EXPECT_EQ(orientationFromTIFF(tiff(true, {{274, 3, 9}})), std::nullopt);
  EXPECT_EQ(orientationFromTIFF(tiff(true, {{274, 4, 6}})), std::nullopt);  // not a SHORT
  EXPECT_EQ(orientationFromTIFF(tiff(true, {{256, 3, 6}})), std::nullopt);  // no tag 274
  EXPECT_EQ(orientationFromTIFF("II*"), std::nullopt);
  std::string bad_magic = tiff(true, {{274, 3, 6}});
  bad_magic[2] = 43;
  EXPECT_EQ(orientationFromTIFF(bad_magic), std::nullopt);
  std::string bad_order = tiff(true, {{274, 3, 6}});
  bad_order[0] = 'X';
  EXPECT_EQ(orientationFromTIFF(bad_order), std::nullopt);
  // An IFD offset past the data, and an entry cut off by the end.
  std::string far = tiff(true, {{274, 3, 6}});
  far[4] = 100;
  EXPECT_EQ(orientationFromTIFF(far), std::nullopt);
  EXPECT_EQ(orientationFromTIFF(tiff(true, {{274, 3, 6}}).substr(0, 20)), std::nullopt);
}

TEST(ExifOrientation, FindsTheFirstExifSegment) {
  const std::string jfif = segment(0xE0, std::string("JFIF\0\x01\x01", 7));
  const std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>");
  const std::string sos = segment(0xDA, "scan");
  EXPECT_EQ(exifOrientation(kSOI + jfif + exifSegment(tiff(false, {{274, 3, 6}})) + sos), 6);
  // An APP1 that is not EXIF is stepped over.
  EXPECT_EQ(exifOrientation(kSOI + xmp + exifSegment(tiff(true, {{274, 3, 5}})) + sos), 5);
  // Only the first EXIF segment counts, even without the tag.
  EXPECT_EQ(exifOrientation(kSOI + exifSegment(tiff(true, {{256, 3, 1}})) + exifSegment(tiff(true, {{274, 3, 6}}))), 1);
  // Unusable values count as 1.
  EXPECT_EQ(exifOrientation(kSOI + exifSegment(tiff(true, {{274, 3, 0}}))), 1);
  EXPECT_EQ(exifOrientation(kSOI + exifSegment(tiff(true, {{274, 3, 9}}))), 1);
  // The scan ends the search; a segment after it is not read.
  EXPECT_EQ(exifOrientation(kSOI + sos + exifSegment(tiff(true, {{274, 3, 6}}))), 1);
  // Fill bytes and markers without a length are stepped over.
  EXPECT_EQ(exifOrientation(kSOI + std::string("\x00\xFF\x01", 3) + exifSegment(tiff(true, {{274, 3, 7}}))), 7);
}

TEST(ExifOrientation, RefusesWhatIsNoJPEGOrRunsOff) {
  EXPECT_EQ(exifOrientation(""), 1);
  EXPECT_EQ(exifOrientation("\xFF\xD8"), 1);
  EXPECT_EQ(exifOrientation("\x89PNG\r\n\x1a\n" + exifSegment(tiff(true, {{274, 3, 6}}))), 1);
  // A segment longer than the data, and one with a length below 2.
  std::string cut = kSOI + exifSegment(tiff(true, {{274, 3, 6}}));
  EXPECT_EQ(exifOrientation(cut.substr(0, cut.size() - 1)), 1);
  EXPECT_EQ(exifOrientation(kSOI + std::string("\xFF\xE1\x00\x01", 4) + exifSegment(tiff(true, {{274, 3, 6}}))), 1);
  // Nothing past the first 64 KiB is looked at.
  const std::string big = segment(0xE2, std::string(65500, 'x'));
  EXPECT_EQ(exifOrientation(kSOI + big + exifSegment(tiff(true, {{274, 3, 6}}))), 1);
  EXPECT_EQ(exifOrientation(kSOI + segment(0xE2, std::string(100, 'x')) + exifSegment(tiff(true, {{274, 3, 6}}))), 6);
}

}  // namespace
}  // namespace zelvora::media
