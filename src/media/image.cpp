#include "media/image.h"

#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "media/bmp.h"
#include "media/manager.h"
#include "media/tool_text.h"

namespace zelvora::media {

const Error ErrTooManyPixels = Error::New("görsel çok büyük");

namespace {

// The error libvips left for this failure, as one line. libvips keeps one
// error buffer for the process; the text is taken and the buffer cleared.
Error vipsError(std::string_view what) {
  char* raw = vips_error_buffer_copy();
  std::string text = raw ? raw : "";
  g_free(raw);
  std::string detail = lastLines(text, 3);
  return Error::New(fmt::format("{}: {}", what, detail));
}

// Owns a GObject reference (a VipsSource, a VipsBlob's owner, ...).
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* v) : p(v) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

bool hasBrand(std::string_view b) {
  static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                 "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  return std::find(std::begin(kBrands), std::end(kBrands), b) != std::end(kBrands);
}

// A HEIF/AVIF file starts with an "ftyp" box naming one of the HEIF brands,
// as its major brand or among the compatible ones.
bool isHEIF(std::string_view head) {
  if (head.size() < 12 || head.substr(4, 4) != "ftyp") return false;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(head[i])); };
  size_t box = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  box = std::min(box, head.size());
  if (hasBrand(head.substr(8, 4))) return true;
  for (size_t at = 16; at + 4 <= box; at += 4) {
    if (hasBrand(head.substr(at, 4))) return true;
  }
  return false;
}

// How a loader is asked to shrink while it decodes: JPEG by 1, 2, 4 or 8 in
// its DCT, WebP by any factor; the others decode at full size.
int loadShrink(ImageFormat f, int w, int h, Size target) {
  if (f != ImageFormat::JPEG && f != ImageFormat::WebP) return 1;
  int s = 8;
  // The shrunk picture must stay at least as large as the target, so the
  // Catmull-Rom pass always reduces.
  while (s > 1 && ((w + s - 1) / s < target.width || (h + s - 1) / s < target.height)) s /= 2;
  return s;
}

