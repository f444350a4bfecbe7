/*
 * Checks two ways of finding a content type: by file extension, and by the leading bytes of the
 * data. The extension tests cover both cutting the extension out of a path and looking it up,
 * where the leading dot is part of the key in both. The signature tests run a table of byte
 * strings, with near misses beside the matches, and then pin down where the sniffed window ends.
 */
#include "http/mime.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvora::http {
namespace {

using namespace std::string_literals;

// A failed lookup gives an empty string, not a fallback type, so callers can tell that the
// extension is unknown.
TEST(Mime, TypeByExtensionIgnoresCase) {
  EXPECT_EQ(TypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(TypeByExtension(".JPG"), "image/jpeg");
  EXPECT_EQ(TypeByExtension(".Mov"), "video/quicktime");
  EXPECT_EQ(TypeByExtension(".m2ts"), "video/mp2t");
  EXPECT_EQ(TypeByExtension(".flac"), "audio/flac");
  EXPECT_EQ(TypeByExtension(".nef"), "image/x-nikon-nef");
  EXPECT_EQ(TypeByExtension("jpg"), "");  // the dot belongs to the extension
  EXPECT_EQ(TypeByExtension(".unknownext"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

// A dot counts only after the last separator, and both slash and backslash separate: "dir.d/noext"
// has no extension. A trailing dot still yields ".", which differs from the empty result for no
// dot.
TEST(Mime, ExtensionOfTakesTheLastSegmentsLastDot) {
  EXPECT_EQ(ExtensionOf("Photo.JPG"), ".JPG");
  EXPECT_EQ(ExtensionOf("archive.tar.gz"), ".gz");
  EXPECT_EQ(ExtensionOf("noext"), "");
  EXPECT_EQ(ExtensionOf("dir.d/noext"), "");
  EXPECT_EQ(ExtensionOf("dir.d\\noext"), "");
  EXPECT_EQ(ExtensionOf("trailing."), ".");
  EXPECT_EQ(ExtensionOf(""), "");
}

TEST(Mime, DetectContentTypeBySignature) {
  // The s suffix keeps the embedded NULs, which would otherwise cut the literal short. The leading
  // 0x1C is 28, the length of the whole string: 4 + 8 + 4 + 12 bytes.
  std::string mp4 = "\x00\x00\x00\x1C"s + "ftypisom" + "\x00\x00\x02\x00"s + "isomiso2mp41";
  // The first brand is not an MP4 one, but mp42 follows in the list after it, and that is enough
  // for video/mp4. The next sample differs only in that last brand and falls back to
  // application/octet-stream.
  std::string mp4_late_brand = "\x00\x00\x00\x14"s + "ftypqt  " + "\x00\x00\x00\x00"s + "mp42";
  std::string qt_only = "\x00\x00\x00\x14"s + "ftypqt  " + "\x00\x00\x00\x00"s + "qt  ";
  std::string webm = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s;
  // Starts with the same bytes as the WebM sample; the name inside is what keeps it from being
  // reported as video/webm.
  std::string mkv = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s;
  struct Case {
    std::string data;
    std::string_view want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\nand lines\r\n", "text/plain; charset=utf-8"},
      {"Merhaba dünya", "text/plain; charset=utf-8"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      {"text with a NUL\x00 byte"s, "application/octet-stream"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HtMl lang=tr>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a tag must end at a blank or '>'
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {"BM\x36\x00"s, "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"FORM\x00\x00\x00\x10" "AIFFCOMM"s, "audio/aiff"},
      {mp4, "video/mp4"},
      {mp4_late_brand, "video/mp4"},
      {qt_only, "application/octet-stream"},
      {webm, "video/webm"},
      {mkv, "application/octet-stream"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"Rar \x1A\x07\x00"s, "application/x-rar-compressed"},
      {"wOFF", "font/woff"},
  };
  // PrintToString escapes unprintable bytes, so a failing binary case can still be read in the
  // log.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << testing::PrintToString(c.data);
}

TEST(Mime, DetectContentTypeLooksOnlyAtTheFirstBytes) {
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(text + "\x00"s), "text/plain; charset=utf-8");
  // Dropping one 'a' moves the NUL from index kSniffLen, just outside the window, to kSniffLen -
  // 1, the last byte examined, and the verdict turns to binary.
  EXPECT_EQ(DetectContentType(text.substr(1) + "\x00"s), "application/octet-stream");
}

}  // namespace
}  // namespace zelvora::http
