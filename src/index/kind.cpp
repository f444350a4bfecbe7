/*
 * Sorts files into kinds by extension and supplies the text folding this rests on. KindForExt
 * folds its argument with lowerText, adds a missing dot and searches a table ordered at compile
 * time. extOf cuts the extension off a name and folds it the same way, so its result can go
 * straight to KindForExt.
 */
#include "index/kind.h"


#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"

namespace zelvora::index {

namespace {

constexpr std::string_view kImage = "image";
constexpr std::string_view kVideo = "video";
constexpr std::string_view kAudio = "audio";
constexpr std::string_view kOther = "other";

using Entry = std::pair<std::string_view, std::string_view>;

// The 48 known extensions, sorted by extension for binary search.
constexpr auto kTable = [] {
  std::array<Entry, 48> t = {{
      {".jpg", kImage},  {".jpeg", kImage}, {".jpe", kImage},  {".png", kImage},  {".gif", kImage},
      {".bmp", kImage},  {".webp", kImage}, {".tif", kImage},  {".tiff", kImage}, {".heic", kImage},
      {".heif", kImage}, {".avif", kImage}, {".svg", kImage},  {".psd", kImage},  {".cr2", kImage},
      {".cr3", kImage},  {".nef", kImage},  {".arw", kImage},  {".dng", kImage},  {".orf", kImage},
      {".rw2", kImage},  {".raf", kImage},
      {".mp4", kVideo},  {".m4v", kVideo},  {".mov", kVideo},  {".avi", kVideo},  {".mkv", kVideo},
      {".wmv", kVideo},  {".flv", kVideo},  {".webm", kVideo}, {".mpg", kVideo},  {".mpeg", kVideo},
      {".mts", kVideo},  {".m2ts", kVideo}, {".3gp", kVideo},  {".vob", kVideo},  {".mxf", kVideo},
      {".mp3", kAudio},  {".wav", kAudio},  {".aac", kAudio},  {".m4a", kAudio},  {".ogg", kAudio},
      {".oga", kAudio},  {".flac", kAudio}, {".wma", kAudio},  {".opus", kAudio}, {".amr", kAudio},
      {".aiff", kAudio},
  }};
  // Runs at compile time, so entries may be listed in any order; each key must be lower case with
  // its dot, because lookups are folded to that form.
  std::sort(t.begin(), t.end());
  return t;
}();

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // Bytes that are not UTF-8 are kept as they are.
    if (!d.valid) {
      out.push_back(s[i++]);
      continue;
    }
    AppendRune(out, ToLowerRune(d.rune));
    // Steps by the bytes read, not those written, since a lower-case form can be encoded in a
    // different length.
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

std::string_view KindForExt(std::string_view ext) {
  std::string e = lowerText(TrimSpace(ext));
  if (e.empty()) return kOther;
  if (e.front() != '.') e.insert(e.begin(), '.');
  const auto it = std::lower_bound(kTable.begin(), kTable.end(), Entry{e, {}},
                                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // lower_bound stops at the first key not below e, so ".jpf" lands on ".jpg" and only the
  // equality test turns it away.
  if (it == kTable.end() || it->first != e) return kOther;
  return it->second;
}

bool ValidKind(std::string_view kind) {
  return kind == kImage || kind == kVideo || kind == kAudio || kind == kOther;
}

std::string extOf(std::string_view name) {
  // Testing before decrementing lets the unsigned index stop at 0; the scan goes backwards, so
  // "a.b/c" meets the slash first and gives "".
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '.') return lowerText(name.substr(i));
    if (c == '/' || c == '\\') break;
  }
  return "";
}

}  // namespace zelvora::index
