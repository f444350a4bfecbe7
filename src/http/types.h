// The request and response records that handlers see, and the handler type.
// A handler is a plain function from a request to a response; the server (and
// the tunnel, over its own streams) reads the request, calls the handler and
// writes what it returns. This header carries no network library on purpose.
//
// A Request and a Response belong to the one connection task handling them and
// are not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "http/url.h"

namespace zelvora::http {

// Set as Request::body_error when the body is longer than the server's limit.
extern const Error ErrBodyTooLarge;  // "http: request body too large"

// Header fields in the order given; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value for the name; "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A token of RFC 9110 (a method or a header field name): one or more of
// letters, digits and !#$%&'*+-.^_`|~.
bool ValidToken(std::string_view s);

// The optional white space around the parts of a field value: space or tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct Request {
  std::string method;
  std::string target;  // the request line's target exactly as sent
  URL url;             // the target parsed; url.path is the decoded path
  int version = 11;    // 10 or 11
  Headers headers;
  // The body, at most the server's body limit long. When the client sent more,
  // or the body could not be read, body_error says so and the connection is
  // closed after the answer.
  std::string body;
  Error body_error;
  std::string remote_addr;  // "host:port", "[v6]:port"
  // Ends when the client goes away while the handler runs, when the
  // connection is cut (shutdown past its deadline, server closed), and after
  // the answer is written.
  Context ctx;
  // Values a router took from the path ("{id}").
  std::vector<std::pair<std::string, std::string>> path_values;

  // The first value of a query parameter; "" when absent or empty.
  std::string Query(std::string_view name) const;
  const Values& QueryValues() const;
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

 private:
  mutable std::optional<Values> query_;
};

// A response body produced piece by piece while it is sent, so that files are
// never held in memory whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills the front of buf; 0 means the end. An error cuts the connection.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  // The body: these bytes, or when stream is set the bytes it yields. With
  // stream_length >= 0 it is sent with that Content-Length (and cut short if
  // the source ends early); otherwise chunked.
  std::string body;
  std::unique_ptr<BodySource> stream;
  int64_t stream_length = -1;

  Response() = default;
  Response(int status_code) : status(status_code) {}
};

using Handler = std::function<Response(Request&)>;

// Looks at a request whose header has arrived and whose body has not been
// read yet; an answer refuses the request before its body is read (the
// connection closes after it), nullopt lets it go on. Runs where handlers run.
using HeaderCheck = std::function<std::optional<Response>(Request&)>;

// The standard reason phrase ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace zelvora::http
