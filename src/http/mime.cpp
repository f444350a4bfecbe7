/*
 * Picks a media type either from a file extension, through a fixed table, or from the leading
 * bytes of the content. Sniffing tries markup first, then document prefixes, byte order marks,
 * fixed signatures and the two container checks, and ends with a scan that tells text from binary.
 * An unknown extension gives an empty view, while sniffing falls back to a general type. The type
 * names are views of string literals and stay valid for the whole run; ExtensionOf instead returns
 * a view into its argument.
 */
#include "http/mime.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace zelvora::http {
namespace {

// Extensions of the archive's media kinds first, then common documents.
// Camera raw files carry the names desktop systems use for them; an
// extension left out here is served with the type its content suggests.
constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
    // images
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".avif", "image/avif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".cr2", "image/x-canon-cr2"},
    {".cr3", "image/x-canon-cr3"},
    {".nef", "image/x-nikon-nef"},
    {".arw", "image/x-sony-arw"},
    {".dng", "image/x-adobe-dng"},
    {".orf", "image/x-olympus-orf"},
    {".rw2", "image/x-panasonic-rw2"},
    {".raf", "image/x-fuji-raf"},
    // video
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".mkv", "video/x-matroska"},
    {".wmv", "video/x-ms-wmv"},
    {".flv", "video/x-flv"},
    {".webm", "video/webm"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".vob", "video/mpeg"},
    {".mts", "video/mp2t"},
    {".m2ts", "video/mp2t"},
    {".3gp", "video/3gpp"},
    {".mxf", "application/mxf"},
    // audio
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".aac", "audio/aac"},
    {".m4a", "audio/mp4"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".flac", "audio/flac"},
    {".wma", "audio/x-ms-wma"},
    {".amr", "audio/amr"},
    {".aif", "audio/aiff"},
    {".aiff", "audio/aiff"},
    // documents, text, archives
    {".pdf", "application/pdf"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".srt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".tar", "application/x-tar"},
};

// ASCII only and independent of the locale; bytes of 0x80 and above pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsWhitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Bytes that never occur in text (the WHATWG "binary data bytes").
bool IsBinaryByte(unsigned char c) {
  // The gaps below 0x20 are tab, line feed, form feed, carriage return and escape (0x1B), which
  // text may hold. Everything from 0x20 up counts as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A byte pattern with a mask ('_' in a pattern stands for any byte; patterns
// here need no other masks).
bool Matches(std::string_view data, std::string_view pattern) {
  // Data shorter than the pattern cannot match, which also keeps the indexing below in range.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '_' && data[i] != pattern[i]) return false;
  }
  return true;
}

