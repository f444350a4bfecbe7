#include "base/json.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace zelvora {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control bytes, and the characters that could close an HTML
          // element around the JSON, as \u00XX.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  out += '"';
}

void JSONWriter::Misuse(std::string_view what) {
  if (!err_) err_ = Error::New(fmt::format("json: {}", what));
}

void JSONWriter::BeforeValue(bool is_key) {
  if (open_.empty()) {
    if (!out_.empty()) Misuse("a second value at the top level");
    return;
  }
  Level& top = open_.back();
  if (top.object) {
    if (is_key == after_key_) Misuse(is_key ? "two keys in a row" : "a value without its key");
    if (!is_key) {
      after_key_ = false;
      return;
    }
  } else if (is_key) {
    Misuse("a key inside an array");
  }
  if (!top.first) out_ += ',';
  top.first = false;
}

void JSONWriter::End(bool object) {
  if (open_.empty() || open_.back().object != object || after_key_) {
    Misuse(object ? "EndObject without its object" : "EndArray without its array");
    return;
  }
  out_ += object ? '}' : ']';
  open_.pop_back();
}

Error JSONWriter::err() const {
  if (err_) return err_;
  if (!open_.empty()) return Error::New("json: a container left open");
  return {};
}

JSONWriter& JSONWriter::BeginObject() {
  BeforeValue(false);
  out_ += '{';
  open_.push_back({true});
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  End(true);
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  BeforeValue(false);
  out_ += '[';
  open_.push_back({false});
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  End(false);
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  BeforeValue(true);
  AppendJSONString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  BeforeValue(false);
  AppendJSONString(out_, s);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  BeforeValue(false);
  out_ += fmt::format("{}", v);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  BeforeValue(false);
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  BeforeValue(false);
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::IntOrNull(const std::optional<int64_t>& v) { return v ? Int(*v) : Null(); }

JSONWriter& JSONWriter::StringOrNull(const std::optional<std::string>& v) {
  return v ? String(std::string_view(*v)) : Null();
}

JSONWriter& JSONWriter::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(std::string_view(s));
  return EndArray();
}

}  // namespace zelvora
