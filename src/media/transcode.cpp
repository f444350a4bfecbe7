// The web variant of a video: an H.264/AAC MP4 with its index at the start,
// encoded by ffmpeg into a temporary file and promoted into place.
#include <fmt/format.h>

#include "base/quote.h"
#include "media/manager.h"
#include "media/tool_output.h"
#include "platform/command.h"

namespace zelvora::media {

using namespace std::chrono_literals;

namespace {

constexpr Duration kTranscodeLimit = 6h;

}  // namespace

std::vector<std::string> Manager::transcodeArgs(const std::string& src, const std::string& out) const {
  return {
      "-nostdin", "-hide_banner", "-loglevel", "error",
      "-y",
      "-i", src,
      "-c:v", "libx264",
      "-crf", fmt::format("{}", tc_.CRF),
      "-preset", "medium",
      // The backslash keeps the comma inside min() from separating filters.
      "-vf", fmt::format("scale=-2:min({}\\,ih)", tc_.MaxHeight),
      "-c:a", "aac",
      "-b:a", tc_.AudioBitrate,
      "-movflags", "+faststart",
      // The temporary name has no extension to tell the format.
      "-f", "mp4",
      out,
  };
}

Error Manager::EnsureWebVariant(const Context& ctx, const index::File& file) {
  if (file.Kind != "video") {
    return Error::WithCause(
        fmt::format("{}: sıkıştırma yalnızca video için yapılır ({})", ErrUnsupported.text(), Quote(file.Kind)),
        ErrUnsupported);
  }
  if (!HasFFmpeg()) {
    return Error::WithCause(fmt::format("{}: sıkıştırma için ffmpeg gerekli ({})", ErrToolMissing.text(), ffmpegErr_),
                            ErrToolMissing);
  }
  if (file.Missing) return Error::New("dosya arşivde bulunamıyor (kayıp işaretli)");
  const std::string rel = webVariantRel(contentKey(file));
  if (outputExists(rel)) return saveWebVariant(ctx, file.ID, rel);

  auto src = sourcePath(file);
  if (!src) return src.error();
  auto tmp = tempPath(rel);
  if (!tmp) return tmp.error();
  struct RemoveTemp {
    std::function<void()> fn;
    ~RemoveTemp() { fn(); }
  } remove_temp{tmp->cleanup};

  auto [ectx, release] = withTimeout(ctx, kTranscodeLimit);
  struct Release {
    CancelFunc fn;
    ~Release() { fn(); }
  } release_ctx{release};

  tailWriter tail(kTailBytes);
  platform::Command cmd;
  cmd.path = ffmpeg_;
  cmd.args = transcodeArgs(*src, tmp->path);
  cmd.stderr_sink = [&tail](std::string_view chunk) { tail.Write(chunk); };
  auto ran = platform::RunCommand(ectx, cmd);
  if (!ran) {
    if (Error cerr = ectx.Err()) return Error::Wrap("sıkıştırma yarıda kesildi", cerr);
    return Error::WithCause(fmt::format("ffmpeg sıkıştırma başarısız: {}: {}", ran.error().text(), tail.Tail(5)),
                            ran.error());
  }
  if (Error err = promote(tmp->path, rel)) return err;
  return saveWebVariant(ectx, file.ID, rel);
}

}  // namespace zelvora::media
