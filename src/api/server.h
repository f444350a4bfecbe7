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

#include "api/auth.h"
#include "api/respond.h"
#include "api/router.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log_limit.h"
#include "base/logger.h"
#include "http/types.h"
#include "index/db.h"
#include "index/roots.h"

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
namespace zelvora::platform {
class File;
}

namespace zelvora::api {

// The components and values the server answers from (each member has an
// initializer, so designated lists may leave any out). Absent components are
// nullptr (the media manager, the tunnel agent and the updater are absent in
// a build or run without them); an absent logger means the process default
// logger, an empty clock the system clock.
struct Components {
  std::shared_ptr<index::DB> DB{};
  std::shared_ptr<index::Scanner> Scanner{};
  std::shared_ptr<media::Manager> Media{};
  std::vector<index::Root> Roots{};  // in configuration order
  std::string Secret{};              // the API secret requests are signed with
  std::string Version{};
  std::optional<Logger> Log{};
  std::shared_ptr<tunnel::Agent> Tunnel{};
  std::shared_ptr<selfupdate::Updater> Update{};
  NowFunc Now{};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use New.
  explicit Server(Components c);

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

  // The media endpoints (media.cpp).
  http::Response handleThumb(http::Request& r) const;
  http::Response handleDownload(http::Request& r) const;
  http::Response handleTranscode(http::Request& r) const;
  http::Response handleJob(http::Request& r) const;
  // True when there is a media manager; otherwise answers 503 and gives false.
  bool mediaReady(http::Response& w) const;
  // Answers a failure of the media manager's Enqueue.
  void enqueueError(http::Response& w, const http::Request& r, const Error& err) const;
  // The web-variant branch of a download.
  void serveWebVariant(http::Response& w, const http::Request& r, const index::File& file) const;
  // Sends an open file as a download named name: "nosniff", the
  // "Content-Disposition", and the HTTP rules for conditional and range
  // requests with modtime (Unix seconds) as its modification time.
  void serveFile(http::Response& w, const http::Request& r, std::shared_ptr<const platform::File> file,
                 int64_t modtime, std::string_view name) const;

 private:
  friend std::shared_ptr<Server> New(Components c);
  http::Response recovery(http::Request& r) const;
  http::Response authenticate(http::Request& r) const;
  // serveFile without the download headers; a failure to read the file goes
  // to fail.
  void serveContent(http::Response& w, const http::Request& r, std::shared_ptr<const platform::File> file,
                    int64_t modtime, std::string_view name) const;
  // A preview output that can be served (it opens and is not empty) and its
  // modification time.
  std::optional<std::pair<std::shared_ptr<const platform::File>, int64_t>> openOutput(
      const std::optional<std::string>& rel) const;
  // Logs the refusal ("yetkisiz istek", a few per interval) and answers 401;
  // the connection closes after the answer.
  http::Response unauthorized(const http::Request& r, const Verdict& v) const;

  std::shared_ptr<index::DB> db_;
  std::shared_ptr<index::Scanner> scanner_;
  std::shared_ptr<media::Manager> media_;
  index::RootSet roots_;
  std::shared_ptr<tunnel::Agent> tunnel_;
  std::shared_ptr<selfupdate::Updater> update_;
  std::string secret_;
  std::string version_;
  Logger log_;
  NowFunc nowFn_;
  // At most this many "yetkisiz istek" records per interval; the rest are
  // counted in one summary record.
  mutable LogLimit unauthorizedLog_{20, std::chrono::seconds(10)};
  std::chrono::system_clock::time_point started_;
  std::unique_ptr<Router> router_;
};

// Builds the server and its routes; it cannot fail.
std::shared_ptr<Server> New(Components c);

}  // namespace zelvora::api
