/*
 * Turns a BMP into tightly packed RGB or RGBA bytes in two steps. parseBMPHeader validates the
 * leading bytes and reduces the header variants to one BMPHeader with a positive size, resolved
 * masks and a palette position. decodeBMPPixels then pulls bytes through a ReadAtFunc, which
 * readerOver supplies for data in memory: first the palette, then the last pixel byte, then the
 * rows in blocks. The decoder relies on the parser's checks, for instance when it divides by the
 * height, so its header must be one that the parser returned.
 */
#include "media/bmp.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zelvora::media {

namespace {

constexpr uint32_t kRGB = 0;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;
constexpr size_t kFileHeader = 14;

Error bmpError(std::string_view reason) { return Error::New(fmt::format("bmp: {}", reason)); }

// The casts to uint8_t come first because plain char may be signed: the byte 0x80 would otherwise
// sign-extend and turn 0x0080 into 0xFF80. Callers must have checked that at + 1 lies inside d.
uint16_t le16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}
uint32_t le32(std::string_view d, size_t at) { return le16(d, at) | static_cast<uint32_t>(le16(d, at + 2)) << 16; }

// Turns a masked field into 8 bits: the field's value scaled from its own
// range to 0..255.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  explicit Channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  // Adding max / 2 before the division rounds to nearest. With mask 0x7C00, shift is 10 and max is
  // 31, so a field of 16 gives (16 * 255 + 15) / 31 = 132. The product is 64-bit because a wide
  // mask times 255 overflows 32 bits.
  uint8_t operator()(uint32_t v) const {
    if (max == 0) return 0;
    return static_cast<uint8_t>((static_cast<uint64_t>((v & mask) >> shift) * 255 + max / 2) / max);
  }
};

}  // namespace

ReadAtFunc readerOver(std::string_view bytes) {
  return [bytes](void* buf, size_t n, int64_t off) -> Result<size_t> {
    // An offset at or past the end yields a count of 0, which decodeBMPPixels reports as missing
    // data; a request that crosses the end is cut to what is left.
    if (off < 0 || static_cast<size_t>(off) >= bytes.size()) return size_t{0};
    const size_t got = std::min(n, bytes.size() - static_cast<size_t>(off));
    std::memcpy(buf, bytes.data() + off, got);
    return got;
  };
}

