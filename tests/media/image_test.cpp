/*
 * Drives the picture code end to end on inputs made in memory, from sniffing and header reading to
 * decoding, flattening, turning and scaling. Encoded files come from libvips or from a BMP writer
 * kept here, so that damaged or oversized headers can be made by changing a few bytes at known
 * offsets. Pixels are compared with values worked out independently in the tests, and refusals by
 * their error text or kind. Tests that need libvips share a fixture that starts it, while the
 * plain BMP tests call the header parser and then the pixel decoder directly. The memory tests run
 * the decoder in a child process with a capped address space, because a late refusal would look
 * the same as an early one without the cap.
 */
#include "media/image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "media/bmp.h"
#include "media/manager.h"
#include "media_fixture.h"

namespace zelvora::media {
namespace {

using testing::gradient;
using testing::pngHeaderOnly;
using testing::pictureOf;

class ImageTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so InitImaging has to accept repeated calls in one
  // process. A false result means no error; the assertion stops the test before any libvips call
  // otherwise.
  void SetUp() override { ASSERT_FALSE(InitImaging()); }
};

TEST_F(ImageTest, LongEdgeSizesAreTruncated) {
  // The short edge is cut down, not rounded: 1234 x 567 gives 567 * 400 / 1234 = 183.8, so 183. It
  // is held at 1 or more for real pictures, as 5000 x 1 would give 0.08, while an empty 0 x 10
  // passes through unchanged.
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {400, 300, 400, 300}, {401, 300, 400, 299}, {1000, 3000, 133, 400}, {5000, 1, 400, 1},
      {1234, 567, 400, 183}, {4000, 3000, 400, 300}, {3000, 4000, 300, 400}, {800, 800, 400, 400},
      {1, 5000, 1, 400},    {0, 10, 0, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(longEdgeSize(c.w, c.h, 400), (Size{c.want_w, c.want_h})) << c.w << "x" << c.h;
  }
}

TEST_F(ImageTest, ResizeGivesExactlyThoseSizes) {
  // The expected sizes come from longEdgeSize, so this checks that the scaler agrees with it to
  // the pixel; the table in the test above is what pins the numbers themselves.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{401, 300}, {1000, 3000}, {5000, 1}, {1234, 567}, {399, 17}}) {
    auto out = resizeLongEdge(pictureOf(w, h, 3, gradient(w, h)), 400);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    const Size want = longEdgeSize(w, h, 400);
    EXPECT_EQ(out->Width(), want.width) << w << "x" << h;
    EXPECT_EQ(out->Height(), want.height) << w << "x" << h;
    EXPECT_EQ(out->Bands(), 3);
  }
}

TEST_F(ImageTest, TransparentPartsBecomeWhite) {
  // Left column transparent red, right column half-transparent black.
  std::string px;
  // Each row is FF 00 00 with alpha 0, then 00 00 00 with alpha 0x80. The explicit length 8 is
  // needed because the literal holds zero bytes, at which a plain conversion would stop.
  for (int y = 0; y < 2; ++y) px += std::string("\xFF\x00\x00\x00\x00\x00\x00\x80", 8);
  auto flat = flatten(pictureOf(2, 2, 4, px));
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->Bands(), 3);
  auto got = flat->Pixels();
  ASSERT_TRUE(got.has_value());
  // The casts matter where char is signed: byte 0xFF would otherwise compare as -1.
  EXPECT_EQ(static_cast<uint8_t>((*got)[0]), 255);
  EXPECT_EQ(static_cast<uint8_t>((*got)[1]), 255);
  EXPECT_EQ(static_cast<uint8_t>((*got)[2]), 255);
  // Black at alpha 128 over white leaves 255 * (1 - 128 / 255) = 127; the tolerance of 1 allows
  // for either way of rounding.
  EXPECT_NEAR(static_cast<uint8_t>((*got)[3]), 127, 1);
  // Scaling a transparent picture keeps it white, edges included.
  std::string clear(600 * 500 * 4, '\0');
  // All bytes are zero, so the hidden colour is black. Blending it in at any stage of the scaling
  // would leave a byte below 255 in the result.
  auto scaled = resizeLongEdge(pictureOf(600, 500, 4, clear), 400);
  ASSERT_TRUE(scaled.has_value());
  auto all = scaled->Pixels();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->find_first_not_of('\xFF'), std::string::npos);
}

