// Thumbnails: images decoded here (oriented by their EXIF data), videos through
// one frame taken by ffmpeg, audio files only probed for their duration.
#include <fmt/format.h>

#include "base/quote.h"
#include "media/exif.h"
#include "media/image.h"
#include "media/manager.h"
#include "media/tool_command.h"
#include "platform/command.h"
#include "platform/temp_file.h"

namespace zelvora::media {

using namespace std::chrono_literals;

namespace {

constexpr Duration kFrameLimit = 180s;
// Videos at least this long are grabbed at kLateSeek seconds, past the
// black or title frames many begin with.
constexpr int64_t kLateSeekFromMS = 3000;
constexpr int kLateSeek = 3;
// The largest frame taken from ffmpeg: a JPEG of tens of megapixels at the
// quality asked for stays well below it.
constexpr size_t kMaxFrameBytes = size_t{48} << 20;

bool swapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }

Error missingTool(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", ErrToolMissing.text(), detail), ErrToolMissing);
}

}  // namespace

Error Manager::EnsureThumb(const Context& ctx, const index::File& file) {
  index::PreviewColumns cols;
  Error err = makeThumb(ctx, file, cols);
  // What was produced before a failure is kept, as a job keeps it.
  Error werr = db_->Jobs().SavePreview(ctx, file.ID, cols);
  return err ? err : werr;
}

Error Manager::makeThumb(const Context& ctx, const index::File& file, index::PreviewColumns& cols) {
  if (file.Missing) return Error::New("dosya arşivde bulunamıyor (kayıp işaretli)");
  if (file.Kind == "audio") {
    auto src = OpenSource(file);
    if (!src) return src.error();
    auto meta = probe(ctx, *src);
    if (!meta) return meta.error();
    addMeta(cols, *meta);
    return Error();
  }
  if (file.Kind == "image") return thumbFromImage(ctx, file, cols);
  if (file.Kind == "video") return thumbFromVideo(ctx, file, cols);
  return Error::WithCause(fmt::format("{}: {} türü için önizleme üretilmez", ErrUnsupported.text(), Quote(file.Kind)),
                          ErrUnsupported);
}

