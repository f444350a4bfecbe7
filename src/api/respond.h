// How every API answer is written: the JSON body with its content headers,
// the error envelope every refusal uses, the fixed answer when encoding fails,
// and the recovery link that turns a handler's fault into a 500. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/logger.h"
#include "http/types.h"

namespace zelvora::api {

// The body of every error answer.
struct errorBody {
  std::string Error;    // "error": bad_request, unauthorized, not_found, busy, internal
  std::string Message;  // "message": a sentence for people
};
// An error answer that says work was queued.
struct queuedBody {
  std::string Error;
  std::string Message;
  int64_t JobID = 0;  // "job_id", left out when 0
  std::string State;  // "state", left out when empty
};
void EncodeJSON(JSONWriter& w, const errorBody& v);
void EncodeJSON(JSONWriter& w, const queuedBody& v);

// The answer to a failed encoding: 500 with this fixed body.
inline constexpr std::string_view kEncodeFailureBody =
    "{\"error\":\"internal\",\"message\":\"Yan\xc4\xb1t \xc3\xbcretilemedi.\"}";

// Sets the JSON content headers, the status and the encoded value; when the
// value cannot be encoded, 500 and kEncodeFailureBody instead.
void writeJSONWith(http::Response& w, int status, const std::function<void(JSONWriter&)>& encode);
template <typename T>
void writeJSON(http::Response& w, int status, const T& value) {
  writeJSONWith(w, status, [&](JSONWriter& jw) { EncodeJSON(jw, value); });
}
void writeError(http::Response& w, int status, std::string_view code, std::string_view message);

// The recovery link: next's answer; when next throws, the fault is logged
// ("istek işlenirken panik") and the answer is 500 "Sunucu hatası.".
http::Response recoverFrom(const Logger& log, http::Request& r, const http::Handler& next);

}  // namespace zelvora::api
