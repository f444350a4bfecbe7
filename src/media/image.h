// Pictures for thumbnails, held by libvips: decoding by signature with the
// size read from the header first, the refusal of images that declare too many
// pixels, shrink-on-load, scaling to a long edge with the Catmull-Rom kernel,
// flattening onto white, the eight EXIF orientations and the JPEG encoder.
//
// Decoders: JPEG, PNG, GIF (first frame), TIFF (first page), WebP and
// HEIC/AVIF through libvips's own loaders, and BMP through bmp.h. Nothing else
// is decoded here: the loaders that libvips marks untrusted (its ImageMagick
// loader among them) are blocked for the whole process, and no loader is ever
// chosen by libvips itself.
//
// Image is a move-only handle on an immutable libvips image; the functions
// keep no state, so any number of threads may use them on their own images.
// InitImaging must have succeeded before any other call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

struct _VipsImage;

namespace zelvora::media {

struct Meta;

// The most pixels (width × height) an image may declare to be decoded: 100
// million, a 12,000 × 8,000 panorama with room to spare. Decoders that cannot
// shrink while loading hold the whole picture in memory (4 bytes a pixel), so
// the limit keeps one picture under about 400 MB; the header's numbers are
// checked before any pixel is read.
inline constexpr int64_t kMaxImagePixels = 100'000'000;
// The most memory a decoder may need for the whole picture, estimated from
// the header before any pixel is read: bands × bytes a sample × pixels for
// decoders that hold the whole picture (interlaced PNG, progressive JPEG with
// its coefficients, GIF, WebP, TIFF, HEIF, BMP); decoders that go row by row
// need little. An 8-bit RGBA picture at the pixel limit just fits.
inline constexpr int64_t kMaxDecodeBytes = kMaxImagePixels * 4;

// Starts libvips once per process (later calls return the first result) and
// blocks its untrusted loaders. Safe from any thread.
Error InitImaging();

enum class ImageFormat { Unknown, JPEG, PNG, GIF, BMP, TIFF, WebP, HEIF };

// The format named by the leading signature bytes of a file.
ImageFormat sniffFormat(std::string_view head);

class Image {
 public:
  Image() = default;
  // Takes over one reference.
  explicit Image(_VipsImage* img) : img_(img) {}
  Image(Image&& other) noexcept : img_(other.img_) { other.img_ = nullptr; }
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  // An image of 8-bit sRGB (bands 3) or sRGB with alpha (bands 4) pixels,
  // rows top to bottom, copied from data (width × height × bands bytes).
  static Result<Image> FromPixels(int width, int height, int bands, std::string_view data);

  bool empty() const { return img_ == nullptr; }
  int Width() const;
  int Height() const;
  int Bands() const;
  bool HasAlpha() const;
  _VipsImage* get() const { return img_; }

  // The pixels as bytes (rows top to bottom, Bands() bytes a pixel), computed
  // now; for tests.
  Result<std::string> Pixels() const;

 private:
  _VipsImage* img_ = nullptr;
};

// A decoded source: the size stored in its header (before any orientation)
// and its pixels as 8-bit sRGB flattened onto white, already scaled to the
// long-edge size of that stored size.
struct Decoded {
  int width = 0;
  int height = 0;
  Image image;
};

// Decodes the file (any read position; it is read from the start) for a
// picture with the given long edge. head is the file's first bytes (for the
// signature). Failures: an unknown signature, a broken file, and an image over
// kMaxImagePixels or kMaxDecodeBytes, which wraps ErrTooManyPixels and is found
// before decoding.
Result<Decoded> decodeImageFile(const platform::File& file, std::string_view head, int edge);
// The same for a picture held in memory (a video frame).
Result<Decoded> decodeImageBytes(std::string_view data, int edge);

// "görsel çok büyük": wrapped by the refusal of an image over kMaxImagePixels
// or kMaxDecodeBytes.
extern const Error ErrTooManyPixels;

// An error wrapping ErrTooManyPixels when the header in head declares a
// picture whose whole pixels (bands × bytes a sample × pixels), with what its
// decoder keeps beside them, pass kMaxDecodeBytes or whose pixels pass kMaxImagePixels: a decoder that holds
// the whole picture (ffmpeg) is not given it. No error when the header cannot
// be read.
Error checkWholePicture(std::string_view head);

// The width and height from an image's header alone (head holds its first
// bytes), as a Meta with duration 0. Failure: "görsel başlığı okunamadı: %w".
Result<Meta> imageConfig(std::string_view head);

// The size whose long edge is `edge` for an image of w × h: the long side
// becomes edge, the short side short × edge ÷ long truncated toward zero and
// at least 1; an image whose sides are both at most edge keeps its size.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size longEdgeSize(int w, int h, int edge);

// img scaled to longEdgeSize (Catmull-Rom) and flattened onto white; an image
// already within edge is only flattened; an empty one comes back unchanged.
Result<Image> resizeLongEdge(const Image& img, int edge);
// img drawn over opaque white: three bands, no alpha.
Result<Image> flatten(const Image& img);
// img turned and mirrored as EXIF orientation o (2 to 8) says; any other o
// gives img unchanged.
Result<Image> applyOrientation(const Image& img, int o);
// A baseline JPEG of img at the quality (1 to 100), without metadata.
Result<std::string> encodeJPEG(const Image& img, int quality);

// Scales img to exactly w × h with the Catmull-Rom kernel (and flattens it).
Result<Image> resizeTo(const Image& img, Size size);

}  // namespace zelvora::media
