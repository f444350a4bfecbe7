// Serving an open file as a static resource, with the conditional and range
// rules of HTTP semantics (RFC 9110): Last-Modified, Accept-Ranges, 304 when
// the client's copy is current, 412 when a precondition fails, 206 for byte
// ranges (several as multipart/byteranges), 416 for ranges that miss the file.
// The body is streamed from the file while the answer is sent; the file stays
// open until then.
//
// Stateless; may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "http/types.h"
#include "platform/file.h"

namespace zelvora::http {

// Answers r with the file's content in w. Header fields already in w are
// kept, and two of them are read:
//   - "Content-Type": when absent it is taken from name's extension
//     (TypeByExtension) or else from the first 512 bytes (DetectContentType);
//   - "ETag": the only entity tag the preconditions compare with (none when
//     absent; If-Match then fails for any tag but "*").
// modtime (Unix seconds) gives "Last-Modified" and the date preconditions;
// without it neither applies. Ranges are served for GET and HEAD; an
// "If-Range" that does not match turns a range request into a whole one.
// 304 answers drop "Content-Type"; 412 and 416 answers carry a short text body
// in place of the file's type and "Content-Disposition".
//
// A file that is not a regular file, or the error of reading its size or its
// first bytes, is returned as an error with w
// untouched, so the caller can answer it in its own way.
Error ServeContent(Response& w, const Request& r, std::string_view name, std::optional<int64_t> modtime,
                   std::shared_ptr<const platform::File> file);

}  // namespace zelvora::http