// Opens a loader for the format on a fresh source over file (read from the
// start), or over bytes when there is no file, shrinking by shrink where the
// format can.
Result<Image> openLoader(ImageFormat f, const platform::File* file, std::string_view bytes, int shrink) {
  VipsImage* out = nullptr;
  Ref<VipsSource> src;
  if (file != nullptr) {
    auto fd = platform::OpenDescriptor(*file);
    if (!fd) return Fail(Error::Wrap("dosya başına dönülemedi", fd.error()));
    // The source keeps a duplicate of its own.
    src.p = vips_source_new_from_descriptor(*fd);
    platform::CloseDescriptor(*fd);
  } else {
    src.p = vips_source_new_from_memory(bytes.data(), bytes.size());
  }
  if (src.p == nullptr) return Fail(vipsError("kaynak açılamadı"));
  const auto seq = VIPS_ACCESS_SEQUENTIAL;
  const auto fail_on = VIPS_FAIL_ON_TRUNCATED;
  int rc = -1;
  switch (f) {
    case ImageFormat::JPEG:
      rc = vips_jpegload_source(src.p, &out, "shrink", shrink, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case ImageFormat::WebP:
      rc = vips_webpload_source(src.p, &out, "scale", 1.0 / shrink, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case ImageFormat::PNG:
      rc = vips_pngload_source(src.p, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case ImageFormat::GIF:
      rc = vips_gifload_source(src.p, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case ImageFormat::TIFF:
      rc = vips_tiffload_source(src.p, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case ImageFormat::HEIF:
      rc = vips_heifload_source(src.p, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    default:
      return Fail(Error::New("bilinmeyen görsel biçimi"));
  }
  if (rc != 0) return Fail(vipsError("görsel okunamadı"));
  return Image(out);
}

Error checkPixels(int64_t w, int64_t h) {
  if (w * h <= kMaxImagePixels) return Error();
  return Error::WithCause(fmt::format("{}: {}x{} piksel, en fazla {} piksel çözülür", ErrTooManyPixels.text(), w, h,
                                      kMaxImagePixels),
                          ErrTooManyPixels);
}

Error checkDecodeBytes(int64_t w, int64_t h, int64_t bytes) {
  if (bytes <= kMaxDecodeBytes) return Error();
  return Error::WithCause(fmt::format("{}: {}x{} piksel çözmek yaklaşık {} MB bellek ister, en fazla {} MB",
                                      ErrTooManyPixels.text(), w, h, bytes >> 20, kMaxDecodeBytes >> 20),
                          ErrTooManyPixels);
}

int metaInt(const Image& img, const char* name) {
  int v = 0;
  if (vips_image_get_typeof(img.get(), name) == 0 || vips_image_get_int(img.get(), name, &v) != 0) return 0;
  return v;
}

// The memory the loader of f needs for the picture whose header is img, at
// least: what it holds of the whole picture at once.
int64_t decodeBytes(ImageFormat f, const Image& img) {
  const int64_t pixels = static_cast<int64_t>(img.Width()) * img.Height();
  const int64_t bands = img.Bands();
  const int64_t sample = static_cast<int64_t>(vips_format_sizeof(vips_image_get_format(img.get())));
  switch (f) {
    case ImageFormat::JPEG: {
      // A baseline JPEG is decoded row by row; a progressive one keeps the
      // coefficients of every component (2 bytes each) at its own resolution.
      if (metaInt(img, "jpeg-multiscan") == 0) return 0;
      const char* sub = nullptr;
      if (vips_image_get_typeof(img.get(), "jpeg-chroma-subsample") == 0 ||
          vips_image_get_string(img.get(), "jpeg-chroma-subsample", &sub) != 0) {
        sub = nullptr;
      }
      const std::string_view mode = sub ? sub : "";
      // Quarters of a full-resolution plane per chroma component.
      const int64_t chroma = mode == "4:2:0" ? 1 : mode == "4:2:2" ? 2 : 4;
      return pixels * 2 * (4 + (bands - 1) * chroma) / 4;
    }
    case ImageFormat::PNG:
      // Only an interlaced PNG is held whole, at its own depth.
      return metaInt(img, "interlaced") != 0 ? pixels * bands * sample : 0;
    case ImageFormat::GIF:
    case ImageFormat::WebP:
      return pixels * 4;
    case ImageFormat::HEIF:
      // The picture and the planes it is converted from.
      return pixels * (bands + 3) * sample;
    default:
      return pixels * bands * sample;
  }
}

// One libvips operation on in, giving a new image.
template <typename Op>
Result<Image> apply(std::string_view what, Op op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0) return Fail(vipsError(what));
  return Image(out);
}

// 8-bit sRGB (with its alpha, if any), through the embedded colour profile
// when there is one that works.
Result<Image> toSRGB(const Image& in) {
  VipsImage* img = in.get();
  Image converted;
  if (vips_image_get_typeof(img, VIPS_META_ICC_NAME) != 0) {
    VipsImage* out = nullptr;
    if (vips_icc_transform(img, &out, "srgb", "embedded", TRUE, "intent", VIPS_INTENT_PERCEPTUAL, nullptr) == 0) {
      converted = Image(out);
    } else {
      vips_error_clear();  // an unusable profile: plain conversion below
    }
  }
  if (converted.empty()) {
    auto c = apply("renk dönüştürülemedi",
                   [&](VipsImage** out) { return vips_colourspace(img, out, VIPS_INTERPRETATION_sRGB, nullptr); });
    if (!c) return c;
    converted = std::move(*c);
  }
  if (vips_image_get_format(converted.get()) == VIPS_FORMAT_UCHAR) return converted;
  return apply("renk dönüştürülemedi", [&](VipsImage** out) { return vips_cast_uchar(converted.get(), out, nullptr); });
}

// Reads the header of fmt's loader: the stored size; an error when the
// picture is too large to decode.
Result<Size> headerSize(ImageFormat f, const platform::File* file, std::string_view bytes) {
  auto img = openLoader(f, file, bytes, 1);
  if (!img) return Fail(img.error());
  return Size{img->Width(), img->Height()};
}

Result<Size> checkedHeader(ImageFormat f, const platform::File* file, std::string_view bytes) {
  auto img = openLoader(f, file, bytes, 1);
  if (!img) return Fail(img.error());
  const int64_t w = img->Width(), h = img->Height();
  if (Error err = checkPixels(w, h)) return Fail(err);
  if (Error err = checkDecodeBytes(w, h, decodeBytes(f, *img))) return Fail(err);
  return Size{img->Width(), img->Height()};
}

Result<Decoded> finishDecode(Image loaded, Size stored, int edge) {
  auto rgb = toSRGB(loaded);
  if (!rgb) return Fail(rgb.error());
  auto scaled = resizeTo(*rgb, longEdgeSize(stored.width, stored.height, edge));
  if (!scaled) return Fail(scaled.error());
  // Computing the small picture here reads the whole source, so a broken file
  // fails now, before anything is recorded.
  VipsImage* mem = vips_image_copy_memory(scaled->get());
  if (mem == nullptr) return Fail(vipsError("görsel çözülemedi"));
  return Decoded{stored.width, stored.height, Image(mem)};
}

Result<Decoded> decodeBMP(const ReadAtFunc& read, std::string_view head, int edge) {
  auto h = parseBMPHeader(head);
  if (!h) return Fail(h.error());
  if (Error err = checkPixels(h->width, h->height)) return Fail(err);
  // The rows as read, and their copy into the image.
  const int64_t area = static_cast<int64_t>(h->width) * h->height;
  if (Error err = checkDecodeBytes(h->width, h->height, area * (h->alpha ? 4 : 3) * 2)) return Fail(err);
  int bands = 3;
  auto pixels = decodeBMPPixels(*h, read, bands);
  if (!pixels) return Fail(pixels.error());
  auto img = Image::FromPixels(h->width, h->height, bands, *pixels);
  if (!img) return Fail(img.error());
  pixels->clear();
  pixels->shrink_to_fit();
  return finishDecode(std::move(*img), Size{h->width, h->height}, edge);
}

// Decodes file, or bytes when there is no file.
Result<Decoded> decode(const platform::File* file, std::string_view bytes, std::string_view head, int edge) {
  const ImageFormat f = sniffFormat(head);
  if (f == ImageFormat::Unknown) return Fail(Error::New("görsel biçimi tanınmadı"));
  if (f == ImageFormat::BMP) {
    if (file == nullptr) return decodeBMP(readerOver(bytes), head, edge);
    ReadAtFunc read = [file](void* buf, size_t n, int64_t off) -> Result<size_t> {
      auto got = file->ReadAt(buf, n, off);
      if (!got) return Fail(Error::Wrap("bmp okunamadı", got.error()));
      return got;
    };
    return decodeBMP(read, head, edge);
  }
  auto stored = checkedHeader(f, file, bytes);
  if (!stored) return Fail(stored.error());
  const Size target = longEdgeSize(stored->width, stored->height, edge);
  auto loaded = openLoader(f, file, bytes, loadShrink(f, stored->width, stored->height, target));
  if (!loaded) return Fail(loaded.error());
  return finishDecode(std::move(*loaded), *stored, edge);
}

}  // namespace

Error InitImaging() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    if (VIPS_INIT("zelvora") != 0) {
      result = vipsError("görüntü kitaplığı başlatılamadı");
      return;
    }
    // Files from the archive are outside input: the loaders libvips marks
    // untrusted (ImageMagick, PDF, SVG, ...) stay off for the whole process.
    vips_block_untrusted_set(TRUE);
    // No operation cache: every picture is made once, and a cache would only
    // hold decoded pixels in memory.
    vips_cache_set_max(0);
    // libvips prints its warnings (a damaged tile, an ignored profile) on
    // standard error, past the service's logger; the failures that matter
    // come back as errors of the call.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
  return result;
}

ImageFormat sniffFormat(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8\xFF")) return ImageFormat::JPEG;
  if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::PNG;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::GIF;
  if (starts("BM")) return ImageFormat::BMP;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ImageFormat::TIFF;
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") return ImageFormat::WebP;
  if (isHEIF(head)) return ImageFormat::HEIF;
  return ImageFormat::Unknown;
}

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    if (img_) g_object_unref(img_);
    img_ = other.img_;
    other.img_ = nullptr;
  }
  return *this;
}

Image::~Image() {
  if (img_) g_object_unref(img_);
}

Result<Image> Image::FromPixels(int width, int height, int bands, std::string_view data) {
  if (width <= 0 || height <= 0 || (bands != 3 && bands != 4) ||
      data.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bands)) {
    return Fail(Error::New("piksel verisi boyutla uyuşmuyor"));
  }
  VipsImage* img = vips_image_new_from_memory_copy(data.data(), data.size(), width, height, bands, VIPS_FORMAT_UCHAR);
  if (img == nullptr) return Fail(vipsError("görsel oluşturulamadı"));
  img->Type = VIPS_INTERPRETATION_sRGB;
  return Image(img);
}

