// Byte ranges, HTTP dates and the conditional answers of a served file.
//  - Ranges never pass the representation's end, never overlap or touch, are
//    at most kMaxRanges, and together are never more than the representation.
//  - A date written for any time is an IMF-fixdate that reads back; for the
//    years 0 to 9999 it reads back to the same second.
//  - Serving a file under any request header: the status is one the rules
//    allow for the headers present; the body sent is exactly as long as
//    announced; a single range's body is those bytes of the file.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "fuzz.h"
#include "http/byte_range.h"
#include "http/date.h"
#include "http/serve_content.h"
#include "platform/file.h"

namespace {

using zelvora::fuzz::Show;

// The fixed range values below lean on this size: "bytes=2990-" asks for the last ten bytes, and
// "bytes=3000-" starts just past the end.
constexpr int64_t kFileSize = 3000;
// The same second as "Tue, 14 Nov 2023 22:13:20 GMT" in kValues, so date conditions also meet an
// exact match.
constexpr int64_t kModTime = 1700000000;

const std::string& FileBytes() {
  static const std::string bytes = [] {
    std::string b;
    // Neighbouring bytes always differ, so even a one-byte range that is off by one shows. The
    // pattern repeats only after 26 * 3 = 78 bytes.
    for (int64_t i = 0; i < kFileSize; ++i) b += static_cast<char>('a' + i % 26 + (i / 26) % 3);
    return b;
  }();
  return bytes;
}

// The file is written once per process, on the first call; each call then opens it anew, so no run
// inherits another's handle.
std::shared_ptr<const zelvora::platform::File> OpenFile() {
  static const std::string path = [] {
    char name[] = "/tmp/zv-range-fuzz-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, FileBytes().data(), FileBytes().size()) != kFileSize) std::abort();
    close(fd);
    return std::string(name);
  }();
  auto f = zelvora::platform::OpenRead(path);
  if (!f) std::abort();
  return std::make_shared<const zelvora::platform::File>(std::move(*f));
}

// Expects size >= 0, which the caller ensures. For size 0 a partial answer cannot pass, since its
// lengths are positive and their sum may not exceed size.
void CheckRanges(std::string_view header, int64_t size) {
  using namespace zelvora::http;
  const RangeRequest r = ParseRange(header, size);
  if (r.outcome != RangeRequest::kPartial) {
    FUZZ_RULE(r.ranges.empty(), Show(header) + " has ranges without a partial answer");
    return;
  }
  FUZZ_RULE(!r.ranges.empty() && r.ranges.size() <= kMaxRanges, Show(header) + ": " + std::to_string(r.ranges.size()));
  int64_t total = 0;
  for (size_t i = 0; i < r.ranges.size(); ++i) {
    const ByteRange& a = r.ranges[i];
    FUZZ_RULE(a.start >= 0 && a.length > 0 && a.last() < size,
              Show(header) + " of " + std::to_string(size) + " gave " + std::to_string(a.start) + "+" +
                  std::to_string(a.length));
    for (size_t j = 0; j < i; ++j) {
      const ByteRange& b = r.ranges[j];
      // Holds in either order, as ranges need not be sorted. 0-1 and 3-4 pass because 2 < 3; 0-0
      // and 1-1 touch and fail because 1 < 1 is false.
      FUZZ_RULE(a.last() + 1 < b.start || b.last() + 1 < a.start,
                Show(header) + " gave overlapping or touching ranges");
    }
    // Cannot overflow: the checks above have already shown the ranges to be disjoint and inside
    // the representation.
    total += a.length;
  }
  FUZZ_RULE(total <= size, Show(header) + " asks for more than the representation");
}

void CheckDate(int64_t t) {
  using namespace zelvora::http;
  // Years 1 to 9999 are written and read back exactly; nothing else is written.
  const bool showable = t >= -62135596800 && t <= 253402300799;
  // The bounds are the first second of year 1 and the last of year 9999. One second beyond either
  // must give no text.
  const std::optional<std::string> text = FormatHTTPDate(t);
  FUZZ_RULE(text.has_value() == showable, std::to_string(t) + (showable ? " is not written" : " is written"));
  if (!text) return;
  auto back = ParseHTTPDate(*text);
  // An IMF-fixdate has a fixed width, 29 characters as in "Sun, 06 Nov 1994 08:49:37 GMT". This
  // check also has to come before *back is read.
  FUZZ_RULE(text->size() == 29 && back.has_value(), std::to_string(t) + " is written " + Show(*text));
  FUZZ_RULE(*back == t, std::to_string(t) + " is written " + Show(*text) + ", read back as " + std::to_string(*back));
}

// Builds a request from the input, serves the file to it, then judges the status by the fields
// present and the body by what the answer announces.
void CheckServe(FuzzedDataProvider& in) {
  using namespace zelvora::http;
  static const char* kFields[] = {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                                  "If-Unmodified-Since"};
  // Values that random bytes would hardly hit: the ETag set below in strong and weak form, the
  // file's own date and an older one, and a range list whose parts touch.
  static const char* kValues[] = {"bytes=0-99",  "bytes=-5",      "bytes=2990-", "\"v1\"", "W/\"v1\"", "*",
                                  "Tue, 14 Nov 2023 22:13:20 GMT", "Sun, 06 Nov 1994 08:49:37 GMT",
                                  "bytes=0-0,2-3,1-1", "bytes=3000-"};
  Request req;
  req.method = in.ConsumeBool() ? "GET" : (in.ConsumeBool() ? "HEAD" : "POST");
  // The same name may be drawn twice, so repeated fields are tried too. The loop also stops when
  // the input runs out, so no run is padded with empty fields.
  while (in.remaining_bytes() > 0 && req.headers.fields().size() < 8) {
    const char* name = kFields[in.ConsumeIntegralInRange<size_t>(0, std::size(kFields) - 1)];
    std::string value = in.ConsumeBool() ? kValues[in.ConsumeIntegralInRange<size_t>(0, std::size(kValues) - 1)]
                                         : in.ConsumeRandomLengthString(40);
    req.headers.Add(name, value);
  }
  Response w;
  // Entity tag conditions are tried both with a tag to compare against and without one.
  if (in.ConsumeBool()) w.headers.Set("ETag", "\"v1\"");
  zelvora::Error err = ServeContent(w, req, "f.txt", kModTime, OpenFile());
  FUZZ_RULE(!err, "serving failed: " + err.text());
  const auto has = [&](const char* n) { return req.headers.Has(n); };
  const bool get = req.method == "GET" || req.method == "HEAD";
  std::string asked = req.method;
  for (const auto& [k, v] : req.headers.fields()) asked += "\n  " + k + ": " + Show(v);
  // Only the presence of a field is looked at, not its value, so these rules are necessary
  // conditions: a 200 is accepted for any request, and a 206 or 416 to POST never is.
  switch (w.status) {
    case 200: break;
    case 206: FUZZ_RULE(get && has("Range"), "206 without a range: " + asked); break;
    case 416: FUZZ_RULE(get && has("Range"), "416 without a range: " + asked); break;
    case 304:
      FUZZ_RULE(get && (has("If-None-Match") || has("If-Modified-Since")), "304 without its precondition: " + asked);
      break;
    case 412:
      // A matching If-None-Match fails the request for other methods.
      FUZZ_RULE(has("If-Match") || has("If-Unmodified-Since") || (!get && has("If-None-Match")),
                "412 without its precondition: " + asked);
      break;
    default: FUZZ_RULE(false, "status " + std::to_string(w.status) + ": " + asked);
  }
  std::string body = w.body;
  if (w.stream) {
    char buf[4096];
    for (;;) {
      auto n = w.stream->Read(std::span<char>(buf, sizeof buf));
      FUZZ_RULE(n.has_value(), "reading the body failed: " + n.error().text());
      if (*n == 0) break;
      body.append(buf, *n);
      // Far more than a 3000-byte file needs; it ends the loop for a stream that never reports its
      // end with a read of 0.
      FUZZ_RULE(body.size() <= 1 << 20, "endless body");
    }
    // A negative stream_length announces nothing, so there is no length to compare.
    if (w.stream_length >= 0) {
      FUZZ_RULE(static_cast<int64_t>(body.size()) == w.stream_length,
                "announced " + std::to_string(w.stream_length) + " bytes, sent " + std::to_string(body.size()));
    }
  }
  if (w.status == 200 && w.stream) FUZZ_RULE(body == FileBytes(), "the whole file was not sent");
  // An answer with several ranges names them inside its multipart body and not in this header, so
  // only a single range is compared with the file.
  const std::string_view cr = w.headers.Get("Content-Range");
  if (w.status == 206 && !cr.empty()) {
    long long a = -1, b = -1, n = -1;
    // The bounds are proved before substr uses them, which would throw for a start past the end. b
    // is inclusive: "bytes 0-99/3000" stands for 99 - 0 + 1 = 100 bytes.
    FUZZ_RULE(std::sscanf(std::string(cr).c_str(), "bytes %lld-%lld/%lld", &a, &b, &n) == 3 && n == kFileSize &&
                  a >= 0 && a <= b && b < kFileSize,
              "Content-Range " + Show(cr));
    FUZZ_RULE(body == FileBytes().substr(a, b - a + 1), "the body is not the range " + Show(cr));
  }
}

}  // namespace

