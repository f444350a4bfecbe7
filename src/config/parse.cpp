// Decoding of the YAML file into a Config over its defaults.
//
// The rules follow the YAML 1.2 core schema as the common Go and C++ readers
// apply it to typed records:
//   - text fields take any scalar as written (a number stays its digits);
//   - integers are plain decimal (optional sign), 0x hexadecimal or 0o octal,
//     within 64 bits; quoted digits, fractions and words are refused;
//   - booleans are plain true/True/TRUE/false/False/FALSE, and the YAML 1.1
//     words y/yes/on and n/no/off in their three spellings;
//   - a null value (empty, ~, null) keeps the default of a text, number,
//     boolean or record, and empties a list;
//   - keys match exactly, letter case included; unknown and repeated keys are
//     refused at every depth.
// Every problem found is reported with its line, not just the first one.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"

namespace zelvora::config {

const Error ErrEmpty = Error::New("yapılandırma dosyası boş");

namespace {

// Counts whether the input holds a document at all, without building one.
class DocumentProbe : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// A scalar that the core schema resolves by its spelling: written plain, or
// explicitly tagged with the type asked for. Quoted scalars are texts.
bool resolvable(const YAML::Node& n, std::string_view type_tag) {
  return n.Tag() == "?" || n.Tag() == type_tag;
}

std::optional<int64_t> parseInt(std::string_view s) {
  int base = 10;
  std::string digits;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    digits = s.substr(2);
    if (digits[0] == '-' || digits[0] == '+') return std::nullopt;
  } else {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    bool negative = !s.empty() && s[0] == '-';
    std::string_view body = negative ? s.substr(1) : s;
    if (body.empty()) return std::nullopt;
    for (char c : body) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    digits = s;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<bool> parseBool(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (resolvable(n, kBoolTag)) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  // The YAML 1.1 words, accepted for a boolean field however they are written.
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

std::string join(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

class Decoder {
 public:
  std::vector<std::string> problems;

  void document(const YAML::Node& n, Config& c) {
    if (n.IsNull()) return;  // "---" or "~" alone: every default stays
    if (!n.IsMap()) {
      fail(n, fmt::format("yapılandırma bir eşleme (anahtar: değer) olmalı, {} verilmiş", kindOf(n, false)));
      return;
    }
    record(n, "",
           {
               {"roots", [&](const YAML::Node& v) { roots(v, "roots", c.Roots); }},
               {"thumbs_dir", [&](const YAML::Node& v) { text(v, "thumbs_dir", c.ThumbsDir); }},
               {"db_path", [&](const YAML::Node& v) { text(v, "db_path", c.DBPath); }},
               {"ffmpeg", [&](const YAML::Node& v) { text(v, "ffmpeg", c.FFmpeg); }},
               {"ffprobe", [&](const YAML::Node& v) { text(v, "ffprobe", c.FFprobe); }},
               {"listen", [&](const YAML::Node& v) { text(v, "listen", c.Listen); }},
               {"tunnel", [&](const YAML::Node& v) { tunnel(v, c.Tunnel); }},
               {"api_secret", [&](const YAML::Node& v) { text(v, "api_secret", c.APISecret); }},
               {"log_dir", [&](const YAML::Node& v) { text(v, "log_dir", c.LogDir); }},
               {"scan", [&](const YAML::Node& v) { scan(v, c.Scan); }},
               {"transcode", [&](const YAML::Node& v) { transcode(v, c.Transcode); }},
               {"cleanup", [&](const YAML::Node& v) { cleanup(v, c.Cleanup); }},
               {"update", [&](const YAML::Node& v) { update(v, c.Update); }},
           });
  }

 private:
  using Field = std::pair<std::string_view, std::function<void(const YAML::Node&)>>;

  void tunnel(const YAML::Node& n, Tunnel& t) {
    record(n, "tunnel",
           {
               {"enabled", [&](const YAML::Node& v) { boolean(v, "tunnel.enabled", t.Enabled); }},
               {"url", [&](const YAML::Node& v) { text(v, "tunnel.url", t.URL); }},
               {"token", [&](const YAML::Node& v) { text(v, "tunnel.token", t.Token); }},
           });
  }

  void scan(const YAML::Node& n, Scan& s) {
    record(n, "scan",
           {
               {"initial_workers", [&](const YAML::Node& v) { integer(v, "scan.initial_workers", s.InitialWorkers); }},
               {"watch", [&](const YAML::Node& v) { boolean(v, "scan.watch", s.Watch); }},
               {"ignore_ext", [&](const YAML::Node& v) { textList(v, "scan.ignore_ext", s.IgnoreExt); }},
               {"ignore_dirs", [&](const YAML::Node& v) { textList(v, "scan.ignore_dirs", s.IgnoreDirs); }},
           });
  }

  void transcode(const YAML::Node& n, Transcode& t) {
    record(n, "transcode",
           {
               {"workers", [&](const YAML::Node& v) { integer(v, "transcode.workers", t.Workers); }},
               {"crf", [&](const YAML::Node& v) { integer(v, "transcode.crf", t.CRF); }},
               {"max_height", [&](const YAML::Node& v) { integer(v, "transcode.max_height", t.MaxHeight); }},
               {"audio_bitrate", [&](const YAML::Node& v) { text(v, "transcode.audio_bitrate", t.AudioBitrate); }},
           });
  }

  void cleanup(const YAML::Node& n, Cleanup& c) {
    record(n, "cleanup",
           {
               {"enabled", [&](const YAML::Node& v) { boolean(v, "cleanup.enabled", c.Enabled); }},
               {"interval", [&](const YAML::Node& v) { text(v, "cleanup.interval", c.Interval); }},
               {"min_age", [&](const YAML::Node& v) { text(v, "cleanup.min_age", c.MinAge); }},
           });
  }

  void update(const YAML::Node& n, Update& u) {
    record(n, "update",
           {
               {"enabled", [&](const YAML::Node& v) { boolean(v, "update.enabled", u.Enabled); }},
               {"manifest_url", [&](const YAML::Node& v) { text(v, "update.manifest_url", u.ManifestURL); }},
               {"interval", [&](const YAML::Node& v) { text(v, "update.interval", u.Interval); }},
               {"channel", [&](const YAML::Node& v) { text(v, "update.channel", u.Channel); }},
           });
  }

  void roots(const YAML::Node& n, const std::string& path, std::vector<Root>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) {
      fail(n, fmt::format("{}: liste bekleniyor, {} verilmiş", path, kindOf(n, false)));
      return;
    }
    out.clear();
    for (size_t i = 0; i < n.size(); ++i) {
      Root& r = out.emplace_back();
      const std::string at = fmt::format("{}[{}]", path, i);
      record(n[i], at,
             {
                 {"id", [&](const YAML::Node& v) { text(v, join(at, "id"), r.ID); }},
                 {"label", [&](const YAML::Node& v) { text(v, join(at, "label"), r.Label); }},
                 {"path", [&](const YAML::Node& v) { text(v, join(at, "path"), r.Path); }},
             });
    }
  }

  // Decodes a mapping into the record whose keys are fields; absent keys keep
  // their values.
  void record(const YAML::Node& n, const std::string& path, std::initializer_list<Field> fields) {
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      fail(n, fmt::format("{}: eşleme (anahtar: değer) bekleniyor, {} verilmiş", path, kindOf(n, false)));
      return;
    }
    std::map<std::string, int> seen;  // key -> line of its first appearance
    const std::string where = path.empty() ? "" : fmt::format(" ({} içinde)", path);
    for (const auto& pair : n) {
      const YAML::Node key = pair.first;
      if (!key.IsScalar() && !key.IsNull()) {
        fail(key, fmt::format("anahtar bir metin olmalı{}", where));
        continue;
      }
      const std::string name = key.IsScalar() ? key.Scalar() : "";
      auto [prev, inserted] = seen.emplace(name, line(key));
      if (!inserted) {
        fail(key, fmt::format("{} anahtarı ikinci kez yazılmış{} (ilki satır {})", Quote(name), where, prev->second));
        continue;
      }
      const Field* field = nullptr;
      for (const Field& f : fields) {
        if (f.first == name) field = &f;
      }
      if (field == nullptr) {
        fail(key, fmt::format("bilinmeyen anahtar {}{}", Quote(name), where));
        continue;
      }
      field->second(pair.second);
    }
  }

  void text(const YAML::Node& n, const std::string& path, std::string& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) {
      fail(n, fmt::format("{}: metin bekleniyor, {} verilmiş", path, kindOf(n, false)));
      return;
    }
    out = n.Scalar();
  }

  void integer(const YAML::Node& n, const std::string& path, int64_t& out) {
    if (n.IsNull()) return;
    std::optional<int64_t> v;
    if (n.IsScalar() && resolvable(n, kIntTag)) v = parseInt(n.Scalar());
    if (!v) {
      fail(n, fmt::format("{}: tam sayı bekleniyor, {} verilmiş", path, kindOf(n, true)));
      return;
    }
    out = *v;
  }

  void boolean(const YAML::Node& n, const std::string& path, bool& out) {
    if (n.IsNull()) return;
    std::optional<bool> v;
    if (n.IsScalar()) v = parseBool(n);
    if (!v) {
      fail(n, fmt::format("{}: true ya da false bekleniyor, {} verilmiş", path, kindOf(n, true)));
      return;
    }
    out = *v;
  }

  void textList(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) {
      fail(n, fmt::format("{}: liste bekleniyor, {} verilmiş", path, kindOf(n, true)));
      return;
    }
    out.clear();
    for (size_t i = 0; i < n.size(); ++i) {
      text(n[i], fmt::format("{}[{}]", path, i), out.emplace_back());
    }
  }

