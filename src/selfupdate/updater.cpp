/*
 * Finds a newer release, installs it beside and then over the running executable, and asks for the
 * restart. Run calls ApplyNow on a timer; ApplyNow calls Check, which fetches the manifest,
 * verifies it and compares versions, and hands an available release to apply. There the order
 * matters: lock, download, pending record, swap, restart. Outcomes pass through recordResult into
 * state_ under mu_ and then into the meta store, from which LoadState or ApplyStoredState brings
 * them back. The options and the key stay fixed after construction, so they are read without the
 * lock.
 */
#include "selfupdate/updater.h"
#include "selfupdate/updater_internal.h"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hostport.h"
#include "base/jitter.h"
#include "base/quote.h"
#include "base/strings.h"
#include "http/url.h"
#include "selfupdate/files.h"
#include "selfupdate/semver.h"

namespace zelvora::selfupdate {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultInterval = 6h;
constexpr Duration kDefaultInitialDelay = 2min;
constexpr int64_t kDefaultMaxDownload = 256 << 20;
constexpr Duration kManifestTimeout = 30s;
constexpr int64_t kMaxManifestBytes = 64 << 10;
// Bounds the whole download call in apply. A file of the full 256 MiB default needs about 149 kB
// per second on average to finish in these 1800 seconds.
constexpr Duration kDownloadTimeout = 30min;

// Context counts in Clock ticks; the cast drops any fraction of a tick.
Clock::duration steady(Duration d) { return std::chrono::duration_cast<Clock::duration>(d); }

constexpr int kMaxRedirects = 5;

}  // namespace

void followRedirects(http::ClientRequest& req) {
  req.max_redirects = kMaxRedirects;
  // The Error of CheckDownloadURL is passed on as it is, so a redirect target is judged by the
  // same function that disabledReason applies to the manifest address.
  req.check_redirect = [](std::string_view url) { return CheckDownloadURL(url); };
}

void EncodeJSON(JSONWriter& w, const State& s) {
  auto optional = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  w.Key("enabled").Bool(s.Enabled);
  optional("reason", s.Reason);
  w.Key("current_version").String(s.CurrentVersion);
  w.Key("channel").String(s.Channel);
  optional("manifest_url", s.ManifestURL);
  w.Key("last_check").IntOrNull(s.LastCheck);
  w.Key("last_result").String(s.LastResult);
  optional("last_error", s.LastError);
  optional("available_version", s.AvailableVersion);
  optional("applied_version", s.AppliedVersion);
  w.Key("pending_restart").Bool(s.PendingRestart);
  optional("rolled_back_from", s.RolledBackFrom);
  w.EndObject();
}