Result<BMPHeader> parseBMPHeader(std::string_view head) {
  // Eighteen bytes reach through the information header's own size field, which is read below and
  // selects the layout.
  if (head.size() < kFileHeader + 4 || head.substr(0, 2) != "BM") return Fail(bmpError("imza yok"));
  BMPHeader h;
  h.data_offset = le32(head, 10);
  const uint32_t info = le32(head, kFileHeader);
  const size_t info_end = kFileHeader + info;
  if (info != 12 && info != 40 && info != 52 && info != 56 && info != 64 && info != 108 && info != 124) {
    return Fail(bmpError(fmt::format("bilinmeyen başlık boyu {}", info)));
  }
  // Past this check, reads within the information header need no bounds test; the masks, which may
  // lie beyond it, get their own.
  if (head.size() < info_end) return Fail(bmpError("başlık eksik"));
  int64_t width, height;
  uint16_t planes;
  // The 12-byte header has unsigned 16-bit sizes and no compression field, so h.compression keeps
  // its default 0 and passes as uncompressed.
  if (info == 12) {
    width = le16(head, 18);
    height = le16(head, 20);
    planes = le16(head, 22);
    h.bits = le16(head, 24);
    h.palette_entry_size = 3;
  } else {
    width = static_cast<int32_t>(le32(head, 18));
    height = static_cast<int32_t>(le32(head, 22));
    planes = le16(head, 26);
    h.bits = le16(head, 28);
    h.compression = le32(head, 30);
  }
  if (planes != 1) return Fail(bmpError("düzlem sayısı 1 değil"));
  // The 64-bit type makes negating -2147483648 well defined; the resulting 2147483648 then fails
  // the INT32_MAX test below.
  if (height < 0) {
    h.top_down = true;
    height = -height;
  }
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
    return Fail(bmpError(fmt::format("geçersiz boyut {}x{}", width, height)));
  }
  h.width = static_cast<int>(width);
  h.height = static_cast<int>(height);
  switch (h.bits) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
    default: return Fail(bmpError(fmt::format("desteklenmeyen piksel derinliği {}", h.bits)));
  }
  if (info == 64 && h.compression != kRGB) return Fail(bmpError("OS/2 sıkıştırması desteklenmiyor"));
  if (h.compression != kRGB && h.compression != kBitFields && h.compression != kAlphaBitFields) {
    return Fail(bmpError(fmt::format("desteklenmeyen sıkıştırma {}", h.compression)));
  }
  if (h.compression != kRGB && h.bits != 16 && h.bits != 32) return Fail(bmpError("bit alanları yalnız 16 ve 32 bitte"));

  size_t after = info_end;  // the first byte after the header and its masks
  if (h.compression == kRGB) {
    if (h.bits == 16) {
      h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F;
    } else if (h.bits == 32) {
      h.masks[0] = 0x00FF0000, h.masks[1] = 0x0000FF00, h.masks[2] = 0x000000FF;
    }
  } else {
    // The masks sit inside headers of 52 bytes and more, after the plain
    // 40-byte header otherwise.
    const int count = h.compression == kAlphaBitFields ? 4 : 3;
    size_t at = kFileHeader + 40;
    // With a 40-byte header the masks lie outside info_end, so the earliest permitted palette or
    // pixel start moves to 54 + 12 = 66 for three masks, or 70 for four.
    if (info == 40) after = at + 4 * static_cast<size_t>(count);
    if (head.size() < at + 4 * static_cast<size_t>(count)) return Fail(bmpError("renk maskeleri eksik"));
    for (int i = 0; i < count; ++i) h.masks[i] = le32(head, at + 4 * static_cast<size_t>(i));
    if (count == 3 && info >= 56) h.masks[3] = le32(head, at + 12);
    h.alpha = h.masks[3] != 0;
  }

  if (h.bits <= 8) {
    const uint32_t max_entries = 1u << h.bits;
    // A count of 0, or a header too short to hold one, means a full table: 16 entries at 4 bits.
    // Refusing larger counts keeps the palette at 256 entries or fewer.
    uint32_t used = info >= 40 ? le32(head, 46) : 0;
    if (used == 0) used = max_entries;
    if (used > max_entries) return Fail(bmpError(fmt::format("palet {} renk, en fazla {}", used, max_entries)));
    h.palette_offset = static_cast<uint32_t>(after);
    h.palette_entries = used;
    after += static_cast<size_t>(used) * h.palette_entry_size;
  }
  // A gap between the tables and the rows is accepted; an overlap is not.
  if (h.data_offset < after) return Fail(bmpError("piksel verisi başlığın içinde başlıyor"));
  return h;
}