// One input drives one of three checks. The provider takes integers from the end of the data, so
// the last byte modulo 3 chooses: 4 gives 1, the dates.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      // Small sizes let the ranges in the text fall around the end of the representation; the full
      // 64-bit span reaches sizes where adding to an offset could overflow.
      const int64_t rep = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 10000)
                                           : in.ConsumeIntegral<int64_t>();
      if (rep < 0) break;
      CheckRanges(in.ConsumeRemainingBytesAsString(), rep);
      break;
    }
    case 1: {
      // Dates are tried both ways: a number that is written and read, then free text that is read
      // and written.
      CheckDate(in.ConsumeIntegral<int64_t>());
      const std::string text = in.ConsumeRemainingBytesAsString();
      if (auto t = zelvora::http::ParseHTTPDate(text)) {
        auto written = zelvora::http::FormatHTTPDate(*t);
        // Whatever the reader accepts must lie in the years the writer covers.
        FUZZ_RULE(written.has_value(), Show(text) + " reads as " + std::to_string(*t) + ", which cannot be written");
        auto back = zelvora::http::ParseHTTPDate(*written);
        // Compares the two results whole, so a second read that fails breaks the rule as well.
        FUZZ_RULE(back == t, Show(text) + " reads as " + std::to_string(*t) + ", which does not round-trip");
      }
      break;
    }
    default:
      CheckServe(in);
  }
  return 0;
}
