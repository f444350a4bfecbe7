// EXIF orientation: always a value from 1 to 8; only the first kHeadBytes of
// a file count; and a TIFF structure wrapped in a JPEG's APP1 segment gives
// the orientation that the TIFF reader finds in it (1 when it finds none).
#include "fuzz.h"
#include "media/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  using fuzz::Show;
  const std::string_view text = fuzz::Text(data, size);

  const int o = media::exifOrientation(text);
  FUZZ_RULE(o >= 1 && o <= 8, "orientation " + std::to_string(o));
  if (text.size() > media::kHeadBytes) {
    FUZZ_RULE(media::exifOrientation(text.substr(0, media::kHeadBytes)) == o,
              "bytes past the head changed the orientation");
  }

  const auto tiff = media::orientationFromTIFF(text);
  FUZZ_RULE(!tiff || (*tiff >= 1 && *tiff <= 8), "TIFF orientation " + std::to_string(*tiff));

  // The same bytes as the TIFF structure of a JPEG's first APP1 segment.
  if (text.size() + 8 <= 0xFFFF) {
    const size_t len = 2 + 6 + text.size();
    std::string jpeg = "\xFF\xD8\xFF\xE1";
    jpeg += static_cast<char>(len >> 8);
    jpeg += static_cast<char>(len & 0xFF);
    jpeg.append("Exif\0\0", 6);
    jpeg.append(text);
    jpeg += "\xFF\xD9";
    const int wrapped = media::exifOrientation(jpeg);
    FUZZ_RULE(wrapped == tiff.value_or(1), "the TIFF structure " + Show(text.substr(0, 64)) + " reads as " +
                                               std::to_string(tiff.value_or(1)) + " alone but " +
                                               std::to_string(wrapped) + " inside a JPEG");
  }
  return 0;
}
