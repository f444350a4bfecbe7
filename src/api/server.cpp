#include "api/server.h"

#include <exception>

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

Server::Server(std::shared_ptr<index::DB> db, std::shared_ptr<index::Scanner> scanner,
               std::shared_ptr<media::Manager> media, std::vector<index::Root> roots, std::string secret,
               std::string version, Logger log, std::shared_ptr<tunnel::Agent> tunnel,
               std::shared_ptr<selfupdate::Updater> update, NowFn now_fn)
    : db_(std::move(db)),
      scanner_(std::move(scanner)),
      media_(std::move(media)),
      roots_(std::move(roots)),
      tunnel_(std::move(tunnel)),
      update_(std::move(update)),
      secret_(std::move(secret)),
      version_(std::move(version)),
      log_(std::move(log)),
      nowFn_(std::move(now_fn)) {}

std::shared_ptr<Server> New(std::shared_ptr<index::DB> db, std::shared_ptr<index::Scanner> scanner,
                            std::shared_ptr<media::Manager> media, std::vector<index::Root> roots,
                            std::string secret, std::string version, std::optional<Logger> log,
                            std::shared_ptr<tunnel::Agent> tunnel, std::shared_ptr<selfupdate::Updater> update,
                            NowFn now) {
  auto s = std::make_shared<Server>(std::move(db), std::move(scanner), std::move(media), std::move(roots),
                                    std::move(secret), std::move(version), log ? *log : DefaultLogger(),
                                    std::move(tunnel), std::move(update), std::move(now));
  s->started_ = s->now();
  for (const auto& root : s->roots_) s->rootByID_.insert_or_assign(root.ID, root);

  // "/" catches every path no route names.
  s->router_ = std::make_unique<Router>([](http::Request&) {
    http::Response w;
    writeError(w, 404, "not_found", "Böyle bir uç yok.");
    return w;
  });
  // The routes hold the raw pointer: the router lives inside the server.
  const Server* self = s.get();
  auto route = [&](std::string_view pattern, std::string method, http::Response (Server::*fn)(http::Request&) const) {
    s->router_->Add(pattern, std::move(method), [self, fn](http::Request& r) { return (self->*fn)(r); });
  };
  route("/api/v1/health", "GET", &Server::handleHealth);
  route("/api/v1/folders", "GET", &Server::handleFolders);
  route("/api/v1/files", "GET", &Server::handleFiles);
  route("/api/v1/files/{id}", "GET", &Server::handleFile);
  return s;
}

std::chrono::system_clock::time_point Server::now() const {
  return nowFn_ ? nowFn_() : std::chrono::system_clock::now();
}

http::Handler Server::Handler() const {
  return [self = shared_from_this()](http::Request& r) { return self->recovery(r); };
}

http::Response recoverFrom(const Logger& log, http::Request& r, const http::Handler& next) {
  std::string fault;
  try {
    return next(r);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "bilinmeyen hata";
  }
  log.Error("istek işlenirken panik", {{"yol", r.url.path}, {"panik", fault}});
  http::Response w;
  writeError(w, 500, "internal", "Sunucu hatası.");
  return w;
}

http::Response Server::recovery(http::Request& r) const {
  return recoverFrom(log_, r, [this](http::Request& req) { return authenticate(req); });
}

http::HeaderCheck Server::HeaderCheck() const {
  return [self = shared_from_this()](http::Request& r) -> std::optional<http::Response> {
    auto head = self->verifyHeader(r);
    if (const auto* refused = std::get_if<Verdict>(&head)) return self->unauthorized(r, *refused);
    return std::nullopt;
  };
}

http::Response Server::authenticate(http::Request& r) const {
  Verdict v = verify(r);
  if (!v.accepted) return unauthorized(r, v);
  return router_->Serve(r);
}

http::Response Server::unauthorized(const http::Request& r, const Verdict& v) const {
  log_.Warn("yetkisiz istek",
            {{"sebep", v.reason}, {"metot", r.method}, {"yol", r.url.path}, {"uzak_adres", clientIP(r)}});
  http::Response w;
  writeError(w, 401, "unauthorized", "Yetkisiz istek.");
  return w;
}

void Server::fail(http::Response& w, const http::Request& r, const Error& err) const {
  log_.Error("istek başarısız", {{"yol", r.url.path}, {"hata", err}});
  writeError(w, 500, "internal", "Arşiv indeksine erişilemedi.");
}

}  // namespace zelvora::api
