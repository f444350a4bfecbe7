// The web variant of a video: an H.264/AAC MP4 with its index at the start,
// encoded by ffmpeg into a temporary file and promoted into place.
#include <algorithm>
#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "base/quote.h"
#include "media/manager.h"
#include "media/tool_command.h"
#include "platform/command.h"
#include "platform/file.h"

namespace zelvora::media {

using namespace std::chrono_literals;

namespace {

// The longest an encoding may run, whatever the source.
constexpr Duration kTranscodeLimit = 6h;
// An encoding of a known duration gets a fixed half hour and ten times the
// duration, up to kTranscodeLimit.
constexpr Duration kTranscodeBase = 30min;
constexpr int kTranscodeSpeedFactor = 10;
// The output may run past the probed duration by 5 s and a tenth.
constexpr int64_t kMarginMS = 5000;
// The video bit rate no encoding of a picture MaxHeight high (in 16:9) at 60
// frames a second reaches: one bit a pixel.
constexpr int64_t kFramesPerSecond = 60;
// Room for the container and its index.
constexpr int64_t kOutputSlack = int64_t{16} << 20;
// The size cap when the duration is unknown.
constexpr int64_t kUnknownOutputLimit = int64_t{16} << 30;
// The audio bit rate assumed when the configured one cannot be read.
constexpr int64_t kFallbackAudioBits = 512000;

// An encoder bit rate ("128k", "1M", "96000") in bits a second; 0 when unreadable.
int64_t bitsPerSecond(std::string_view rate) {
  int64_t unit = 1;
  if (!rate.empty() && (rate.back() == 'k' || rate.back() == 'K')) unit = 1000;
  if (!rate.empty() && rate.back() == 'M') unit = 1000000;
  if (unit > 1) rate.remove_suffix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), v);
  if (ec != std::errc() || end != rate.data() + rate.size() || v <= 0 || v > INT64_MAX / unit / 8) return 0;
  return v * unit;
}

// The duration the output may have, in milliseconds.
int64_t allowedMS(int64_t durationMS) { return durationMS + kMarginMS + durationMS / 10; }

}  // namespace

Duration Manager::transcodeLimit(int64_t durationMS) {
  if (durationMS <= 0) return kTranscodeLimit;
  const auto bounded = std::min<int64_t>(durationMS, std::chrono::duration_cast<std::chrono::milliseconds>(kTranscodeLimit).count());
  return std::min<Duration>(kTranscodeLimit, kTranscodeBase + std::chrono::milliseconds(bounded) * kTranscodeSpeedFactor);
}

int64_t Manager::outputLimit(int64_t durationMS) const {
  if (durationMS <= 0) return kUnknownOutputLimit;
  const int64_t h = tc_.MaxHeight;
  const int64_t video = h * h * 16 / 9 * kFramesPerSecond;
  int64_t audio = bitsPerSecond(tc_.AudioBitrate);
  if (audio == 0) audio = kFallbackAudioBits;
  const double bytes = static_cast<double>(allowedMS(durationMS)) / 1000 * static_cast<double>(video + audio) / 8;
  if (bytes >= static_cast<double>(INT64_MAX / 2)) return INT64_MAX / 2;
  return static_cast<int64_t>(bytes) + kOutputSlack;
}

std::vector<std::string> Manager::transcodeArgs(const std::string& out, int64_t durationMS) const {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  for (auto& a : toolInputArgs(kMediaFormats)) args.push_back(std::move(a));
  args.insert(args.end(), {
      "-c:v", "libx264",
      "-crf", fmt::format("{}", tc_.CRF),
      "-preset", "medium",
      // The backslash keeps the comma inside min() from separating filters.
      "-vf", fmt::format("scale=-2:min({}\\,ih)", tc_.MaxHeight),
      "-c:a", "aac",
      "-b:a", tc_.AudioBitrate,
      // Bounded, so an encoding never takes every core from the service.
      "-threads", fmt::format("{}", tc_.Threads),
      "-movflags", "+faststart",
  });
  // The output ends by the probed duration and its margin, and at a size no
  // encoding of that duration reaches.
  if (durationMS > 0) {
    const int64_t ms = allowedMS(durationMS);
    args.insert(args.end(), {"-t", fmt::format("{}.{:03}", ms / 1000, ms % 1000)});
  }
  args.insert(args.end(), {
      "-fs", fmt::format("{}", outputLimit(durationMS)),
      // The temporary name has no extension to tell the format.
      "-f", "mp4",
      "file:" + out,
  });
  return args;
}

Error Manager::EnsureWebVariant(const Context& ctx, const index::File& file) {
  index::PreviewColumns cols;
  if (Error err = makeWebVariant(ctx, file, cols)) return err;
  return db_->Jobs().SavePreview(ctx, file.ID, cols);
}

Error Manager::makeWebVariant(const Context& ctx, const index::File& file, index::PreviewColumns& cols) {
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
  if (outputExists(rel)) {
    cols.WebVariant = rel;
    return Error();
  }

  auto src = OpenSource(file);
  if (!src) return src.error();
  // The probed duration bounds the encoding; a file ffprobe cannot read is
  // not encoded either.
  int64_t duration = 0;
  if (HasFFprobe()) {
    auto meta = probe(ctx, *src);
    if (!meta) return meta.error();
    duration = meta->DurationMS;
  }
  auto tmp = tempPath(rel);
  if (!tmp) return tmp.error();
  struct RemoveTemp {
    std::function<void()> fn;
    ~RemoveTemp() { fn(); }
  } remove_temp{tmp->cleanup};

  auto [ectx, release] = withTimeout(ctx, transcodeLimit(duration));
  struct Release {
    CancelFunc fn;
    ~Release() { fn(); }
  } release_ctx{release};

  tailWriter tail(kTailBytes);
  platform::Command cmd = toolCommand(ffmpeg_, *src, tail, kEncoderMemoryLimit);
  cmd.args = transcodeArgs(tmp->path, duration);
  auto ran = platform::RunCommand(ectx, cmd);
  if (!ran) {
    if (Error cerr = ectx.Err()) return Error::Wrap("sıkıştırma yarıda kesildi", cerr);
    return Error::WithCause(fmt::format("ffmpeg sıkıştırma başarısız: {}: {}", ran.error().text(), tail.Tail(5)),
                            ran.error());
  }
  // ffmpeg ends without an error when the size cap stops it.
  if (auto info = platform::Stat(tmp->path); info && info->size >= outputLimit(duration)) {
    return Error::New(fmt::format("sıkıştırma durduruldu: çıktı {} bayt sınırına ulaştı", outputLimit(duration)));
  }
  if (Error err = promote(tmp->path, rel)) return err;
  cols.WebVariant = rel;
  return Error();
}

}  // namespace zelvora::media