TEST_F(ImageTest, AllEightOrientations) {
  const int W = 3, H = 2;
  std::string px;
  // The second byte is the pixel's index from 0 to 5, so no two pixels are equal and a wrong
  // mapping cannot pass by chance. The width of 3 against a height of 2 also exposes swapped axes.
  for (int i = 0; i < W * H; ++i) px += std::string{static_cast<char>(i * 40), static_cast<char>(i), 7};
  // Takes the row width as an argument because the turned picture can be 2 pixels wide while the
  // source is 3.
  auto at = [&](const std::string& p, int width, int x, int y) { return p.substr((static_cast<size_t>(y) * width + x) * 3, 3); };
  // 0 and 9 lie outside the EXIF range of 1 to 8; like 1, they must leave the picture as it is.
  for (int o = 0; o <= 9; ++o) {
    auto out = applyOrientation(pictureOf(W, H, 3, px), o);
    ASSERT_TRUE(out.has_value()) << o;
    const bool swap = o >= 5 && o <= 8;
    const int ow = swap ? H : W, oh = swap ? W : H;
    ASSERT_EQ(out->Width(), ow) << o;
    ASSERT_EQ(out->Height(), oh) << o;
    auto got = out->Pixels();
    ASSERT_TRUE(got.has_value());
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x) {
        int sx = x, sy = y;
        // Finds the source pixel for each output pixel. With o = 6 the output corner (0, 0) reads
        // source (0, 1), the bottom left, which is a quarter turn clockwise. Values with no case
        // keep sx = x and sy = y.
        switch (o) {
          case 2: sx = W - 1 - x; break;
          case 3: sx = W - 1 - x, sy = H - 1 - y; break;
          case 4: sy = H - 1 - y; break;
          case 5: sx = y, sy = x; break;
          case 6: sx = y, sy = H - 1 - x; break;
          case 7: sx = W - 1 - y, sy = H - 1 - x; break;
          case 8: sx = W - 1 - y, sy = x; break;
        }
        EXPECT_EQ(at(*got, ow, x, y), at(px, W, sx, sy)) << "o=" << o << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(ImageTest, SniffsBySignature) {
  EXPECT_EQ(sniffFormat("\xFF\xD8\xFF\xE0"), ImageFormat::JPEG);
  EXPECT_EQ(sniffFormat("\x89PNG\r\n\x1A\nxxxx"), ImageFormat::PNG);
  EXPECT_EQ(sniffFormat("GIF89a..."), ImageFormat::GIF);
  EXPECT_EQ(sniffFormat("BM...."), ImageFormat::BMP);
  // Signatures with zero bytes are given with their length, since the TIFF mark would otherwise
  // lose its fourth byte.
  EXPECT_EQ(sniffFormat(std::string("II*\0", 4)), ImageFormat::TIFF);
  EXPECT_EQ(sniffFormat(std::string("MM\0*", 4)), ImageFormat::TIFF);
  EXPECT_EQ(sniffFormat(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), ImageFormat::WebP);
  // The literal is split after \x18 because the f of ftyp is a hex digit and would be taken into
  // the escape.
  EXPECT_EQ(sniffFormat(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)), ImageFormat::HEIF);
  // The major brand isom says nothing about pictures; the match has to come from avif or mif1 in
  // the list of compatible brands. The next case has the same major brand with no picture brand in
  // the list and stays unknown.
  EXPECT_EQ(sniffFormat(std::string("\0\0\0\x1c" "ftypisom\0\0\0\0isomavifmif1", 28)), ImageFormat::HEIF);
  EXPECT_EQ(sniffFormat(std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp42", 24)), ImageFormat::Unknown);
  // RIFF is a container shared with sound files, so the four letters at byte 8 decide.
  EXPECT_EQ(sniffFormat(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), ImageFormat::Unknown);
  EXPECT_EQ(sniffFormat("düz metin"), ImageFormat::Unknown);
}

TEST_F(ImageTest, RefusesTooManyPixelsBeforeDecoding) {
  // 100000 x 100000 is 10,000,000,000 pixels, a hundred times the limit. Reading the header still
  // succeeds, as the limit belongs to decoding.
  const std::string png = pngHeaderOnly(100000, 100000);
  auto cfg = imageConfig(png);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->Width, 100000);
  auto d = decodeImageBytes(png, 400);
  ASSERT_FALSE(d.has_value());
  // The kind is checked apart from the text because callers can tell this refusal from a damaged
  // file only by the kind.
  EXPECT_TRUE(Is(d.error(), ErrTooManyPixels));
  EXPECT_EQ(d.error().text(), "görsel çok büyük: 100000x100000 piksel, en fazla 100000000 piksel çözülür");

  // A bitmap header over the limit is refused before its rows are read.
  std::string bmp = "BM" + std::string(8, '\0') + std::string("\x36\0\0\0\x28\0\0\0", 8);
  // 0x4E20 is 20000 on both sides, so 400,000,000 pixels. The 24 zero bytes complete the 54 bytes
  // of headers, and the data ends exactly where the rows would begin.
  bmp += std::string("\x20\x4e\0\0\x20\x4e\0\0\x01\0\x18\0", 12) + std::string(24, '\0');
  auto big = decodeImageBytes(bmp, 400);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), ErrTooManyPixels)) << big.error().text();
}

