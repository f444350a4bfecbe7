// Reading width, height and duration of audio and video with ffprobe, and
// recording them in the catalog row.
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "media/manager.h"
#include "media/tool_command.h"
#include "platform/command.h"

namespace zelvora::media {

using namespace std::chrono_literals;

namespace {

constexpr Duration kProbeLimit = 60s;
// ffprobe's report on a file with thousands of streams stays far below this.
constexpr size_t kMaxProbeOutput = size_t{16} << 20;

using json = nlohmann::json;

// A decimal floating-point number as Go's strconv.ParseFloat reads one (an
// optional sign, digits, fraction, exponent, "inf", "nan"); nullopt otherwise.
std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The member key of obj when present and not null: nullptr otherwise. A
// member of another JSON type than wanted is an error, as for any strict
// typed decoding.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string stringMember(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v == nullptr) return "";
  if (!v->is_string()) throw std::runtime_error(fmt::format("{} metin değil", key));
  return v->get<std::string>();
}

int64_t intMember(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v == nullptr) return 0;
  if (!v->is_number_integer()) throw std::runtime_error(fmt::format("{} tamsayı değil", key));
  return v->get<int64_t>();
}

const json* objectMember(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v != nullptr && !v->is_object()) throw std::runtime_error(fmt::format("{} nesne değil", key));
  return v;
}

const json* arrayMember(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v != nullptr && !v->is_array()) throw std::runtime_error(fmt::format("{} dizi değil", key));
  return v;
}

}  // namespace

bool rotationSwapsAxes(std::string_view rotate, const std::vector<double>& rotations) {
  double r = parseFloat(rotate).value_or(0);
  for (double v : rotations) {
    if (v != 0) r = v;
  }
  const double a = std::fabs(std::fmod(r, 180.0));
  return a > 45 && a < 135;
}

int64_t parseSecondsMS(std::string_view text) {
  if (text.empty() || text == "N/A") return 0;
  const auto v = parseFloat(text);
  if (!v || !(*v > 0) || !std::isfinite(*v)) return 0;
  const double ms = std::round(*v * 1000);  // halves away from zero
  // Beyond what milliseconds in 64 bits hold the text is no duration.
  if (ms >= 9.2e18) return 0;
  return static_cast<int64_t>(ms);
}

Result<Meta> parseProbeOutput(std::string_view text) {
  Meta m;
  try {
    const json doc = json::parse(text);
    if (doc.is_null()) return m;
    if (!doc.is_object()) throw std::runtime_error("çıktı bir nesne değil");
    if (const json* format = objectMember(doc, "format")) m.DurationMS = parseSecondsMS(stringMember(*format, "duration"));
    const json* streams = arrayMember(doc, "streams");
    if (streams == nullptr) return m;
    for (const json& s : *streams) {
      if (s.is_null()) continue;
      if (!s.is_object()) throw std::runtime_error("akış bir nesne değil");
      // Every member is read, so a wrong type anywhere fails as a whole.
      const std::string type = stringMember(s, "codec_type");
      const int64_t w = intMember(s, "width"), h = intMember(s, "height");
      const std::string duration = stringMember(s, "duration");
      std::string rotate;
      if (const json* tags = objectMember(s, "tags")) rotate = stringMember(*tags, "rotate");
      std::vector<double> rotations;
      if (const json* side = arrayMember(s, "side_data_list")) {
        for (const json& sd : *side) {
          if (sd.is_null()) continue;
          if (!sd.is_object()) throw std::runtime_error("side_data_list öğesi nesne değil");
          const json* rot = member(sd, "rotation");
          if (rot == nullptr) continue;
          if (!rot->is_number()) throw std::runtime_error("rotation sayı değil");
          rotations.push_back(rot->get<double>());
        }
      }
      if (type != "video" || m.Width != 0) continue;
      m.Width = static_cast<int>(w);
      m.Height = static_cast<int>(h);
      if (rotationSwapsAxes(rotate, rotations)) std::swap(m.Width, m.Height);
      if (m.DurationMS == 0) m.DurationMS = parseSecondsMS(duration);
    }
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("ffprobe çıktısı çözülemedi: {}", e.what())));
  }
  return m;
}

Result<Meta> Manager::probe(const Context& ctx, const platform::File& src) {
  if (!HasFFprobe()) {
    return Fail(Error::WithCause(fmt::format("{}: {}", ErrToolMissing.text(), ffprobeErr_), ErrToolMissing));
  }
  auto [pctx, release] = withTimeout(ctx, kProbeLimit);
  tailWriter tail(kTailBytes);
  platform::Command cmd = toolCommand(ffprobe_, src, tail, kToolMemoryLimit);
  cmd.args = {"-v", "error", "-hide_banner", "-print_format", "json", "-show_format", "-show_streams"};
  for (auto& a : toolInputArgs(kMediaFormats)) cmd.args.push_back(std::move(a));
  cmd.collect_stdout = true;
  cmd.max_stdout = kMaxProbeOutput;
  auto out = platform::RunCommand(pctx, cmd);
  release();
  if (!out) {
    return Fail(Error::WithCause(fmt::format("ffprobe başarısız: {}: {}", out.error().text(), tail.Tail(5)), out.error()));
  }
  return parseProbeOutput(*out);
}

}  // namespace zelvora::media