// An HTML opening pattern (upper case here): after leading white space, the
// text in any letter case followed by a blank or '>'.
bool MatchesTag(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // Equal length fails too, because the byte after the tag is read below. "<B" alone is refused
  // and "<B>" accepted, while "<BODY>" does not pass as "<B" since an 'O' follows.
  if (data.size() <= tag.size()) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    if (Lower(data[k]) != Lower(tag[k])) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// Unlike MatchesTag, the letter case must agree and nothing need follow the pattern. Data of white
// space alone leaves an empty rest, which does not match.
bool MatchesAfterWhitespace(std::string_view data, std::string_view pattern) {
  size_t i = 0;
  while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  return Matches(data.substr(i), pattern);
}

// The caller must supply at least four bytes. Going through unsigned char keeps a byte such as
// 0x80 from being sign-extended; 00 00 00 18 gives 24.
uint32_t BigEndian32(std::string_view d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 | static_cast<unsigned char>(d[3]);
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool IsMP4(std::string_view d) {
  // Twelve bytes hold the box size, the box type and the major brand.
  if (d.size() < 12) return false;
  uint32_t box = BigEndian32(d);
  // The whole box must lie within the data, so the brand loop below stays in bounds. A box that
  // runs past the sniffed bytes is refused.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 are the minor version and are skipped; four-byte compatible brands follow. A
  // box of 24 bytes is checked at 16 and 20. Comparing three characters accepts both "mp41" and
  // "mp42".
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska file whose DocType element, within the first bytes, says "webm".
bool IsWebM(std::string_view d) {
  if (!Matches(d, "\x1A\x45\xDF\xA3")) return false;
  for (size_t at = 4; at + 1 < d.size() && at < 38; ++at) {
    // 0x42 0x82 is the DocType identifier. The first place it is found decides the result, whether
    // it says "webm" or not.
    if (d[at] != '\x42' || d[at + 1] != '\x82') continue;
    size_t p = at + 2;
    if (p >= d.size()) return false;
    // The element size is a variable-length number: its length is one more
    // than the count of leading zero bits of its first byte.
    unsigned char first = static_cast<unsigned char>(d[p]);
    size_t len = 1;
    // 0x84 has its top bit set and gives length 1; 0x40 gives 2. For 0x00 the mask runs out and
    // the length is 9. The size's value is not read, only skipped.
    for (unsigned char mask = 0x80; mask != 0 && (first & mask) == 0; mask >>= 1) ++len;
    p += len;
    // The bound is tested first because p may now lie past the end, where substr would throw.
    return p + 4 <= d.size() && d.substr(p, 4) == "webm";
  }
  return false;
}

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  // The extension includes its dot, and the longest in the table has five characters. The limit
  // avoids copying and comparing long names that cannot match.
  if (ext.empty() || ext.size() > 8) return {};
  std::string lower(ext);
  for (auto& c : lower) c = Lower(c);
  for (const auto& [e, type] : kByExtension) {
    if (e == lower) return type;
  }
  return {};
}

std::string_view ExtensionOf(std::string_view name) {
  // Searching for separators along with the dot keeps a dotted directory from counting: "a.b/c"
  // stops at the slash and has no extension. "x.tar.gz" gives ".gz", and ".profile" is returned
  // whole.
  size_t at = name.find_last_of("./\\");
  if (at == std::string_view::npos || name[at] != '.') return {};
  return name.substr(at);
}

std::string_view DetectContentType(std::string_view data) {
  // Bounds the work of every check below; shorter data is taken as it is.
  data = data.substr(0, kSniffLen);
  static constexpr std::string_view kHTMLTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",    "<!--"};
  for (auto tag : kHTMLTags) {
    if (MatchesTag(data, tag)) return "text/html; charset=utf-8";
  }
  if (MatchesAfterWhitespace(data, "<?xml")) return "text/xml; charset=utf-8";
  if (Matches(data, "%PDF-")) return "application/pdf";
  if (Matches(data, "%!PS-Adobe-")) return "application/postscript";

  // Byte order marks must come before the binary scan, since UTF-16 text has a zero byte in each
  // ASCII character and would be taken for binary.
  if (Matches(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (Matches(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (Matches(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Patterns that contain a zero byte carry an explicit length. Built from a plain literal, the
  // view would end at the first zero, and one that starts with zero would be empty and match
  // everything. The "____" in a pattern skips the four size bytes of a RIFF or FORM header.
  static constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
      // images
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF____WEBPVP", "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      // audio and video
      {"FORM____AIFF", "audio/aiff"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {"RIFF____AVI ", "video/avi"},
      {"RIFF____WAVE", "audio/wave"},
      // fonts
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      // archives
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar \x1A\x07\x00", 7), "application/x-rar-compressed"},
  };
  for (const auto& [pattern, type] : kSignatures) {
    if (Matches(data, pattern)) return type;
  }
  // These two need code of their own, because the box size and the place of the DocType vary from
  // file to file.
  if (IsMP4(data)) return "video/mp4";
  if (IsWebM(data)) return "video/webm";

  // Empty data gets here as well and counts as text. The unsigned type keeps bytes from 0x80 up,
  // as in UTF-8, from comparing as negative and so as binary.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zelvora::http
