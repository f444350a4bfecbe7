// BMP: a header read from the file has a positive size and a depth the reader
// knows; the pixels decoded from a file are exactly width x height pixels of
// 3 or 4 bytes. Run with a malloc limit: the reader may not allocate for
// pixels the file cannot hold.
#include "fuzz.h"
#include "media/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  const std::string_view file = fuzz::Text(data, size);
  auto h = media::parseBMPHeader(file);
  if (!h) {
    FUZZ_RULE(h.error().text().starts_with("bmp: "), "error " + fuzz::Show(h.error().text()));
    return 0;
  }
  FUZZ_RULE(h->width > 0 && h->height > 0,
            "size " + std::to_string(h->width) + "x" + std::to_string(h->height));
  const int b = h->bits;
  FUZZ_RULE(b == 1 || b == 2 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32, "depth " + std::to_string(b));
  int bands = 0;
  auto pixels = media::decodeBMPPixels(*h, media::readerOver(file), bands);
  if (!pixels) return 0;
  FUZZ_RULE(bands == 3 || (bands == 4 && h->alpha), "bands " + std::to_string(bands));
  const uint64_t want = static_cast<uint64_t>(h->width) * static_cast<uint64_t>(h->height) * bands;
  FUZZ_RULE(pixels->size() == want, std::to_string(pixels->size()) + " bytes of pixels for " +
                                        std::to_string(h->width) + "x" + std::to_string(h->height) + "x" +
                                        std::to_string(bands));
  return 0;
}