TEST_F(ImageTest, DecodesKnownFormatsToTheThumbnailSize) {
  Image src = pictureOf(640, 480, 3, gradient(640, 480));
  // Encodes src in the named format. rc starts at -1, so a name that matches no branch fails the
  // check below.
  auto save = [&](const char* op) -> std::string {
    void* buf = nullptr;
    size_t len = 0;
    int rc = -1;
    if (std::string(op) == "png") rc = vips_pngsave_buffer(src.get(), &buf, &len, nullptr);
    if (std::string(op) == "webp") rc = vips_webpsave_buffer(src.get(), &buf, &len, nullptr);
    if (std::string(op) == "tiff") rc = vips_tiffsave_buffer(src.get(), &buf, &len, nullptr);
    if (std::string(op) == "gif") rc = vips_gifsave_buffer(src.get(), &buf, &len, nullptr);
    if (std::string(op) == "heif") rc = vips_heifsave_buffer(src.get(), &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
    if (std::string(op) == "avif") rc = vips_heifsave_buffer(src.get(), &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr);
    EXPECT_EQ(rc, 0) << op << ": " << vips_error_buffer();
    std::string out(static_cast<const char*>(buf), len);
    // libvips allocates the buffer and hands it over to the caller, so it is released with g_free
    // once its bytes are copied.
    g_free(buf);
    return out;
  };
  std::map<std::string, std::string> files = {{"jpeg", testing::jpegOf(640, 480)}, {"png", save("png")},
                                              {"webp", save("webp")},              {"tiff", save("tiff")},
                                              {"gif", save("gif")},                {"heif", save("heif")},
                                              {"avif", save("avif")}};
  for (const auto& [name, data] : files) {
    auto d = decodeImageBytes(data, 400);
    ASSERT_TRUE(d.has_value()) << name << ": " << d.error().text();
    // width and height describe the picture as stored, while image is already scaled: 640 x 480
    // becomes 400 x 300. Pixel values are not compared, since several of these encoders are lossy.
    EXPECT_EQ(d->width, 640) << name;
    EXPECT_EQ(d->height, 480) << name;
    EXPECT_EQ(d->image.Width(), 400) << name;
    EXPECT_EQ(d->image.Height(), 300) << name;
    EXPECT_EQ(d->image.Bands(), 3) << name;
    auto cfg = imageConfig(data);
    // For HEIF and AVIF only the decoding is required to work; nothing is demanded of imageConfig.
    if (name != "heif" && name != "avif") {
      ASSERT_TRUE(cfg.has_value()) << name << ": " << cfg.error().text();
      EXPECT_EQ(cfg->Width, 640) << name;
      EXPECT_EQ(cfg->Height, 480) << name;
    }
  }
}

TEST_F(ImageTest, RefusesUnknownAndBrokenFiles) {
  auto unknown = decodeImageBytes("bu bir görsel değil", 400);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "görsel biçimi tanınmadı");
  auto cfg = imageConfig("bu bir görsel değil");
  ASSERT_FALSE(cfg.has_value());
  // imageConfig puts its own prefix before the same sniffing error that decodeImageBytes returns
  // bare.
  EXPECT_EQ(cfg.error().text(), "görsel başlığı okunamadı: görsel biçimi tanınmadı");
  // A JPEG cut in the middle of its data fails instead of giving grey rows.
  const std::string jpeg = testing::jpegOf(640, 480);
  // The signature survives the cut, so the format is still recognised and the failure has to come
  // from a later step.
  auto cut = decodeImageBytes(std::string_view(jpeg).substr(0, jpeg.size() / 2), 400);
  EXPECT_FALSE(cut.has_value());
  // SVG is a format libvips knows but does not trust: never decoded here.
  auto svg = decodeImageBytes("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>", 400);
  EXPECT_FALSE(svg.has_value());
}

