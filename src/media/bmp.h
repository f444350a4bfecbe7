// A reader for Windows bitmaps (BMP), the one common format that libvips reads
// only through its ImageMagick loader, which stays blocked. It reads the
// uncompressed and bit-field forms with 1, 2, 4, 8, 16, 24 or 32 bits per
// pixel, bottom-up and top-down, with the core, info and V2 to V5 headers;
// run-length and embedded JPEG/PNG forms are refused (the caller may hand
// them to ffmpeg). Every size is checked against the data before use.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora::media {

struct BMPHeader {
  int width = 0;
  int height = 0;            // always positive; top_down tells the row order
  bool top_down = false;
  int bits = 0;              // bits per pixel
  uint32_t compression = 0;  // 0 uncompressed, 3 bit fields, 6 bit fields with alpha
  uint32_t masks[4] = {};    // red, green, blue, alpha for 16 and 32 bits
  bool alpha = false;        // the alpha mask is used
  uint32_t data_offset = 0;  // where the rows start in the file
  uint32_t palette_offset = 0;
  uint32_t palette_entries = 0;
  uint32_t palette_entry_size = 4;  // 3 for the core header
};

// The header from the first bytes of a file (the 14-byte file header, the
// information header and the masks that follow it). Errors read
// "bmp: <reason>".
Result<BMPHeader> parseBMPHeader(std::string_view head);

// Reads up to n bytes at an offset into buf; the count read (0 at the end).
using ReadAtFunc = std::function<Result<size_t>(void* buf, size_t n, int64_t offset)>;

// Reads from bytes held in memory, which must outlive the function.
ReadAtFunc readerOver(std::string_view bytes);

// The pixels of a bitmap whose header is h: rows top to bottom, 3 bytes (RGB)
// a pixel, or 4 (RGBA) when h.alpha is set and some pixel has a non-zero
// alpha (an alpha channel that is zero everywhere is taken as absent, as
// browsers do, and the result has 3 bands). bands receives the count.
Result<std::string> decodeBMPPixels(const BMPHeader& h, const ReadAtFunc& read, int& bands);

}  // namespace zelvora::media
