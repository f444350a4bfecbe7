/*
 * Builds the server in two stages, then answers requests through it. The constructor only takes
 * over the components; New sets the start time and fills the route table, so a Server made without
 * New has no router to serve from. Handler and HeaderCheck hand out closures over the same object,
 * and both send refusals through unauthorized, so they share one log limit and one 401 answer.
 */
#include "api/server.h"

namespace zelvora::api {

Server::Server(Components c)
    : db_(std::move(c.DB)),
      scanner_(std::move(c.Scanner)),
      media_(std::move(c.Media)),
      roots_(std::move(c.Roots)),
      tunnel_(std::move(c.Tunnel)),
      update_(std::move(c.Update)),
      secret_(std::move(c.Secret)),
      version_(std::move(c.Version)),
      log_(c.Log ? std::move(*c.Log) : DefaultLogger()),
      nowFn_(std::move(c.Now)) {}

std::shared_ptr<Server> New(Components c) {
  auto s = std::make_shared<Server>(std::move(c));
  // Read through the server's own clock, so it has to follow the construction that moves c.Now
  // into nowFn_.
  s->started_ = s->now();

  // "/" catches every path no route names.
  s->router_ = std::make_unique<Router>([](http::Request&) {
    http::Response w;
    writeError(w, 404, "not_found", "Böyle bir uç yok.");
    return w;
  });
  // The routes hold the raw pointer: the router lives inside the server.
  const Server* self = s.get();
  // Each stored callback copies self and fn; the reference capture of s is used only while New
  // runs.
  auto route = [&](std::string_view pattern, std::string method, http::Response (Server::*fn)(http::Request&) const) {
    s->router_->Add(pattern, std::move(method), [self, fn](http::Request& r) { return (self->*fn)(r); });
  };
  route("/api/v1/health", "GET", &Server::handleHealth);
  route("/api/v1/folders", "GET", &Server::handleFolders);
  route("/api/v1/files", "GET", &Server::handleFiles);
  route("/api/v1/files/{id}", "GET", &Server::handleFile);
  route("/api/v1/thumb/{id}", "GET", &Server::handleThumb);
  route("/api/v1/download/{id}", "GET", &Server::handleDownload);
  route("/api/v1/transcode/{id}", "POST", &Server::handleTranscode);
  route("/api/v1/jobs/{id}", "GET", &Server::handleJob);
  return s;
}

std::chrono::system_clock::time_point Server::now() const { return ReadClock(nowFn_); }

http::Handler Server::Handler() const {
  // shared_from_this needs an owning shared_ptr, which New's make_shared provides.
  return [self = shared_from_this()](http::Request& r) { return self->recovery(r); };
}

http::Response Server::recovery(http::Request& r) const {
  return recoverFrom(log_, r, [this](http::Request& req) { return authenticate(req); });
}

http::HeaderCheck Server::HeaderCheck() const {
  return [self = shared_from_this()](http::Request& r) -> std::optional<http::Response> {
    auto head = self->verifyHeader(r);
    // A Verdict here is a refusal. A SignedHeader gives nullopt, which lets the request go on;
    // authenticate still runs the whole verify on it later.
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
  // The limit affects logging only: a refusal that is not written still gets its 401. If 30
  // records were held back, the next one written is preceded by a summary carrying 30.
  if (auto pass = unauthorizedLog_.Take(now()); pass.write) {
    if (pass.held_back > 0) {
      log_.Warn("tekrarlanan kayıtlar yazılmadı", {{"mesaj", "yetkisiz istek"}, {"sayı", pass.held_back}});
    }
    log_.Warn("yetkisiz istek", {{"sebep", v.reason},
                                 {"metot", LogField(r.method)},
                                 {"yol", LogField(r.url.path)},
                                 {"uzak_adres", clientIP(r)}});
  }
  http::Response w;
  writeError(w, 401, "unauthorized", "Yetkisiz istek.");
  // A client without the secret gets nothing more from this connection: it
  // holds no place among the server's connections after its answer.
  w.headers.Set("Connection", "close");
  return w;
}

void Server::fail(http::Response& w, const http::Request& r, const Error& err) const {
  // The error's detail goes to the log alone; the client gets a fixed text.
  log_.Error("istek başarısız", {{"yol", LogField(r.url.path)}, {"hata", err}});
  writeError(w, 500, "internal", "Arşiv indeksine erişilemedi.");
}

}  // namespace zelvora::api
