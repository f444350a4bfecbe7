// Decoding of the YAML file into a Config over its defaults, on libyaml's
// document API (which gives every node its line and column).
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
//     refused at every depth;
//   - the file holds one document: a second one is refused, so that no
//     setting written after a stray "---" is silently dropped.
// Every problem found is reported with its line, not just the first one.
// Syntax errors are libyaml's own texts, which never quote the input, so a
// secret written in a broken file stays out of the message.
#include <yaml.h>

#include <charconv>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"

namespace zelvora::config {

const Error ErrEmpty = Error::New("yapılandırma dosyası boş");

namespace {

constexpr std::string_view kIntTag = YAML_INT_TAG;
constexpr std::string_view kBoolTag = YAML_BOOL_TAG;
constexpr std::string_view kNullTag = YAML_NULL_TAG;
// What libyaml gives every scalar written without a tag, quoted or plain.
constexpr std::string_view kUntagged = YAML_DEFAULT_SCALAR_TAG;

// One node of a loaded document: a view that is valid while the document is.
class Node {
 public:
  Node(yaml_document_t* doc, yaml_node_t* node) : doc_(doc), n_(node) {}

  bool isMap() const { return n_->type == YAML_MAPPING_NODE; }
  bool isSequence() const { return n_->type == YAML_SEQUENCE_NODE; }
  bool isScalar() const { return n_->type == YAML_SCALAR_NODE && !isNull(); }
  // A plain empty, "~" or "null" scalar, or one tagged !!null.
  bool isNull() const {
    if (n_->type != YAML_SCALAR_NODE) return false;
    if (tag() == kNullTag) return true;
    if (!plain()) return false;
    const std::string_view s = scalar();
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  std::string_view scalar() const {
    return {reinterpret_cast<const char*>(n_->data.scalar.value), n_->data.scalar.length};
  }
  bool plain() const { return n_->data.scalar.style == YAML_PLAIN_SCALAR_STYLE; }
  std::string_view tag() const { return n_->tag ? reinterpret_cast<const char*>(n_->tag) : ""; }
  int line() const { return static_cast<int>(n_->start_mark.line) + 1; }

  size_t size() const { return n_->data.sequence.items.top - n_->data.sequence.items.start; }
  Node operator[](size_t i) const { return at(n_->data.sequence.items.start[i]); }

  size_t pairCount() const { return n_->data.mapping.pairs.top - n_->data.mapping.pairs.start; }
  std::pair<Node, Node> pair(size_t i) const {
    const yaml_node_pair_t& p = n_->data.mapping.pairs.start[i];
    return {at(p.key), at(p.value)};
  }

 private:
  Node at(int id) const { return Node(doc_, yaml_document_get_node(doc_, id)); }

  yaml_document_t* doc_;
  yaml_node_t* n_;
};

// A scalar that the core schema resolves by its spelling: written plain and
// untagged, or explicitly tagged with the type asked for. Quoted scalars are
// texts. The document API gives untagged scalars the str tag, so a plain
// scalar written with an explicit !!str reads like an untagged one.
bool resolvable(const Node& n, std::string_view type_tag) {
  return n.tag() == type_tag || (n.plain() && n.tag() == kUntagged);
}

std::optional<int64_t> parseInt(std::string_view s) {
  int base = 10;
  std::string digits;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    digits = s.substr(2);
    if (digits[0] == '-' || digits[0] == '+') return std::nullopt;
  } else {
    // One sign at most: after a '+' only digits may follow ("+-7" is no number).
    const bool plus = !s.empty() && s[0] == '+';
    if (plus) s.remove_prefix(1);
    const bool negative = !plus && !s.empty() && s[0] == '-';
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

std::optional<bool> parseBool(const Node& n) {
  const std::string_view s = n.scalar();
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

  void document(const Node& n, Config& c) {
    if (n.isNull()) return;  // "---" or "~" alone: every default stays
    if (!n.isMap()) {
      fail(n, fmt::format("yapılandırma bir eşleme (anahtar: değer) olmalı, {} verilmiş", kindOf(n, false)));
      return;
    }
    record(n, "",
           {
               {"roots", [&](const Node& v) { roots(v, "roots", c.Roots); }},
               {"thumbs_dir", [&](const Node& v) { text(v, "thumbs_dir", c.ThumbsDir); }},
               {"db_path", [&](const Node& v) { text(v, "db_path", c.DBPath); }},
               {"ffmpeg", [&](const Node& v) { text(v, "ffmpeg", c.FFmpeg); }},
               {"ffprobe", [&](const Node& v) { text(v, "ffprobe", c.FFprobe); }},
               {"listen", [&](const Node& v) { text(v, "listen", c.Listen); }},
               {"tunnel", [&](const Node& v) { tunnel(v, c.Tunnel); }},
               {"api_secret", [&](const Node& v) { text(v, "api_secret", c.APISecret); }},
               {"log_dir", [&](const Node& v) { text(v, "log_dir", c.LogDir); }},
               {"scan", [&](const Node& v) { scan(v, c.Scan); }},
               {"transcode", [&](const Node& v) { transcode(v, c.Transcode); }},
               {"cleanup", [&](const Node& v) { cleanup(v, c.Cleanup); }},
               {"update", [&](const Node& v) { update(v, c.Update); }},
           });
  }

 private:
  using Field = std::pair<std::string_view, std::function<void(const Node&)>>;

  void tunnel(const Node& n, Tunnel& t) {
    record(n, "tunnel",
           {
               {"enabled", [&](const Node& v) { boolean(v, "tunnel.enabled", t.Enabled); }},
               {"url", [&](const Node& v) { text(v, "tunnel.url", t.URL); }},
               {"token", [&](const Node& v) { text(v, "tunnel.token", t.Token); }},
           });
  }

  void scan(const Node& n, Scan& s) {
    record(n, "scan",
           {
               {"initial_workers", [&](const Node& v) { integer(v, "scan.initial_workers", s.InitialWorkers); }},
               {"watch", [&](const Node& v) { boolean(v, "scan.watch", s.Watch); }},
               {"ignore_ext", [&](const Node& v) { textList(v, "scan.ignore_ext", s.IgnoreExt); }},
               {"ignore_dirs", [&](const Node& v) { textList(v, "scan.ignore_dirs", s.IgnoreDirs); }},
           });
  }

  void transcode(const Node& n, Transcode& t) {
    record(n, "transcode",
           {
               {"workers", [&](const Node& v) { integer(v, "transcode.workers", t.Workers); }},
               {"crf", [&](const Node& v) { integer(v, "transcode.crf", t.CRF); }},
               {"max_height", [&](const Node& v) { integer(v, "transcode.max_height", t.MaxHeight); }},
               {"audio_bitrate", [&](const Node& v) { text(v, "transcode.audio_bitrate", t.AudioBitrate); }},
           });
  }

  void cleanup(const Node& n, Cleanup& c) {
    record(n, "cleanup",
           {
               {"enabled", [&](const Node& v) { boolean(v, "cleanup.enabled", c.Enabled); }},
               {"interval", [&](const Node& v) { text(v, "cleanup.interval", c.Interval); }},
               {"min_age", [&](const Node& v) { text(v, "cleanup.min_age", c.MinAge); }},
           });
  }

  void update(const Node& n, Update& u) {
    record(n, "update",
           {
               {"enabled", [&](const Node& v) { boolean(v, "update.enabled", u.Enabled); }},
               {"manifest_url", [&](const Node& v) { text(v, "update.manifest_url", u.ManifestURL); }},
               {"interval", [&](const Node& v) { text(v, "update.interval", u.Interval); }},
               {"channel", [&](const Node& v) { text(v, "update.channel", u.Channel); }},
           });
  }

  void roots(const Node& n, const std::string& path, std::vector<Root>& out) {
    if (n.isNull()) {
      out.clear();
      return;
    }
    if (!n.isSequence()) {
      fail(n, fmt::format("{}: liste bekleniyor, {} verilmiş", path, kindOf(n, false)));
      return;
    }
    out.clear();
    for (size_t i = 0; i < n.size(); ++i) {
      Root& r = out.emplace_back();
      const std::string at = fmt::format("{}[{}]", path, i);
      record(n[i], at,
             {
                 {"id", [&](const Node& v) { text(v, join(at, "id"), r.ID); }},
                 {"label", [&](const Node& v) { text(v, join(at, "label"), r.Label); }},
                 {"path", [&](const Node& v) { text(v, join(at, "path"), r.Path); }},
             });
    }
  }

  // Decodes a mapping into the record whose keys are fields; absent keys keep
  // their values.
  void record(const Node& n, const std::string& path, std::initializer_list<Field> fields) {
    if (n.isNull()) return;
    if (!n.isMap()) {
      fail(n, fmt::format("{}: eşleme (anahtar: değer) bekleniyor, {} verilmiş", path, kindOf(n, false)));
      return;
    }
    std::map<std::string, int> seen;  // key -> line of its first appearance
    const std::string where = path.empty() ? "" : fmt::format(" ({} içinde)", path);
    for (size_t i = 0; i < n.pairCount(); ++i) {
      const auto [key, value] = n.pair(i);
      if (!key.isScalar() && !key.isNull()) {
        fail(key, fmt::format("anahtar bir metin olmalı{}", where));
        continue;
      }
      const std::string name(key.isScalar() ? key.scalar() : "");
      auto [prev, inserted] = seen.emplace(name, key.line());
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
      field->second(value);
    }
  }

  void text(const Node& n, const std::string& path, std::string& out) {
    if (n.isNull()) return;
    if (!n.isScalar()) {
      fail(n, fmt::format("{}: metin bekleniyor, {} verilmiş", path, kindOf(n, false)));
      return;
    }
    out = n.scalar();
  }

  void integer(const Node& n, const std::string& path, int64_t& out) {
    if (n.isNull()) return;
    std::optional<int64_t> v;
    if (n.isScalar() && resolvable(n, kIntTag)) v = parseInt(n.scalar());
    if (!v) {
      fail(n, fmt::format("{}: tam sayı bekleniyor, {} verilmiş", path, kindOf(n, true)));
      return;
    }
    out = *v;
  }

  void boolean(const Node& n, const std::string& path, bool& out) {
    if (n.isNull()) return;
    std::optional<bool> v;
    if (n.isScalar()) v = parseBool(n);
    if (!v) {
      fail(n, fmt::format("{}: true ya da false bekleniyor, {} verilmiş", path, kindOf(n, true)));
      return;
    }
    out = *v;
  }

  void textList(const Node& n, const std::string& path, std::vector<std::string>& out) {
    if (n.isNull()) {
      out.clear();
      return;
    }
    if (!n.isSequence()) {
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
  static std::string kindOf(const Node& n, bool show_scalar) {
    if (n.isMap()) return "eşleme";
    if (n.isSequence()) return "liste";
    if (n.isScalar() && show_scalar) return Quote(n.scalar());
    return "metin";
  }

  void fail(const Node& n, std::string_view msg) {
    problems.push_back(fmt::format("satır {}: {}", n.line(), msg));
  }
};

// A libyaml document, freed with its nodes when it goes.
class YAMLDocument {
 public:
  YAMLDocument() = default;
  YAMLDocument(const YAMLDocument&) = delete;
  YAMLDocument& operator=(const YAMLDocument&) = delete;
  ~YAMLDocument() {
    if (loaded_) yaml_document_delete(&doc_);
  }

  yaml_document_t* get() { return &doc_; }
  // Null when the stream had no further document.
  yaml_node_t* root() { return loaded_ ? yaml_document_get_root_node(&doc_) : nullptr; }

 private:
  friend class YAMLReader;
  yaml_document_t doc_{};
  bool loaded_ = false;
};

// Reads the documents of a byte string one after the other.
class YAMLReader {
 public:
  explicit YAMLReader(std::string_view bytes) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
  }
  YAMLReader(const YAMLReader&) = delete;
  YAMLReader& operator=(const YAMLReader&) = delete;
  ~YAMLReader() {
    if (ok_) yaml_parser_delete(&parser_);
  }

  // Loads the next document into doc (one without a root when the stream has
  // ended), or gives the reader's error with its position.
  Error next(YAMLDocument& doc) {
    if (!ok_) return Error::New("YAML çözümlenemedi: bellek yetmedi");
    if (yaml_parser_load(&parser_, &doc.doc_) == 0) return failure();  // libyaml freed the document
    doc.loaded_ = true;
    return Error();
  }

 private:
  // libyaml's problem texts are fixed phrases; none quotes the input.
  Error failure() const {
    const yaml_parser_t& p = parser_;
    const std::string problem = p.problem ? p.problem : "bilinmeyen hata";
    switch (p.error) {
      case YAML_MEMORY_ERROR:
        return Error::New("YAML çözümlenemedi: bellek yetmedi");
      case YAML_READER_ERROR: {
        // Encoding faults come with a byte offset, not a line.
        std::string value = p.problem_value == -1 ? "" : fmt::format(" (#{:02X})", p.problem_value);
        return Error::New(fmt::format("bayt {}: YAML kodlama hatası: {}{}", p.problem_offset, problem, value));
      }
      default: {
        std::string msg = fmt::format("satır {}, sütun {}: YAML sözdizimi hatası: {}", p.problem_mark.line + 1,
                                      p.problem_mark.column + 1, problem);
        // The context says what was being read and where it began: for an
        // unclosed quote, the line of the opening quote.
        if (p.context != nullptr) {
          const bool same = p.context_mark.line == p.problem_mark.line && p.context_mark.column == p.problem_mark.column;
          msg += same ? fmt::format(" ({})", p.context)
                      : fmt::format(" ({}; satır {}, sütun {})", p.context, p.context_mark.line + 1,
                                    p.context_mark.column + 1);
        }
        return Error::New(msg);
      }
    }
  }

  yaml_parser_t parser_{};
  bool ok_ = false;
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
  YAMLReader reader(bytes);
  YAMLDocument doc;
  if (Error err = reader.next(doc)) return Fail(readError({err.text()}));
  if (doc.root() == nullptr) return Fail(ErrEmpty);

  // Anything after the first document is refused rather than dropped.
  YAMLDocument more;
  if (Error err = reader.next(more)) return Fail(readError({err.text()}));
  if (more.root() != nullptr) {
    return Fail(readError({fmt::format("satır {}: ikinci bir YAML belgesi başlıyor, yapılandırma tek belge olmalı",
                                       more.get()->start_mark.line + 1)}));
  }

  Config c = Defaults();
  Decoder d;
  d.document(Node(doc.get(), doc.root()), c);
  if (!d.problems.empty()) return Fail(readError(d.problems));
  if (!present(c.Listen)) c.Listen = std::string(kDefaultListen);
  return c;
}

}  // namespace zelvora::config
