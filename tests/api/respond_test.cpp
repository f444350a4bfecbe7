/*
 * Checks the exact status, headers and bytes that writeError, writeJSON and writeJSONWith leave in
 * a response, and the fixed reply that replaces a body the encoder could not finish.
 */
#include "api/respond.h"

#include <gtest/gtest.h>

namespace zelvora::api {
namespace {

TEST(WriteJSON, HeadersAndExactBytes) {
  http::Response w;
  writeError(w, 404, "not_found", "Böyle bir uç yok.");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "{\"error\":\"not_found\",\"message\":\"Böyle bir uç yok.\"}");  // no line feed after

  http::Response q;
  // A job_id of 0 and an empty state are left out of the body.
  writeJSON(q, 404, queuedBody{"not_found", "kuyrukta", 0, ""});
  EXPECT_EQ(q.body, R"({"error":"not_found","message":"kuyrukta"})");
  writeJSON(q, 409, queuedBody{"busy", "kuyrukta", 12, "pending"});
  EXPECT_EQ(q.body, R"({"error":"busy","message":"kuyrukta","job_id":12,"state":"pending"})");
}

TEST(WriteJSON, EncodingFailureGivesTheFixedBody) {
  http::Response w;
  // A key without a value in an unclosed object makes the encoding fail, and the 200 is replaced
  // along with the body.
  writeJSONWith(w, 200, [](JSONWriter& jw) { jw.BeginObject().Key("a"); });
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(w.headers.Has("X-Content-Type-Options"));
  EXPECT_EQ(w.body, "{\"error\":\"internal\",\"message\":\"Yanıt üretilemedi.\"}");
  // 51 characters, but ı and ü take two bytes each.
  EXPECT_EQ(w.body.size(), 53u);
}

}  // namespace
}  // namespace zelvora::api