Error Manager::thumbFromImage(const Context& ctx, const index::File& file, index::PreviewColumns& cols) {
  const std::string rel = thumbRel(contentKey(file));
  auto f = OpenSource(file);
  if (!f) return Error::Wrap("dosya açılamadı", f.error());

  std::string head(kHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = f->ReadAt(head.data() + got, head.size() - got, static_cast<int64_t>(got));
    if (!n) return Error::Wrap("dosya okunamadı", n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  const int orientation = exifOrientation(head);

  if (outputExists(rel)) {
    // Only the dimensions are refreshed, from the header in the head alone.
    if (auto m = imageConfig(head)) {
      Meta meta{m->Width, m->Height, 0};
      if (swapsAxes(orientation)) std::swap(meta.Width, meta.Height);
      addMeta(cols, meta);
    }
    cols.Thumb = rel;
    return Error();
  }

  auto decoded = decodeImageFile(*f, head, kThumbEdge);
  if (!decoded) {
    // An image over the pixel limit goes to no decoder at all, ffmpeg included;
    // nor does one that ffmpeg, which holds the whole picture, could not hold.
    if (Is(decoded.error(), ErrTooManyPixels)) return decoded.error();
    if (Error err = checkWholePicture(head)) return err;
    if (!HasFFmpeg()) {
      return Error::WithCause(
          fmt::format("görsel çözülemedi ({}) ve ffmpeg yok ({})", decoded.error().text(), ffmpegErr_), decoded.error());
    }
    if (Error err = thumbViaFFmpeg(ctx, rel, 0, file)) return err;
    cols.Thumb = rel;
    return Error();
  }
  Meta meta{decoded->width, decoded->height, 0};
  if (swapsAxes(orientation)) std::swap(meta.Width, meta.Height);
  addMeta(cols, meta);
  if (Error err = writeThumbImage(rel, decoded->image, orientation)) return err;
  cols.Thumb = rel;
  return Error();
}

Error Manager::thumbFromVideo(const Context& ctx, const index::File& file, index::PreviewColumns& cols) {
  if (!HasFFmpeg()) return missingTool(fmt::format("video önizlemesi için ffmpeg gerekli ({})", ffmpegErr_));
  const std::string rel = thumbRel(contentKey(file));
  int seek = 0;
  if (HasFFprobe()) {
    auto src = OpenSource(file);
    if (!src) return src.error();
    auto meta = probe(ctx, *src);
    if (!meta) return meta.error();
    addMeta(cols, *meta);
    if (meta->DurationMS >= kLateSeekFromMS) seek = kLateSeek;
  } else {
    log_.Warn("ffprobe yok: video süresi/çözünürlüğü yazılamadı", {{"dosya", file.ID}});
  }
  if (!outputExists(rel)) {
    if (Error err = thumbViaFFmpeg(ctx, rel, seek, file)) return err;
  }
  cols.Thumb = rel;
  return Error();
}

Error Manager::thumbViaFFmpeg(const Context& ctx, const std::string& rel, int seek, const index::File& file) {
  auto src = OpenSource(file);
  if (!src) return src.error();
  // An image the decoders here refused is read only as a single picture.
  const std::string_view formats = file.Kind == "image" ? kImageFormats : kMediaFormats;
  auto frame = grabFrame(ctx, *src, formats, seek);
  if (!frame && seek > 0) {
    log_.Warn("kare alınamadı, ilk kareye dönülüyor", {{"dosya", file.ID}, {"hata", frame.error()}});
    frame = grabFrame(ctx, *src, formats, 0);
  }
  if (!frame) return frame.error();
  auto decoded = decodeImageBytes(*frame, kThumbEdge);
  if (!decoded) return Error::Wrap("ffmpeg karesi çözülemedi", decoded.error());
  // The frame is used as the tool delivers it.
  return writeThumbImage(rel, decoded->image, 1);
}

Result<std::string> Manager::grabFrame(const Context& ctx, const platform::File& src, std::string_view formats,
                                       int seek) {
  auto [gctx, release] = withTimeout(ctx, kFrameLimit);
  tailWriter tail(kTailBytes);
  platform::Command cmd = toolCommand(ffmpeg_, src, tail, kToolMemoryLimit);
  cmd.args = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  if (seek > 0) {
    // A fast input seek: before the input, so only one frame is decoded.
    cmd.args.insert(cmd.args.end(), {"-ss", fmt::format("{}", seek)});
  }
  for (auto& a : toolInputArgs(formats)) cmd.args.push_back(std::move(a));
  cmd.args.insert(cmd.args.end(), {"-map", "v:0", "-frames:v", "1", "-f", "image2", "-c:v", "mjpeg", "-q:v", "2",
                                   "pipe:1"});
  cmd.collect_stdout = true;
  cmd.max_stdout = kMaxFrameBytes;
  auto out = platform::RunCommand(gctx, cmd);
  release();
  if (!out) {
    return Fail(Error::WithCause(fmt::format("ffmpeg kare alamadı: {}: {}", out.error().text(), tail.Tail(5)),
                                 out.error()));
  }
  if (out->empty()) return Fail(Error::New("ffmpeg boş kare üretti (dosya bozuk ya da görüntü akışı yok)"));
  return out;
}

Error Manager::writeThumbImage(const std::string& rel, const Image& image, int orientation) {
  auto resized = resizeLongEdge(image, kThumbEdge);
  if (!resized) return Error::Wrap("önizleme kodlanamadı", resized.error());
  // Turned after scaling, so the copy works on the small picture.
  auto oriented = applyOrientation(*resized, orientation);
  if (!oriented) return Error::Wrap("önizleme kodlanamadı", oriented.error());
  return writeOutput(rel, [&](platform::File& f) -> Error {
    auto jpeg = encodeJPEG(*oriented, kThumbQuality);
    if (!jpeg) return Error::Wrap("önizleme kodlanamadı", jpeg.error());
    // The encoder writes into the file; its write errors are the encoder's.
    if (Error err = platform::WriteAll(f, *jpeg)) return Error::Wrap("önizleme kodlanamadı", err);
    return Error();
  });
}

}  // namespace zelvora::media
