/*
 * Pins down how a file name becomes a media kind: extOf cuts the extension from a name, KindForExt
 * maps an extension to one of four kinds, and ValidKind accepts exactly those kind names.
 */
#include "index/kind.h"

#include <gtest/gtest.h>

namespace zelvora::index {
namespace {

TEST(KindTest, KindForExt) {
  // Case, outer white space and a missing leading dot are forgiven, but the rest must match whole:
  // .aiff is audio while .aif is other, and a doubled dot is not reduced.
  const std::pair<const char*, const char*> cases[] = {
      {"JPG", "image"},    {".Jpg", "image"},   {"  .jpg \t", "image"}, {"", "other"},
      {"   ", "other"},    {".aif", "other"},   {".aiff", "audio"},     {"m2ts", "video"},
      {".MXF", "video"},   {".3gp", "video"},   {".opus", "audio"},     {".raf", "image"},
      {".tar.gz", "other"}, {"..jpg", "other"}, {".jpgx", "other"},     {"jp", "other"},
  };
  for (const auto& [ext, kind] : cases) EXPECT_EQ(KindForExt(ext), kind) << '"' << ext << '"';
}

TEST(KindTest, TableHasFortyEightExtensions) {
  // The three lists hold 22, 15 and 11 entries, 48 together.
  const char* image[] = {".jpg", ".jpeg", ".jpe", ".png", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".heic", ".heif",
                         ".avif", ".svg", ".psd", ".cr2", ".cr3", ".nef", ".arw", ".dng", ".orf", ".rw2", ".raf"};
  const char* video[] = {".mp4", ".m4v", ".mov", ".avi", ".mkv", ".wmv", ".flv", ".webm",
                         ".mpg", ".mpeg", ".mts", ".m2ts", ".3gp", ".vob", ".mxf"};
  const char* audio[] = {".mp3", ".wav", ".aac", ".m4a", ".ogg", ".oga", ".flac", ".wma", ".opus", ".amr", ".aiff"};
  for (const char* e : image) EXPECT_EQ(KindForExt(e), "image") << e;
  for (const char* e : video) EXPECT_EQ(KindForExt(e), "video") << e;
  for (const char* e : audio) EXPECT_EQ(KindForExt(e), "audio") << e;
}

TEST(KindTest, ValidKind) {
  for (const char* k : {"image", "video", "audio", "other"}) EXPECT_TRUE(ValidKind(k)) << k;
  // No trimming or case folding here, unlike KindForExt.
  for (const char* k : {"", "Image", "images", "doc", " image"}) EXPECT_FALSE(ValidKind(k)) << k;
}

TEST(KindTest, ExtOf) {
  // The last dot counts only after the last slash or backslash, so a.b/c has no extension, while
  // .profile is all extension. Lowering covers Turkish letters and keeps invalid bytes. The
  // literal "\xff" "A" is split because A would otherwise be read as another hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.JPG", ".jpg"},       {"archive.tar.gz", ".gz"},  {"name.", "."},
      {".profile", ".profile"},    {"README", ""},             {"", ""},
      {"a.b/c", ""},               {"a.b\\c", ""},             {"dir/x.Mp4", ".mp4"},
      {"FOTOĞRAF.ÇİĞ", ".çiğ"},   {"x.\xff" "A", ".\xff" "a"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(extOf(name), ext) << name;
}

}  // namespace
}  // namespace zelvora::index