Result<std::string> decodeBMPPixels(const BMPHeader& h, const ReadAtFunc& read, int& bands) {
  // A reader may deliver fewer bytes than asked, so this repeats until n have arrived. A count of
  // 0 before then is an error, not a short result.
  auto readFull = [&](void* buf, size_t n, int64_t off) -> Error {
    size_t done = 0;
    while (done < n) {
      auto got = read(static_cast<char*>(buf) + done, n - done, off + static_cast<int64_t>(done));
      if (!got) return got.error();
      if (*got == 0) return bmpError("veri eksik");
      done += *got;
    }
    return Error();
  };

  std::vector<uint8_t> palette(static_cast<size_t>(h.palette_entries) * 3);
  if (h.palette_entries > 0) {
    std::string raw(static_cast<size_t>(h.palette_entries) * h.palette_entry_size, '\0');
    if (Error err = readFull(raw.data(), raw.size(), h.palette_offset)) return Fail(err);
    for (size_t i = 0; i < h.palette_entries; ++i) {
      const auto* e = reinterpret_cast<const uint8_t*>(raw.data() + i * h.palette_entry_size);
      // Entries are stored blue, green, red. Swapping them once here lets the pixel loop copy
      // three bytes straight; the fourth byte of a longer entry is ignored.
      palette[i * 3] = e[2], palette[i * 3 + 1] = e[1], palette[i * 3 + 2] = e[0];
    }
  }

  const size_t w = static_cast<size_t>(h.width), ht = static_cast<size_t>(h.height);
  // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits are 72 bits, and (72 + 31) / 32
  // * 4 = 12 bytes, of which 9 hold pixels.
  const size_t stride = (w * static_cast<size_t>(h.bits) + 31) / 32 * 4;
  // The file must hold every row the header declares before anything is
  // allocated for them: its last byte is read first.
  if (stride > (static_cast<uint64_t>(INT64_MAX) - h.data_offset) / ht) return Fail(bmpError("veri boyu taşıyor"));
  {
    const int64_t last = static_cast<int64_t>(h.data_offset + stride * ht) - 1;
    char byte;
    auto got = read(&byte, 1, last);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(bmpError("veri eksik"));
  }
  const int out_bands = h.alpha ? 4 : 3;
  std::string out(w * ht * static_cast<size_t>(out_bands), '\0');
  const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
  bool any_alpha = false;

  // Rows are read in blocks of about 1 MiB.
  const size_t rows_per_block = std::max<size_t>(1, (size_t{1} << 20) / stride);
  std::string block;
  // rows_per_block is at least 1 even when a single row exceeds 1 MiB, so the loop advances; the
  // last block may hold fewer rows.
  for (size_t first = 0; first < ht; first += rows_per_block) {
    const size_t rows = std::min(rows_per_block, ht - first);
    block.resize(rows * stride);
    if (Error err = readFull(block.data(), block.size(), h.data_offset + static_cast<int64_t>(first * stride))) {
      return Fail(err);
    }
    for (size_t r = 0; r < rows; ++r) {
      const size_t file_row = first + r;
      // In a bottom-up file of height 3, file row 0 lands in output row 2.
      const size_t y = h.top_down ? file_row : ht - 1 - file_row;
      const auto* src = reinterpret_cast<const uint8_t*>(block.data() + r * stride);
      auto* dst = reinterpret_cast<uint8_t*>(out.data() + y * w * static_cast<size_t>(out_bands));
      for (size_t x = 0; x < w; ++x, dst += out_bands) {
        if (h.bits <= 8) {
          const size_t bit = x * static_cast<size_t>(h.bits);
          // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 0 gives shift 4
          // and x = 1 gives shift 0.
          const unsigned shift = 8 - static_cast<unsigned>(h.bits) - static_cast<unsigned>(bit % 8);
          const size_t idx = (src[bit / 8] >> shift) & ((1u << h.bits) - 1);
          // An index past the palette reads as black.
          if (idx < h.palette_entries) std::copy_n(&palette[idx * 3], 3, dst);
          continue;
        }
        if (h.bits == 24) {
          dst[0] = src[x * 3 + 2], dst[1] = src[x * 3 + 1], dst[2] = src[x * 3];
          continue;
        }
        uint32_t v;
        if (h.bits == 16) {
          v = static_cast<uint32_t>(src[x * 2] | src[x * 2 + 1] << 8);
        } else {
          v = static_cast<uint32_t>(src[x * 4]) | static_cast<uint32_t>(src[x * 4 + 1]) << 8 |
              static_cast<uint32_t>(src[x * 4 + 2]) << 16 | static_cast<uint32_t>(src[x * 4 + 3]) << 24;
        }
        dst[0] = red(v), dst[1] = green(v), dst[2] = blue(v);
        if (out_bands == 4) {
          dst[3] = alpha(v);
          any_alpha = any_alpha || dst[3] != 0;
        }
      }
    }
  }
  if (out_bands == 4 && !any_alpha) {
    // No pixel is visible: the alpha channel carries nothing; drop it.
    std::string rgb(w * ht * 3, '\0');
    for (size_t i = 0, n = w * ht; i < n; ++i) std::copy_n(&out[i * 4], 3, &rgb[i * 3]);
    // This differs from what h.alpha suggests, so callers must step through the result by bands.
    bands = 3;
    return rgb;
  }
  bands = out_bands;
  return out;
}

}  // namespace zelvora::media
