// The API server turns the catalog, the scanner and (when they exist) the
// media manager, the tunnel agent and the updater into one HTTP handler for
// the JSON API under "/api/v1/". Every request, to any URL, must carry a valid
// signature made with the shared API secret; the chain is recovery, then the
// signature check, then the router, the route's method check and the handler.
//
// A Server is built by New and only read afterwards, so its handler may run
// on any number of threads at once; the components it holds guard their own
// state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/json.h"
#include "api/router.h"
#include "base/error.h"
#include "base/logger.h"
#include "http/types.h"
#include "index/db.h"

namespace zelvora::index {
class Scanner;
}
namespace zelvora::media {
class Manager;
}
namespace zelvora::tunnel {
class Agent;
}
namespace zelvora::selfupdate {
class Updater;
}

namespace zelvora::api {

// The most body bytes the signature check reads; a longer body is refused.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
// How far a request's timestamp may be from the server's clock.
inline constexpr std::chrono::seconds kSignatureWindow{300};

using NowFn = std::function<std::chrono::system_clock::time_point()>;

// The signature of a request: HMAC-SHA256 keyed with the secret over
// method "\n" target "\n" timestamp "\n" hex(SHA-256(body)), as 64 lower-case
// hexadecimal characters. Clients compute the same value.
std::string Signature(std::string_view secret, std::string_view method, std::string_view target, int64_t timestamp,
                      std::string_view body);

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

// Outcome of the signature check; reason is empty when accepted.
struct Verdict {
  std::string reason;
  bool accepted = false;
};

// What the request's header gives the signature check once its header steps
// have passed.
struct SignedHeader {
  using Mac = std::array<unsigned char, 32>;
  int64_t timestamp = 0;
  Mac given{};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use New.
  Server(std::shared_ptr<index::DB> db, std::shared_ptr<index::Scanner> scanner,
         std::shared_ptr<media::Manager> media, std::vector<index::Root> roots, std::string secret,
         std::string version, Logger log, std::shared_ptr<tunnel::Agent> tunnel,
         std::shared_ptr<selfupdate::Updater> update, NowFn now_fn);

  // The finished handler, for the local listener and the tunnel. It keeps the
  // server alive.
  http::Handler Handler() const;
  // The signature check's steps that need no body (the two headers and the
  // time window), for the HTTP server to run before it reads a body: a
  // refusal is logged and answered exactly as the whole check would, so a
  // client cannot make the server hold a body it will refuse anyway. It
  // keeps the server alive.
  http::HeaderCheck HeaderCheck() const;

  // The steps of the chain, for tests and for the handlers.
  Verdict verify(const http::Request& r) const;
  // verify's steps up to the body, in its order: the refusal, or what the
  // header gives the rest of the check.
  std::variant<SignedHeader, Verdict> verifyHeader(const http::Request& r) const;
  std::string clientIP(const http::Request& r) const { return r.remote_addr; }
  std::chrono::system_clock::time_point now() const;
  // Logs the failure and answers 500 "Arşiv indeksine erişilemedi.".
  void fail(http::Response& w, const http::Request& r, const Error& err) const;

  // The catalog endpoints.
  http::Response handleHealth(http::Request& r) const;
  http::Response handleFolders(http::Request& r) const;
  http::Response handleFiles(http::Request& r) const;
  http::Response handleFile(http::Request& r) const;

  // Helpers shared by the endpoints: each gives its value, or writes the
  // refusal into w and gives nothing.
  std::optional<index::Root> resolveRoot(http::Response& w, const http::Request& r) const;
  std::optional<int64_t> fileIDParam(http::Response& w, const http::Request& r) const;
  std::optional<index::File> lookupFile(http::Response& w, const http::Request& r, int64_t id) const;

 private:
  friend std::shared_ptr<Server> New(std::shared_ptr<index::DB>, std::shared_ptr<index::Scanner>,
                                     std::shared_ptr<media::Manager>, std::vector<index::Root>, std::string,
                                     std::string, std::optional<Logger>, std::shared_ptr<tunnel::Agent>,
                                     std::shared_ptr<selfupdate::Updater>, NowFn);
  http::Response recovery(http::Request& r) const;
  http::Response authenticate(http::Request& r) const;
  // Logs the refusal ("yetkisiz istek") and answers 401.
  http::Response unauthorized(const http::Request& r, const Verdict& v) const;

  std::shared_ptr<index::DB> db_;
  std::shared_ptr<index::Scanner> scanner_;
  std::shared_ptr<media::Manager> media_;
  std::vector<index::Root> roots_;
  std::unordered_map<std::string, index::Root> rootByID_;
  std::shared_ptr<tunnel::Agent> tunnel_;
  std::shared_ptr<selfupdate::Updater> update_;
  std::string secret_;
  std::string version_;
  Logger log_;
  NowFn nowFn_;
  std::chrono::system_clock::time_point started_;
  std::unique_ptr<Router> router_;
};

// Builds the server; it cannot fail. Absent components are nullptr; an absent
// logger means the process default logger, an absent clock the system clock.
std::shared_ptr<Server> New(std::shared_ptr<index::DB> db, std::shared_ptr<index::Scanner> scanner,
                            std::shared_ptr<media::Manager> media, std::vector<index::Root> roots,
                            std::string secret, std::string version, std::optional<Logger> log,
                            std::shared_ptr<tunnel::Agent> tunnel, std::shared_ptr<selfupdate::Updater> update,
                            NowFn now);

}  // namespace zelvora::api