// Exceptions of the JSON library end here and become a failed Result. A wrong type in one field
// fails the whole record, while an absent or null field keeps its default:
// {"from":"1.0.0","to":null} gives from "1.0.0", to "" and at 0.
Result<pendingRecord> decodePending(std::string_view text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return Fail(Error::New(fmt::format("kayıt bir nesne değil ({})", doc.type_name())));
    pendingRecord r;
    for (auto [key, field] : {std::pair{"from", &r.from}, std::pair{"to", &r.to}}) {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(Error::New(fmt::format("\"{}\" alanı metin değil ({})", key, it->type_name())));
      *field = it->get<std::string>();
    }
    if (auto it = doc.find("at"); it != doc.end() && !it->is_null()) {
      // A number written with a fraction or an exponent, such as 1.7e9, is parsed as floating
      // point and is refused here.
      if (!it->is_number_integer()) return Fail(Error::New(fmt::format("\"at\" alanı tam sayı değil ({})", it->type_name())));
      r.at = it->get<int64_t>();
    }
    return r;
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

// Defaults come first, then the key, then the state, because disabledReason at the end reads both
// opts_ and pub_. state_ is written without mu_, as no other thread can have the object yet.
Updater::Updater(Options opts) : opts_(std::move(opts)) {
  if (opts_.Interval <= Duration::zero()) opts_.Interval = kDefaultInterval;
  if (opts_.InitialDelay <= Duration::zero()) opts_.InitialDelay = kDefaultInitialDelay;
  if (TrimSpace(opts_.Channel).empty()) opts_.Channel = "stable";
  if (opts_.MaxDownloadBytes <= 0) opts_.MaxDownloadBytes = kDefaultMaxDownload;
  client_ = opts_.Client ? *opts_.Client : http::Client();
  log_ = opts_.Logger ? *opts_.Logger : DefaultLogger();
  restart_ = opts_.Restart ? opts_.Restart : RestartFunc(Restart);
  paths_ = PathsFor(opts_.ExePath);
  if (!opts_.PublicKey.empty()) {
    // A built-in key that does not decode leaves pub_ empty; the length test in disabledReason
    // then turns the updater off instead of the constructor failing.
    pub_ = opts_.PublicKey;
  } else if (auto key = DecodePublicKey(EmbeddedPublicKey())) {
    pub_ = std::move(*key);
  }
  state_.Enabled = true;
  state_.LastResult = "never";
  state_.CurrentVersion = opts_.CurrentVersion;
  state_.Channel = opts_.Channel;
  // The state is shown (health answer, update command): no password in it.
  state_.ManifestURL = RedactURL(TrimSpace(opts_.ManifestURL));
  if (std::string reason = disabledReason(); !reason.empty()) {
    state_.Enabled = false;
    state_.Reason = std::move(reason);
    state_.LastResult = "disabled";
  }
}

// make_shared can only call a public constructor, so the one in the header has to stay public as
// long as this line does.
std::shared_ptr<Updater> Updater::New(Options opts) { return std::make_shared<Updater>(std::move(opts)); }

// The first failing condition gives the reason, and an empty string means enabled. It reads opts_
// and pub_ but not state_, so Check and Run can ask again without taking mu_.
std::string Updater::disabledReason() const {
  if (!opts_.Enabled) return "yapılandırmada kapalı (update.enabled: false)";
  if (TrimSpace(opts_.ManifestURL).empty()) return "update.manifest_url boş — sürüm bildirimi adresi tanımlı değil";
  if (Error err = CheckDownloadURL(opts_.ManifestURL)) return "update.manifest_url kullanılamıyor: " + err.text();
  // An Ed25519 public key is 32 bytes long; an empty pub_ fails here too.
  if (pub_.size() != 32) return "genel anahtar ikiliye gömülü değil — imzasız güncelleme yapılmaz";
  // Check orders the manifest's version against this one, so without a readable version it could
  // not tell an upgrade from a downgrade.
  if (!ParseVersion(opts_.CurrentVersion)) {
    return fmt::format("çalışan sürüm okunamıyor ({}) — sürümsüz ikili güncellenmez", Quote(opts_.CurrentVersion));
  }
  if (TrimSpace(opts_.ExePath).empty()) return "çalıştırılabilir dosyanın yolu belirlenemedi";
  return "";
}

WallTime Updater::now() const { return ReadClock(opts_.Now); }

State Updater::State() const {
  std::lock_guard lk(mu_);
  // The return value is built before lk is destroyed, so the copy is made under the lock.
  return state_;
}

namespace {
// The order is a contract: applyStoredLocked picks the values by index 0 to 4, and callers of
// ApplyStoredState pass them in this order. Add a new key at the end, together with its index
// there.
constexpr std::string_view kStateKeys[] = {"update_last_result", "update_last_error", "update_last_check",
                                           "update_applied_version", "update_rolled_back_from"};
}  // namespace

std::span<const std::string_view> Updater::StateKeys() { return kStateKeys; }

void Updater::LoadState(const Context& ctx) {
  if (!opts_.Meta) return;
  // The lock is held across the reads, so that no change this updater makes
  // in memory (a recorded outcome, a boot confirmation) falls between reading
  // the stored state and applying it. The store never calls back into here.
  std::lock_guard lk(mu_);
  // A key that cannot be read leaves its part of the state as it was.
  std::optional<std::string> values[std::size(kStateKeys)];
  for (size_t i = 0; i < std::size(kStateKeys); i++) {
    // A failed read and a missing key both leave the slot at nullopt, which applyStoredLocked
    // skips.
    if (auto v = opts_.Meta->Meta(ctx, kStateKeys[i])) values[i] = std::move(*v);
  }
  applyStoredLocked(values);
}

void Updater::ApplyStoredState(std::span<const std::optional<std::string>> values) {
  // The values carry no names, so a list of another length cannot be matched to the keys and is
  // ignored whole.
  if (!opts_.Meta || values.size() != std::size(kStateKeys)) return;
  std::lock_guard lk(mu_);
  applyStoredLocked(values);
}

void Updater::applyStoredLocked(std::span<const std::optional<std::string>> values) {
  const auto& result = values[0];
  const auto& error = values[1];
  const auto& check = values[2];
  const auto& applied = values[3];
  const auto& rolled_back = values[4];
  // A disabled updater keeps "disabled", even if an earlier run stored "updated".
  if (result && !result->empty() && state_.Enabled) state_.LastResult = *result;
  // Unlike the other fields, an empty value is applied here: it stands for an outcome without an
  // error.
  if (error) state_.LastError = *error;
  if (check && !check->empty()) {
    // Text that is not a number leaves LastCheck as it was.
    if (auto n = ParseInt64(*check)) state_.LastCheck = *n;
  }
  if (applied && !applied->empty()) state_.AppliedVersion = *applied;
  if (rolled_back && !rolled_back->empty()) state_.RolledBackFrom = *rolled_back;
}

// A failed write is logged and not returned, so the outcome in memory stands and the caller
// carries on. writePending, whose record must not get lost, writes for itself.
void Updater::setMeta(const Context& ctx, std::string_view key, std::string_view value) const {
  if (!opts_.Meta) return;
  if (Error err = opts_.Meta->SetMeta(ctx, key, value)) {
    log_.Error("güncelleme durumu yazılamadı", {{"anahtar", key}, {"hata", err}});
  }
}

// One clock reading serves both the memory and the store. The store is written after mu_ is
// released, so State() does not wait for these writes. A null err empties LastError and so removes
// the message of an earlier failure.
void Updater::recordResult(const Context& ctx, std::string_view result, const Error& err) {
  const int64_t t = UnixSeconds(now());
  {
    std::lock_guard lk(mu_);
    state_.LastResult = std::string(result);
    state_.LastCheck = t;
    state_.LastError = err ? err.text() : "";
  }
  setMeta(ctx, "update_last_result", result);
  setMeta(ctx, "update_last_check", std::to_string(t));
  setMeta(ctx, "update_last_error", err ? err.text() : "");
}

// Gives a manifest only when its signature verifies against pub_. Failures are returned, not
// recorded; Check does that.
Result<Manifest> Updater::fetchManifest(const Context& parent) const {
  auto [ctx, cancel] = Context::WithTimeout(parent, steady(kManifestTimeout));
  const std::string url(TrimSpace(opts_.ManifestURL));
  const std::string shown = RedactURL(url);
  // The endpoint is parsed here just for its error, so that a malformed address is reported as
  // such and not as an unreachable server.
  if (auto ep = http::ParseEndpoint(url); !ep) {
    cancel();
    return Fail(Error::WithCause("bildirim isteği kurulamadı: " + ep.error().text(), ep.error()));
  }
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("User-Agent", "zelvora/" + opts_.CurrentVersion);
  req.headers.Set("Accept", "application/json");
  // Anything past the limit is not read, so an oversized manifest fails to decode.
  req.max_body_bytes = kMaxManifestBytes;
  req.truncate_body = true;
  followRedirects(req);
  // Separates the two failures of Do below: still false means no response arrived, true means that
  // it broke off while the body was read.
  bool head_read = false;
  std::string body;
  req.sink = [&](const http::ClientResponse&) -> http::BodySink {
    head_read = true;
    // Both lambdas hold references to locals of this function, so the sink may not be used after
    // Do has returned.
    return [&](std::string_view piece) {
      body.append(piece);
      return Error();
    };
  };
  auto res = client_.Do(ctx, req);
  cancel();
  if (!res) {
    if (head_read) return Fail(Error::WithCause("sürüm bildirimi okunamadı: " + res.error().text(), res.error()));
    return Fail(Error::WithCause(fmt::format("sürüm bildirimine ulaşılamadı ({}): {}", shown, res.error().text()),
                                 res.error()));
  }
  // Any other status counts as a failure, including other successful ones such as 204.
  if (res->status != 200) {
    return Fail(Error::New(fmt::format("sürüm bildirimi alınamadı: sunucu {} döndü ({})", res->status, shown)));
  }
  // Verify works on the parsed manifest, so parsing comes first; a manifest that fails it is not
  // handed to the caller.
  auto m = ParseManifest(body);
  if (!m) return Fail(m.error());
  if (Error err = Verify(*m, pub_)) return Fail(err);
  return m;
}

CheckResult Updater::Check(const Context& ctx) {
  CheckResult out;
  if (std::string reason = disabledReason(); !reason.empty()) {
    // Returned without recordResult, so the state keeps "disabled" and its reason.
    out.Err = Error::New("güncelleme kapalı: " + reason);
    return out;
  }
  auto fetched = fetchManifest(ctx);
  if (!fetched) {
    out.Err = fetched.error();
    recordResult(ctx, "error", out.Err);
    log_.Error("sürüm bildirimi alınamadı", {{"adres", RedactURL(opts_.ManifestURL)}, {"hata", out.Err}});
    return out;
  }
  out.Manifest = std::move(*fetched);
  // m refers into out, so out.Manifest must not be reassigned or moved from while m is in use.
  const Manifest& m = *out.Manifest;
  // With 1.2.0 running, a manifest for 1.1.9 compares below zero and is refused as a downgrade,
  // 1.2.0 gives zero and "up_to_date", and 1.3.0 goes on to the eligibility test.
  auto cmp = CompareVersions(m.Version, opts_.CurrentVersion);
  if (!cmp) {
    out.Err = cmp.error();
    recordResult(ctx, "error", out.Err);
    return out;
  }
  if (*cmp < 0) {
    out.Err = kindError(ErrDowngrade, fmt::format("bildirim {}, çalışan {}", m.Version, opts_.CurrentVersion));
    recordResult(ctx, "error", out.Err);
    log_.Error("sürüm düşürme reddedildi", {{"bildirim", m.Version}, {"çalışan", opts_.CurrentVersion}});
    return out;
  }
  if (*cmp == 0) {
    recordResult(ctx, "up_to_date", Error());
    out.Message = "kurulu sürüm güncel (" + opts_.CurrentVersion + ")";
    return out;
  }
  if (Error err = eligible(m)) {
    out.Err = err;
    recordResult(ctx, "error", err);
    log_.Error("yeni sürüm uygulanamaz", {{"bildirim", m.Version}, {"hata", err}});
    return out;
  }
  {
    std::lock_guard lk(mu_);
    // Held in memory only: kStateKeys has no key for it, so LoadState does not bring it back after
    // a restart.
    state_.AvailableVersion = m.Version;
  }
  recordResult(ctx, "update_available", Error());
  out.Available = true;
  out.Message = fmt::format("yeni sürüm var: {} (çalışan {})", m.Version, opts_.CurrentVersion);
  return out;
}

// Takes mu_ itself, so it must not be called with the lock held: std::mutex is not recursive. The
// version is copied out and compared after the lock is released.
Error Updater::eligible(const Manifest& m) const {
  if (Error err = Eligible(m, opts_.CurrentVersion, opts_.Channel)) return err;
  std::string rolled_back;
  {
    std::lock_guard lk(mu_);
    rolled_back = state_.RolledBackFrom;
  }
  // A release that did not come up here would fail the same way again; the
  // versions are compared as versions ("v1.1.0" and "1.1.0+b" are 1.1.0).
  if (auto c = CompareVersions(m.Version, rolled_back); c && *c == 0) {
    return Error::New(fmt::format("sürüm {} burada açılışta geri alınmıştı, yeniden kurulmaz", m.Version));
  }
  return Error();
}

Result<ApplyResult> Updater::ApplyNow(const Context& ctx) {
  CheckResult c = Check(ctx);
  // Check has already recorded this error, so it is just passed on.
  if (c.Err) return Fail(c.Err);
  // Available is set only after Manifest has been filled, so the dereference holds.
  if (c.Available) return apply(ctx, *c.Manifest);
  ApplyResult r;
  r.FromVersion = opts_.CurrentVersion;
  r.Note = c.Message;
  return r;
}

Result<ApplyResult> Updater::apply(const Context& parent, const Manifest& m) {
  // Records the failure and returns it. The two "busy" returns below bypass it, so that they do
  // not overwrite the outcome of the process that did the installing.
  auto failed = [&](Error err) -> Result<ApplyResult> {
    recordResult(parent, "error", err);
    return Fail(std::move(err));
  };
  if (Error err = Verify(m, pub_)) return failed(err);
  // Check asked this before, but a LoadState in between may have brought in a rolled-back version.
  if (Error err = eligible(m)) return failed(err);

  // One update of this executable at a time, across processes (the service's
  // loop beside an operator's command): from the download to the swap.
  auto lock = UpdateLock::Acquire(paths_.Lock);
  // lock stays in scope to the end of the function, so it also covers the recording and the
  // restart request after the swap.
  if (!lock) {
    // The update under way records its own outcome.
    if (Is(lock.error(), ErrUpdateBusy)) {
      log_.Warn("başka bir güncelleme sürüyor, bu deneme bırakıldı", {{"sürüm", m.Version}, {"hata", lock.error()}});
      return Fail(lock.error());
    }
    return failed(Error::WithCause("güncelleme kilidi alınamadı: " + lock.error().text(), lock.error()));
  }
  // An update installed by another process that has not restarted yet: its
  // backup is the one to keep, so nothing is put over it.
  if (opts_.Meta) {
    auto pending = opts_.Meta->Meta(parent, "update_pending");
    if (pending && *pending && !TrimSpace(**pending).empty()) {
      // A record that cannot be decoded still blocks the installation; just the version in the
      // message becomes "?".
      auto rec = decodePending(**pending);
      const std::string to = rec ? rec->to : std::string("?");
      return Fail(Error::WithCause(
          fmt::format("{}: {} sürümü kuruldu, yeniden başlatma bekleniyor", ErrUpdateBusy.text(), to), ErrUpdateBusy));
    }
  }

  {
    // The limit applies to the download alone. Recording goes on with parent, so a download that
    // ran out of time can still be written to the store.
    auto [ctx, cancel] = Context::WithTimeout(parent, steady(kDownloadTimeout));
    Error err = download(ctx, m, paths_.Download);
    cancel();
    if (err) {
      log_.Error("güncelleme indirilemedi veya doğrulanamadı", {{"sürüm", m.Version}, {"hata", err}});
      return failed(err);
    }
  }
  if (Error err = removeIfExists(paths_.New)) {
    removeIfExists(paths_.Download);
    return failed(Error::WithCause(fmt::format("önceki aday ikili silinemedi ({}): {}", paths_.New, err.text()), err));
  }
  // The file gets the name New only after download has succeeded, so a partial download stays
  // under its own name.
  if (Error err = renameFile(paths_.Download, paths_.New)) {
    removeIfExists(paths_.Download);
    return failed(Error::WithCause("aday ikili adlandırılamadı: " + err.text(), err));
  }
  // Must come before the swap: a process that ends in between leaves a record for the next start,
  // whereas a swap without one would leave a new executable that no start-up check knows of.
  // Without a meta store this fails, and nothing is installed.
  if (Error err = writePending(parent, opts_.CurrentVersion, m.Version, UnixSeconds(now()))) {
    removeIfExists(paths_.New);
    return failed(err);
  }
  if (Error err = swapIn(paths_)) {
    removeIfExists(paths_.New);
    // The record has to go as well, or later attempts would find it and be refused as busy.
    setMeta(parent, "update_pending", "");
    log_.Error("ikili değiştirilemedi", {{"sürüm", m.Version}, {"hata", err}});
    return failed(err);
  }

  {
    std::lock_guard lk(mu_);
    state_.PendingRestart = true;
    state_.AppliedVersion = m.Version;
    state_.AvailableVersion = m.Version;
  }
  setMeta(parent, "update_applied_version", m.Version);
  // Stored before restart_ is called, because the restart may end this process.
  recordResult(parent, "updated", Error());
  log_.Info("yeni sürüm kuruldu, hizmet yeniden başlatılacak",
            {{"eski", opts_.CurrentVersion}, {"yeni", m.Version}, {"notlar", m.Notes}});

  ApplyResult r;
  r.Applied = true;
  r.FromVersion = opts_.CurrentVersion;
  r.ToVersion = m.Version;
  // The new executable is already in place, so a failed restart is no failed update: Applied stays
  // true, Note carries the reason, and "pending_restart" replaces "updated" as the result.
  if (Error err = restart_(RestartRequest{paths_.Exe, opts_.ServiceName, kRestartDelay})) {
    r.Note = err.text();
    recordResult(parent, "pending_restart", err);
    if (Is(err, ErrRestartUnsupported)) {
      log_.Warn("yeni sürüm kuruldu ama yeniden başlatma bu ortamda otomatik değil", {{"not", err}});
    } else {
      log_.Error("yeniden başlatma tetiklenemedi — hizmeti elle yeniden başlatın", {{"hata", err}});
    }
  } else {
    r.Restarting = true;
  }
  return r;
}

// Stores the text that decodePending reads back, for example
// {"from":"1.0.0","to":"1.1.0","at":1700000000}. A missing store is an error here, while setMeta
// passes over it.
Error Updater::writePending(const Context& ctx, std::string_view from, std::string_view to, int64_t at) const {
  if (!opts_.Meta) return Error::New("güncelleme durumu yazılamıyor: veritabanı yok");
  JSONWriter w;
  w.BeginObject().Key("from").String(from).Key("to").String(to).Key("at").Int(at).EndObject();
  if (Error err = w.err()) return Error::WithCause("güncelleme kaydı üretilemedi: " + err.text(), err);
  if (Error err = opts_.Meta->SetMeta(ctx, "update_pending", w.bytes())) {
    return Error::WithCause("güncelleme kaydı yazılamadı: " + err.text(), err);
  }
  return Error();
}

void Updater::Run(const Context& ctx) {
  if (std::string reason = disabledReason(); !reason.empty()) {
    log_.Info("otomatik güncelleme kapalı", {{"sebep", reason}});
    return;
  }
  log_.Info("otomatik güncelleme açık", {{"bildirim", RedactURL(opts_.ManifestURL)},
                                          {"aralık", opts_.Interval},
                                          {"kanal", opts_.Channel},
                                          {"sürüm", opts_.CurrentVersion}});
  // Applies to the first round only. Later rounds wait for the interval with its jitter, which for
  // 6 h lies between 5 h 24 min and 6 h 36 min.
  Duration wait = opts_.InitialDelay;
  for (;;) {
    if (!ctx.SleepFor(steady(wait))) return;
    auto r = ApplyNow(ctx);
    // Ends the loop even when the restart failed: this process still runs the old version, and a
    // further round would meet the pending record. A failed attempt just waits for the next round.
    if (r && r->Applied) {
      log_.Info("güncelleme uygulandı, döngü sonlandırılıyor",
                {{"eski", r->FromVersion}, {"yeni", r->ToVersion}, {"yeniden_başlatma", r->Restarting}});
      return;
    }
    // Check and apply have logged and recorded their failures.
    wait = Jitter(opts_.Interval, 0.1);  // ±10 %
  }
}

}  // namespace zelvora::selfupdate
