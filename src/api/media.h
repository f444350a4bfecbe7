// The media endpoints' records and text helpers: the JSON form of a media
// job, the client text of a media error, and the names and header values of
// downloads. The handlers themselves are members of Server (server.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zelvora::index {
struct Job;
}

namespace zelvora::api {

// The JSON form of a media job.
struct jobResponse {
  int64_t JobID = 0;     // "job_id"
  std::string State;     // "state"
  std::string Kind;      // "kind"
  int64_t FileID = 0;    // "file_id"
  std::string Error;     // "error", left out when empty
  int64_t CreatedAt = 0; // "created_at"
  int64_t UpdatedAt = 0; // "updated_at"
};
jobResponse toJobResponse(const index::Job& job);
void EncodeJSON(JSONWriter& w, const jobResponse& v);

// The client text of a media error: the detail after the first ": " when the
// text has one past its first byte and the detail is longer than 10 bytes,
// else the whole text; its first letter upper-cased when it is a to z.
std::string firstSentence(const Error& err);

// The "Content-Disposition" of a download: inline, the name as printable
// ASCII (one "_" for every other character, a double quote or a backslash)
// and the name's UTF-8 bytes percent-encoded as filename*.
std::string contentDisposition(std::string_view name);

// The download name of a web variant: the name without its extension (from
// its last dot on) followed by ".web.mp4".
std::string webVariantName(std::string_view name);

}  // namespace zelvora::api