int Image::Width() const { return img_ ? vips_image_get_width(img_) : 0; }
int Image::Height() const { return img_ ? vips_image_get_height(img_) : 0; }
int Image::Bands() const { return img_ ? vips_image_get_bands(img_) : 0; }
bool Image::HasAlpha() const { return img_ && vips_image_hasalpha(img_); }

Result<std::string> Image::Pixels() const {
  size_t len = 0;
  void* mem = vips_image_write_to_memory(img_, &len);
  if (mem == nullptr) return Fail(vipsError("pikseller okunamadı"));
  std::string out(static_cast<const char*>(mem), len);
  g_free(mem);
  return out;
}

Result<Decoded> decodeImageFile(const platform::File& file, std::string_view head, int edge) {
  return decode(&file, {}, head, edge);
}

Result<Decoded> decodeImageBytes(std::string_view data, int edge) { return decode(nullptr, data, data, edge); }

Error checkWholePicture(std::string_view head) {
  const ImageFormat f = sniffFormat(head);
  if (f == ImageFormat::BMP) {
    auto h = parseBMPHeader(head);
    if (!h) return Error();
    if (Error err = checkPixels(h->width, h->height)) return err;
    return checkDecodeBytes(h->width, h->height, static_cast<int64_t>(h->width) * h->height * (h->alpha ? 4 : 3));
  }
  if (f == ImageFormat::Unknown) return Error();
  auto img = openLoader(f, nullptr, head, 1);
  if (!img) return Error();
  const int64_t w = img->Width(), h = img->Height();
  if (Error err = checkPixels(w, h)) return err;
  const int64_t sample = static_cast<int64_t>(vips_format_sizeof(vips_image_get_format(img->get())));
  // The whole frame, beside what the format's decoder keeps while it reads
  // (a progressive JPEG's coefficients).
  return checkDecodeBytes(w, h, w * h * img->Bands() * sample + decodeBytes(f, *img));
}