  // How a value is described in a message. Scalar values are shown only for
  // fields that never hold a secret.
  static std::string kindOf(const YAML::Node& n, bool show_scalar) {
    if (n.IsMap()) return "eşleme";
    if (n.IsSequence()) return "liste";
    if (n.IsScalar() && show_scalar) return Quote(n.Scalar());
    return "metin";
  }

  static int line(const YAML::Node& n) { return n.Mark().line + 1; }

  void fail(const YAML::Node& n, std::string_view msg) {
    problems.push_back(fmt::format("satır {}: {}", line(n), msg));
  }
};

// "yapılandırma okunamadı: " and the one problem, or the problems one per line.
Error readError(const std::vector<std::string>& problems) {
  if (problems.size() == 1) return Error::Wrap("yapılandırma okunamadı", Error::New(problems[0]));
  std::string list = "\n  - " + Join(problems, "\n  - ");
  return Error::WithCause("yapılandırma okunamadı:" + list, Error::New(list));
}

}  // namespace

Config Defaults() { return Config{}; }

Result<Config> Parse(std::string_view bytes) {
  Config c = Defaults();
  try {
    std::istringstream probe_in{std::string(bytes)};
    YAML::Parser probe(probe_in);
    DocumentProbe handler;
    if (!probe.HandleNextDocument(handler)) return Fail(ErrEmpty);

    // Load reads the first document only; later ones are never looked at.
    YAML::Node doc = YAML::Load(std::string(bytes));
    Decoder d;
    d.document(doc, c);
    if (!d.problems.empty()) return Fail(readError(d.problems));
  } catch (const YAML::Exception& e) {
    std::string at = e.mark.is_null() ? "" : fmt::format("satır {}, sütun {}: ", e.mark.line + 1, e.mark.column + 1);
    return Fail(readError({fmt::format("{}YAML sözdizimi hatası: {}", at, e.msg)}));
  } catch (const std::exception& e) {
    return Fail(readError({fmt::format("YAML çözümlenemedi: {}", e.what())}));
  }
  if (!present(c.Listen)) c.Listen = std::string(kDefaultListen);
  return c;
}

}  // namespace zelvora::config
