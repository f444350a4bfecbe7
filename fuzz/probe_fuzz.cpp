// ffprobe's JSON output: any bytes give a result or an error, never a
// negative duration; for a well-formed answer the size is the first video
// stream's (turned by a quarter turn when its rotation says so) and the
// duration is the format's, in milliseconds rounded half away from zero.
#include <cmath>

#include <fmt/format.h>

#include "fuzz.h"
#include "media/manager.h"

// probe.cpp's one tie to the manager's unit, which needs libvips: the error
// of a missing tool, which the parser under test never gives.
namespace zelvora::media {
const Error ErrToolMissing = Error::New("ffmpeg/ffprobe bulunamadı");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  using fuzz::Show;
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    const std::string text = in.ConsumeRemainingBytesAsString();
    auto m = media::parseProbeOutput(text);
    if (m) FUZZ_RULE(m->DurationMS >= 0, Show(text) + " gave the duration " + std::to_string(m->DurationMS));
    return 0;
  }
  // A well-formed answer with fuzzed values.
  const int w = in.ConsumeIntegralInRange(0, 1 << 20), h = in.ConsumeIntegralInRange(0, 1 << 20);
  const int64_t ms = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 40);
  const int rotation = in.ConsumeIntegralInRange(-720, 720);
  const bool audio_first = in.ConsumeBool();
  std::string streams = fmt::format(
      R"({{"codec_type":"video","width":{},"height":{},"side_data_list":[{{"rotation":{}}}]}})", w, h, rotation);
  if (audio_first) streams = R"({"codec_type":"audio","duration":"12.5"},)" + streams;
  const std::string text =
      fmt::format(R"({{"streams":[{}],"format":{{"duration":"{}.{:03d}"}}}})", streams, ms / 1000, ms % 1000);
  auto m = media::parseProbeOutput(text);
  FUZZ_RULE(m.has_value(), Show(text) + " was refused: " + m.error().text());
  const double a = std::fabs(std::fmod(static_cast<double>(rotation), 180.0));
  const bool turned = a > 45 && a < 135;
  FUZZ_RULE(m->Width == (turned ? h : w) && m->Height == (turned ? w : h),
            Show(text) + " gave " + std::to_string(m->Width) + "x" + std::to_string(m->Height));
  FUZZ_RULE(m->DurationMS == ms, Show(text) + " gave " + std::to_string(m->DurationMS) + " ms");
  return 0;
}