Result<Meta> imageConfig(std::string_view head) {
  auto wrap = [](const Error& err) { return Error::WithCause("görsel başlığı okunamadı: " + err.text(), err); };
  const ImageFormat f = sniffFormat(head);
  Meta m;
  if (f == ImageFormat::BMP) {
    auto h = parseBMPHeader(head);
    if (!h) return Fail(wrap(h.error()));
    m.Width = h->width;
    m.Height = h->height;
    return m;
  }
  if (f == ImageFormat::Unknown) return Fail(wrap(Error::New("görsel biçimi tanınmadı")));
  auto size = headerSize(f, nullptr, head);
  if (!size) return Fail(wrap(size.error()));
  m.Width = size->width;
  m.Height = size->height;
  return m;
}

Size longEdgeSize(int w, int h, int edge) {
  if (w <= 0 || h <= 0 || (w <= edge && h <= edge)) return Size{w, h};
  Size s;
  if (w < h) {
    s.height = edge;
    s.width = static_cast<int>(static_cast<double>(w) * edge / h);
  } else {
    s.width = edge;
    s.height = static_cast<int>(static_cast<double>(h) * edge / w);
  }
  s.width = std::max(s.width, 1);
  s.height = std::max(s.height, 1);
  return s;
}

Result<Image> flatten(const Image& img) {
  if (!img.HasAlpha()) {
    // Already opaque: a new reference to the same pixels.
    g_object_ref(img.get());
    return Image(img.get());
  }
  VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
  auto out = apply("görsel düzleştirilemedi",
                   [&](VipsImage** o) { return vips_flatten(img.get(), o, "background", white, nullptr); });
  vips_area_unref(VIPS_AREA(white));
  return out;
}