// ---- BMP ----

using RGBA = std::array<uint8_t, 4>;

// Describes one bitmap for makeBMP, which does not check the combination. A 12-byte header has no
// sign for the height and no compression field, so it needs top_down false and compression 0.
struct BMPForm {
  const char* name;
  int bits;
  uint32_t compression;  // 0, 3 or 6
  uint32_t header;       // 12, 40, 108 or 124
  bool top_down;
  // When false, 32-bit rows carry 0x5A in the fourth byte, so a decoder that takes it for alpha
  // gives itself away.
  bool alpha;            // a used alpha mask
};

// BMP numbers are little-endian. Bits above the low 16 are dropped, which put32 relies on to write
// a value in two halves.
void put16(std::string& s, uint32_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>((v >> 8) & 0xFF); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// Writes px (w × h, rows top to bottom) in the form f.
std::string makeBMP(const BMPForm& f, int w, int h, const std::vector<RGBA>& px) {
  // Colours enter the palette in the order they first appear: black, white, white, black gives the
  // palette {black, white} and the indexes 0, 1, 1, 0. The caller must use at most 2^bits colours,
  // or an index would spill into neighbouring pixels.
  std::vector<RGBA> palette;
  std::vector<int> index;
  if (f.bits <= 8) {
    for (const auto& p : px) {
      auto it = std::find(palette.begin(), palette.end(), p);
      if (it == palette.end()) it = palette.insert(palette.end(), p);
      index.push_back(static_cast<int>(it - palette.begin()));
    }
  }
  // Order is red, green, blue, alpha. The masks reach the file only with a header of 108 bytes or
  // more, or with compression 3 or 6.
  uint32_t masks[4] = {0, 0, 0, 0};
  if (f.bits == 16) {
    masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x001F;
  } else {
    masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = f.alpha ? 0xFF000000 : 0;
  }
  std::string info;
  put32(info, f.header);
  if (f.header == 12) {
    put16(info, static_cast<uint32_t>(w)), put16(info, static_cast<uint32_t>(h)), put16(info, 1), put16(info, static_cast<uint32_t>(f.bits));
  } else {
    put32(info, static_cast<uint32_t>(w));
    // A negative height is how the format marks rows stored top to bottom.
    put32(info, static_cast<uint32_t>(f.top_down ? -h : h));
    put16(info, 1), put16(info, static_cast<uint32_t>(f.bits));
    put32(info, f.compression);
    put32(info, 0), put32(info, 2835), put32(info, 2835);
    put32(info, f.bits <= 8 ? static_cast<uint32_t>(palette.size()) : 0), put32(info, 0);
    if (f.header >= 108) {
      for (uint32_t m : masks) put32(info, m);
      // The 40 basic bytes and four masks make 56; zeros fill the header up to its declared 108 or
      // 124 bytes.
      info += std::string(f.header - 56, '\0');
    } else if (f.compression == 3 || f.compression == 6) {
      // With a 40-byte header the masks follow it instead of being part of it: three for
      // compression 3, four for compression 6.
      for (int i = 0; i < (f.compression == 6 ? 4 : 3); ++i) put32(info, masks[i]);
    }
  }
  std::string pal;
  for (const auto& p : palette) {
    pal += static_cast<char>(p[2]), pal += static_cast<char>(p[1]), pal += static_cast<char>(p[0]);
    // Palette entries are blue, green, red and a fourth unused byte, which the 12-byte header form
    // leaves out.
    if (f.header != 12) pal += '\0';
  }
  // Rows are padded to a multiple of 4 bytes. Three pixels of 24 bits are 72 bits, and (72 + 31) /
  // 32 * 4 gives 12 bytes, 9 of them pixels.
  const size_t stride = (static_cast<size_t>(w) * f.bits + 31) / 32 * 4;
  std::string rows;
  for (int r = 0; r < h; ++r) {
    // Without top_down the first row in the file is the bottom row of the picture.
    const int y = f.top_down ? r : h - 1 - r;
    std::string row(stride, '\0');
    for (int x = 0; x < w; ++x) {
      const RGBA& p = px[static_cast<size_t>(y) * w + x];
      if (f.bits <= 8) {
        const size_t bit = static_cast<size_t>(x) * f.bits;
        // The leftmost pixel takes the highest bits. At 4 bits, pixel 0 is shifted by 4 and pixel
        // 1 by 8 - 4 - 4 = 0, sharing byte 0; pixel 2 starts byte 1.
        row[bit / 8] = static_cast<char>(row[bit / 8] | index[static_cast<size_t>(y) * w + x] << (8 - f.bits - bit % 8));
      } else if (f.bits == 16) {
        // The low bits of each colour are lost here, so a test can expect exact colours back only
        // for channel values such as 0 and 255.
        const uint32_t v = (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3;
        row[x * 2] = static_cast<char>(v & 0xFF), row[x * 2 + 1] = static_cast<char>(v >> 8);
      } else if (f.bits == 24) {
        row[x * 3] = static_cast<char>(p[2]), row[x * 3 + 1] = static_cast<char>(p[1]), row[x * 3 + 2] = static_cast<char>(p[0]);
      } else {
        row[x * 4] = static_cast<char>(p[2]), row[x * 4 + 1] = static_cast<char>(p[1]);
        row[x * 4 + 2] = static_cast<char>(p[0]), row[x * 4 + 3] = static_cast<char>(f.alpha ? p[3] : 0x5A);
      }
    }
    rows += row;
  }
  std::string out = "BM";
  // The rows start after the 14-byte file header, the info block and the palette: 14 + 40 = 54 for
  // a plain 24-bit file.
  const uint32_t offset = static_cast<uint32_t>(14 + info.size() + pal.size());
  put32(out, offset + static_cast<uint32_t>(rows.size())), put32(out, 0), put32(out, offset);
  return out + info + pal + rows;
}

// Uses EXPECT and returns an empty string on failure, because ASSERT cannot be used in a function
// that returns a value. bands is set by the pixel decoder and tells whether alpha was kept.
std::string decodeBMPBytes(const std::string& bmp, int& bands) {
  auto h = parseBMPHeader(bmp);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().text());
  if (!h) return "";
  auto px = decodeBMPPixels(*h, readerOver(bmp), bands);
  EXPECT_TRUE(px.has_value()) << (px ? "" : px.error().text());
  return px ? *px : "";
}

TEST(BMP, ReadsEveryDepthAndRowOrder) {
  // Each picture is 3 x 2: the odd width forces padding or unused bits in the rows, and the two
  // rows differ, so a wrong row order shows.
  const std::vector<RGBA> two = {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255},
                                 {0, 0, 0, 255}, {0, 0, 0, 255},       {255, 255, 255, 255}};
  const std::vector<RGBA> four = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255},
                                  {0, 0, 0, 255},   {255, 0, 0, 255}, {0, 255, 0, 255}};
  const std::vector<RGBA> six = {{255, 0, 0, 255},     {0, 255, 0, 255}, {0, 0, 255, 255},
                                 {255, 255, 255, 255}, {0, 0, 0, 255},   {255, 255, 0, 255}};
  // Mixes alpha 0 with other values. At least one must be nonzero for the alpha channel to be
  // kept, as the next test shows.
  const std::vector<RGBA> alpha = {{255, 0, 0, 255}, {0, 255, 0, 0},     {0, 0, 255, 128},
                                   {255, 255, 255, 255}, {0, 0, 0, 10}, {255, 255, 0, 200}};
  struct Case {
    BMPForm form;
    const std::vector<RGBA>* px;
  } cases[] = {
      {{"1 bit", 1, 0, 40, false, false}, &two},
      {{"1 bit core header", 1, 0, 12, false, false}, &two},
      {{"2 bits", 2, 0, 40, false, false}, &four},
      {{"4 bits", 4, 0, 40, false, false}, &six},
      {{"4 bits top-down", 4, 0, 40, true, false}, &six},
      {{"8 bits", 8, 0, 40, false, false}, &six},
      {{"8 bits V5", 8, 0, 124, true, false}, &six},
      {{"16 bits 565", 16, 3, 40, false, false}, &six},
      {{"16 bits 565 V4", 16, 3, 108, true, false}, &six},
      {{"24 bits", 24, 0, 40, false, false}, &six},
      {{"24 bits top-down", 24, 0, 40, true, false}, &six},
      {{"24 bits core header", 24, 0, 12, false, false}, &six},
      {{"32 bits, fourth byte ignored", 32, 0, 40, false, false}, &six},
      {{"32 bits bit fields", 32, 3, 40, false, false}, &six},
      {{"32 bits alpha bit fields", 32, 6, 40, false, true}, &alpha},
      {{"32 bits V5 with alpha", 32, 3, 124, true, true}, &alpha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.name);
    int bands = 0;
    const std::string got = decodeBMPBytes(makeBMP(c.form, 3, 2, *c.px), bands);
    ASSERT_EQ(bands, c.form.alpha ? 4 : 3);
    std::string want;
    for (const auto& p : *c.px) {
      for (int i = 0; i < bands; ++i) want += static_cast<char>(p[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(BMP, PlainFiveFiveFiveAndAnAlphaOfZeroEverywhere) {
  // 16 bits without bit fields is 5-5-5.
  std::string bmp = makeBMP({"", 24, 0, 40, false, false}, 1, 1, {{255, 0, 255, 255}});
  std::string px16 = "BM";
  // File size 58 is 54 bytes of headers and one padded row of 4 bytes.
  put32(px16, 58), put32(px16, 0), put32(px16, 54);
  std::string info = bmp.substr(14, 40);
  // Byte 14 of the info header is the low byte of the bit depth, after size, width, height and
  // planes (4 + 4 + 4 + 2). It turns 24 into 16; the compression stays 0.
  info[14] = 16;
  px16 += info;
  // 0x7C1F is 11111 00000 11111 in 5-5-5, full red and blue. Read as 5-6-5 it would give red 15 of
  // 31 and some green. The second value pads the row.
  put16(px16, 0x7C1F), put16(px16, 0);
  int bands = 0;
  EXPECT_EQ(decodeBMPBytes(px16, bands), std::string("\xFF\x00\xFF", 3));
  // An alpha mask whose values are all zero carries nothing: opaque pixels.
  const std::vector<RGBA> clear = {{10, 20, 30, 0}, {40, 50, 60, 0}};
  EXPECT_EQ(decodeBMPBytes(makeBMP({"", 32, 6, 40, false, true}, 2, 1, clear), bands), std::string("\x0a\x14\x1e\x28\x32\x3c"));
  EXPECT_EQ(bands, 3);
}

TEST(BMP, RefusesWhatItCannotRead) {
  const std::string good = makeBMP({"", 24, 0, 40, false, false}, 3, 2,
                                   std::vector<RGBA>(6, RGBA{1, 2, 3, 255}));
  int bands = 0;
  auto h = parseBMPHeader(good);
  ASSERT_TRUE(h.has_value());
  // The byte cut off is row padding, since each row has 9 pixel bytes in 12. The last row must
  // still be whole to be accepted.
  std::string cut = good.substr(0, good.size() - 1);
  auto px = decodeBMPPixels(*h, readerOver(cut), bands);
  ASSERT_FALSE(px.has_value());
  EXPECT_EQ(px.error().text(), "bmp: veri eksik");

  // Overwrites bytes in place, so the length and the other offsets stay put. Positions count from
  // the start of the file: 10 is the row offset, 14 the header size, 18 the width, 26 the planes,
  // 28 the depth and 30 the compression.
  auto mutate = [&](size_t at, std::string bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  struct Case {
    std::string data, want;
  } cases[] = {
      {mutate(14, std::string("\x20\0\0\0", 4)), "bmp: bilinmeyen başlık boyu 32"},
      {mutate(30, std::string("\x01\0\0\0", 4)), "bmp: desteklenmeyen sıkıştırma 1"},
      {mutate(28, std::string("\x05\0", 2)), "bmp: desteklenmeyen piksel derinliği 5"},
      {mutate(26, std::string("\x02\0", 2)), "bmp: düzlem sayısı 1 değil"},
      {mutate(18, std::string("\0\0\0\0", 4)), "bmp: geçersiz boyut 0x2"},
      {mutate(10, std::string("\x10\0\0\0", 4)), "bmp: piksel verisi başlığın içinde başlıyor"},
      {good.substr(0, 30), "bmp: başlık eksik"},
  };
  for (const auto& c : cases) {
    auto r = parseBMPHeader(c.data);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A palette larger than the depth allows.
  std::string pal = makeBMP({"", 1, 0, 40, false, false}, 2, 1, {{0, 0, 0, 255}, {255, 255, 255, 255}});
  // Byte 46 is the colour count, 32 bytes into the info header. One bit can address only 2
  // colours.
  pal[46] = 3;
  auto r = parseBMPHeader(pal);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bmp: palet 3 renk, en fazla 2");
}

TEST_F(ImageTest, BitmapsDecodeThroughTheSamePath) {
  std::vector<RGBA> px;
  for (int i = 0; i < 800 * 600; ++i) px.push_back({static_cast<uint8_t>(i), 0, 0, 255});
  const std::string bmp = makeBMP({"", 24, 0, 40, false, false}, 800, 600, px);
  auto d = decodeImageBytes(bmp, 400);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->width, 800);
  EXPECT_EQ(d->image.Width(), 400);
  EXPECT_EQ(d->image.Height(), 300);
  // 100 bytes hold the 54 bytes of headers and a small part of the first row, so the size must be
  // read without touching the pixels.
  auto cfg = imageConfig(bmp.substr(0, 100));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Width, 800);
  EXPECT_EQ(cfg->Height, 600);
}

// Decodes data in a fresh child process whose address space may grow by at
// most headroom bytes past what it holds when the decoding starts, and expects
// a refusal whose text matches want: a decoder that allocates from the header
// alone fails there for want of memory, or dies, instead.
void expectRefusedWithinMemory(const std::string& data, int64_t headroom, const std::string& want) {
  // This style runs the test binary again for the child, instead of continuing in a fork of a
  // process where libvips may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 stands for a refusal, 1 for a picture that decoded and 3 for a limit that could
  // not be set, so a broken setup cannot pass. want is a regular expression searched for in
  // stderr.
  EXPECT_EXIT(
      {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          // The first number is the whole virtual size in pages, the quantity RLIMIT_AS limits. If
          // it cannot be read, pages stays 0 and the child exits with 3.
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        rlimit rl{};
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + headroom);
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
        auto d = decodeImageBytes(data, 400);
        std::fprintf(stderr, "%s\n", d ? "çözüldü" : d.error().text().c_str());
        std::_Exit(d ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), want);
}

TEST_F(ImageTest, RefusesWhatWouldTakeTooMuchMemoryBeforeDecoding) {
  constexpr int64_t kHeadroom = 64 << 20;
  // A 122-byte bitmap header that declares 100,000,000 × 1 pixels and holds none.
  std::string bmp = makeBMP({"", 24, 0, 108, false, false}, 1, 1, {{0, 0, 0, 255}}).substr(0, 122);
  // The bytes are 0x05F5E100, or 100,000,000, in the width field. That is exactly the pixel limit,
  // so only the memory estimate can refuse it: 6 bytes a pixel is 600,000,000 bytes, or 572 MB.
  bmp.replace(18, 4, std::string("\x00\xe1\xf5\x05", 4));
  ASSERT_EQ(bmp.size(), 122u);
  expectRefusedWithinMemory(bmp, kHeadroom, "görsel çok büyük: 100000000x1 piksel çözmek yaklaşık 572 MB bellek ister, en fazla 381 MB");
  // Within the limits, but the file does not hold the rows it declares.
  std::string tall = makeBMP({"", 24, 0, 40, false, false}, 1, 1, {{0, 0, 0, 255}});
  // 8000 x 4000 at 3 bytes a pixel is 96,000,000 bytes, more than the headroom. The shortage of
  // data must therefore be noticed before a buffer for the rows is allocated.
  tall.replace(18, 8, std::string("\x40\x1f\0\0\xa0\x0f\0\0", 8));  // 8000 × 4000
  expectRefusedWithinMemory(tall, kHeadroom, "bmp: veri eksik");

  // A 16-bit interlaced PNG is held whole: 8 bytes a pixel.
  expectRefusedWithinMemory(pngHeaderOnly(10000, 10000, 16, true), kHeadroom,
                            "görsel çok büyük: 10000x10000 piksel çözmek yaklaşık 762 MB");

  // A progressive JPEG keeps 2 bytes a sample of every component: 6 a pixel in 4:4:4.
  Image small = pictureOf(64, 64, 3, gradient(64, 64));
  auto jpeg = [&](bool progressive, VipsForeignSubsample sub) {
    void* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(vips_jpegsave_buffer(small.get(), &buf, &len, "interlace", progressive, "subsample_mode", sub, nullptr), 0);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    // The frame header's height and width become 10000.
    const size_t sof = out.find(progressive ? "\xFF\xC2" : "\xFF\xC0");
    EXPECT_NE(sof, std::string::npos);
    // The size fields start 5 bytes after the marker: 2 for the marker, 2 for the length, 1 for
    // the precision. 0x2710 is 10000. The scan data still covers only 64 x 64.
    out.replace(sof + 5, 4, std::string("\x27\x10\x27\x10", 4));
    return out;
  };
  expectRefusedWithinMemory(jpeg(true, VIPS_FOREIGN_SUBSAMPLE_OFF), kHeadroom,
                            "görsel çok büyük: 10000x10000 piksel çözmek yaklaşık 572 MB");
  // The same pictures decoded row by row are not refused for their size.
  for (const std::string& fine : {jpeg(false, VIPS_FOREIGN_SUBSAMPLE_ON), pngHeaderOnly(10000, 10000, 16, false)}) {
    // Decoding may fail here, since the data does not fill the declared size; the only result
    // ruled out is a refusal for size.
    auto d = decodeImageBytes(fine, 400);
    EXPECT_FALSE(!d && Is(d.error(), ErrTooManyPixels)) << (d ? "" : d.error().text());
  }

  // ffmpeg, the fallback, holds the whole frame beside what its decoder keeps:
  // an 8000 × 6000 progressive 4:4:4 picture (288 MB of coefficients, which
  // the decoders here could hold, and a 144 MB frame) is not given to it; the
  // same picture in baseline form is.
  auto sized = [](std::string jpg, const char* sof) {
    // Height comes first: 0x1770 is 6000, then 0x1F40 is 8000.
    jpg.replace(jpg.find(sof) + 5, 4, std::string("\x17\x70\x1f\x40", 4));
    return jpg;
  };
  // Coefficients and frame add up to 432,000,000 bytes. The 288,000,000 alone would fit in the 381
  // MB named above; the sum does not.
  const Error whole = checkWholePicture(sized(jpeg(true, VIPS_FOREIGN_SUBSAMPLE_OFF), "\xFF\xC2"));
  EXPECT_TRUE(Is(whole, ErrTooManyPixels)) << whole.text();
  EXPECT_FALSE(checkWholePicture(sized(jpeg(false, VIPS_FOREIGN_SUBSAMPLE_OFF), "\xFF\xC0")));
}

}  // namespace
}  // namespace zelvora::media
