// JSONWriter builds the API's JSON bytes exactly: keys in the order written,
// no blanks, no trailing line break, and strings escaped the way the API has
// always escaped them — \" \\ \b \f \n \r \t, other control bytes as \u00XX,
// the HTML-sensitive < > & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, and every byte of invalid UTF-8 as \ufffd.
//
// A writer is used by one thread. Commas are placed by the writer. A call out
// of place (a value in an object without its key, an End that closes nothing
// or the wrong kind, a container left open) is an encoding failure: err()
// reports it and the caller answers with its fixed failure body instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvora {

class JSONWriter {
 public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  // The key of the next value inside an object.
  JSONWriter& Key(std::string_view key);

  JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // The value, or null when absent.
  JSONWriter& IntOrNull(const std::optional<int64_t>& v);
  JSONWriter& StringOrNull(const std::optional<std::string>& v);
  JSONWriter& StringList(const std::vector<std::string>& list);

  // The first misuse, or a container still open.
  Error err() const;
  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    bool first = true;  // nothing written in it yet
  };
  // Places the comma before a value (or key) and checks that one may stand here.
  void BeforeValue(bool is_key);
  void End(bool object);
  void Misuse(std::string_view what);
  std::string out_;
  std::vector<Level> open_;
  bool after_key_ = false;
  Error err_;
};

// Appends s as a JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace zelvora