Result<Image> resizeTo(const Image& img, Size size) {
  auto flat = flatten(img);
  if (!flat) return flat;
  const int w = flat->Width(), h = flat->Height();
  if (w == size.width && h == size.height) return flat;
  const double hscale = static_cast<double>(size.width) / w, vscale = static_cast<double>(size.height) / h;
  auto scaled = apply("görsel ölçeklenemedi", [&](VipsImage** o) {
    return vips_resize(flat->get(), o, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_CUBIC, nullptr);
  });
  if (!scaled) return scaled;
  if (scaled->Width() == size.width && scaled->Height() == size.height) return scaled;
  // The resampler rounds its output size; the size asked for is exact, so a
  // pixel short is filled from the edge and one too many is cut off.
  return apply("görsel ölçeklenemedi", [&](VipsImage** o) {
    return vips_gravity(scaled->get(), o, VIPS_COMPASS_DIRECTION_NORTH_WEST, size.width, size.height, "extend",
                        VIPS_EXTEND_COPY, nullptr);
  });
}

Result<Image> resizeLongEdge(const Image& img, int edge) {
  if (img.Width() <= 0 || img.Height() <= 0) {
    if (img.empty()) return Image();
    g_object_ref(img.get());
    return Image(img.get());
  }
  return resizeTo(img, longEdgeSize(img.Width(), img.Height(), edge));
}

Result<Image> applyOrientation(const Image& img, int o) {
  auto rot = [&](const Image& in, VipsAngle a) {
    return apply("görsel döndürülemedi", [&](VipsImage** out) { return vips_rot(in.get(), out, a, nullptr); });
  };
  auto flip = [&](const Image& in, VipsDirection d) {
    return apply("görsel çevrilemedi", [&](VipsImage** out) { return vips_flip(in.get(), out, d, nullptr); });
  };
  switch (o) {
    case 2: return flip(img, VIPS_DIRECTION_HORIZONTAL);
    case 3: return rot(img, VIPS_ANGLE_D180);
    case 4: return flip(img, VIPS_DIRECTION_VERTICAL);
    case 5:
    case 7: {
      auto turned = rot(img, VIPS_ANGLE_D90);
      if (!turned) return turned;
      return flip(*turned, o == 5 ? VIPS_DIRECTION_HORIZONTAL : VIPS_DIRECTION_VERTICAL);
    }
    case 6: return rot(img, VIPS_ANGLE_D90);
    case 8: return rot(img, VIPS_ANGLE_D270);
    default:
      g_object_ref(img.get());
      return Image(img.get());
  }
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(img.get(), &buf, &len, "Q", quality, "strip", TRUE, "interlace", FALSE, nullptr) != 0) {
    return Fail(vipsError("JPEG yazılamadı"));
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace zelvora::media
