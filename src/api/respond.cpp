/*
 * Turns values into JSON responses. writeError wraps its code and message in an errorBody and
 * sends it through writeJSON to writeJSONWith, which encodes into its own writer before it fills
 * the response. recoverFrom answers a throwing handler over the same path.
 */
#include "api/respond.h"

#include <exception>

#include "base/log_limit.h"

namespace zelvora::api {

void EncodeJSON(JSONWriter& w, const errorBody& v) {
  w.BeginObject();
  w.Key("error").String(v.Error);
  w.Key("message").String(v.Message);
  w.EndObject();
}

void EncodeJSON(JSONWriter& w, const queuedBody& v) {
  w.BeginObject();
  w.Key("error").String(v.Error);
  w.Key("message").String(v.Message);
  if (v.JobID != 0) w.Key("job_id").Int(v.JobID);
  if (!v.State.empty()) w.Key("state").String(v.State);
  w.EndObject();
}

void writeJSONWith(http::Response& w, int status, const std::function<void(JSONWriter&)>& encode) {
  JSONWriter jw;
  encode(jw);
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  // Checked before the body is taken, so a partly encoded value is not sent.
  if (jw.err()) {
    w.status = 500;
    w.body = std::string(kEncodeFailureBody);
    return;
  }
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = jw.Take();
}

void writeError(http::Response& w, int status, std::string_view code, std::string_view message) {
  writeJSON(w, status, errorBody{std::string(code), std::string(message)});
}

http::Response recoverFrom(const Logger& log, http::Request& r, const http::Handler& next) {
  std::string fault;
  try {
    // A response the handler had begun is lost when it throws; the 500 below starts from a new
    // one.
    return next(r);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "bilinmeyen hata";
  }
  log.Error("istek işlenirken panik", {{"yol", LogField(r.url.path)}, {"panik", fault}});
  http::Response w;
  writeError(w, 500, "internal", "Sunucu hatası.");
  return w;
}

}  // namespace zelvora::api
