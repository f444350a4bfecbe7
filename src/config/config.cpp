/*
 * Builds a checked configuration from a file and the environment. Load reads and parses the file,
 * lets the environment replace the two secrets and only then validates, so a secret given solely
 * through the environment passes. Validate collects the problems it finds into one list, with
 * updateProblems and overlapProblems adding theirs, instead of stopping at the first. CheckRoots,
 * which Load does not call, looks at the folders on disk. The duration getters parse the stored
 * text again at each call.
 */
#include "config/config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelvora::config {

namespace {

// Compared with size(), so it counts bytes: eight two-byte letters reach it. It applies to both
// the API secret and the tunnel token.
constexpr size_t kMinSecretBytes = 16;
constexpr int64_t kMinMaxHeight = 144;
// The lower bounds here are inclusive: a cleanup interval of exactly one minute passes.
constexpr Duration kMinCleanupInterval = std::chrono::minutes(1);
constexpr Duration kMinCleanupAge = std::chrono::hours(1);
constexpr Duration kMinUpdateInterval = std::chrono::minutes(5);

// "^[a-z0-9][a-z0-9_-]{0,31}$": one lower-case ASCII letter or digit, then up
// to 31 more of those, '-' or '_'.
bool validRootID(std::string_view id) {
  // The size test comes first so that id[0] exists. Characters are compared as ASCII ranges, so
  // the result does not depend on the locale and a letter such as "ş" is refused.
  if (id.empty() || id.size() > 32) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// An unset variable gives nullopt and one set to nothing gives an empty string; ApplyEnv treats
// both as no override.
std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Adds the line for a duration setting that does not parse (after trimming)
// or falls below min; the value is shown as written.
void checkDuration(std::vector<std::string>& p, std::string_view key, const std::string& value,
                   std::string_view example, Duration min, std::string_view why = "") {
  // A setting gets at most one line. For a minimum of one minute, "30s" parses and fails the
  // second test, where d is known to hold a value.
  if (auto d = ParseDuration(TrimSpace(value)); !d) {
    p.push_back(fmt::format("{} ({}): süre olarak okunamadı (örnek: {})", key, Quote(value), Quote(example)));
  } else if (*d < min) {
    p.push_back(fmt::format("{} ({}): en az {} olmalı{}", key, Quote(value), FormatDuration(min), why));
  }
}

// "list header:\n  - line1\n  - line2"
Error problemList(std::string_view header, const std::vector<std::string>& lines) {
  return Error::New(fmt::format("{}\n  - {}", header, Join(lines, "\n  - ")));
}

}  // namespace

void Config::ApplyEnv(const EnvLookup& lookup) {
  // The conditional makes a temporary, and binding it to a const reference keeps it alive to the
  // end of the method.
  const EnvLookup& get = lookup ? lookup : EnvLookup(processEnv);
  auto override = [&](std::string_view name, std::string& field) {
    std::optional<std::string> v = get(std::string(name));
    if (!v) return;
    std::string_view trimmed = TrimSpace(*v);
    // A blank variable leaves the file's value in place. Trimming keeps a stray line break at the
    // end of a variable out of the secret.
    if (!trimmed.empty()) field = std::string(trimmed);
  };
  override(kEnvAPISecret, APISecret);
  override(kEnvTunnelToken, Tunnel.Token);
}

// Returns an empty Error when nothing is wrong. Lines follow the order of the checks, so the same
// configuration gives the same text.
Error Config::Validate() const {
  std::vector<std::string> p;

  if (Roots.empty()) p.push_back("roots: en az bir arşiv kökü tanımlanmalı");
  for (size_t i = 0; i < Roots.size(); ++i) {
    const std::string prefix = fmt::format("roots[{}]", i);
    // IDs are checked and compared in trimmed form, so "a" and " a" count as duplicates.
    const std::string_view id = TrimSpace(Roots[i].ID);
    if (id.empty()) {
      p.push_back(prefix + ".id: boş olamaz");
    } else {
      if (!validRootID(id)) {
        p.push_back(fmt::format(
            "{}.id ({}): yalnızca küçük harf, rakam, '-' ve '_' kullanılabilir (en fazla 32 karakter)", prefix,
            Quote(id)));
      }
      // The condition tests j before decrementing it, so the unsigned index runs from i - 1 down
      // to 0 without wrapping. Stopping at the nearest match gives one line per repeat: with three
      // equal IDs, root 1 is reported against 0 and root 2 against 1.
      for (size_t j = i; j-- > 0;) {
        if (TrimSpace(Roots[j].ID) == id) {
          p.push_back(fmt::format("{}.id ({}): roots[{}] ile aynı, kök kimlikleri benzersiz olmalı", prefix,
                                  Quote(id), j));
          break;
        }
      }
    }
    if (!present(Roots[i].Path)) p.push_back(prefix + ".path: arşiv klasörünün yolu boş olamaz");
  }

  if (!present(DBPath)) p.push_back("db_path: indeks veritabanının yolu boş olamaz");
  if (!present(ThumbsDir)) p.push_back("thumbs_dir: önizleme klasörünün yolu boş olamaz");

  if (!SplitHostPort(Listen)) {
    p.push_back(fmt::format("listen ({}): 'adres:port' biçiminde olmalı, örnek {}", Quote(Listen),
                            Quote(kDefaultListen)));
  }

  // Secrets are only measured, never shown.
  if (APISecret.empty()) {
    p.push_back(fmt::format("api_secret: boş — {} ortam değişkeniyle verin (dosyaya yazmayın)", kEnvAPISecret));
  } else if (APISecret.size() < kMinSecretBytes) {
    p.push_back(fmt::format("api_secret: en az {} karakter olmalı", kMinSecretBytes));
  }

  // A disabled tunnel may keep incomplete settings; they are checked once it is enabled.
  if (Tunnel.Enabled) {
    if (!present(Tunnel.URL)) {
      p.push_back("tunnel.url: tünel açıkken boş olamaz (örnek: wss://relay.example.com/agent)");
    } else if (!HasPrefix(Tunnel.URL, "wss://") && !HasPrefix(Tunnel.URL, "ws://")) {
      p.push_back(fmt::format("tunnel.url ({}): ws:// veya wss:// ile başlamalı", Quote(RedactURL(Tunnel.URL))));
    }
    if (Tunnel.Token.empty()) {
      p.push_back(fmt::format("tunnel.token: tünel açıkken boş — {} ortam değişkeniyle verin", kEnvTunnelToken));
    } else if (Tunnel.Token.size() < kMinSecretBytes) {
      p.push_back(fmt::format("tunnel.token: en az {} karakter olmalı", kMinSecretBytes));
    }
  }

  if (Scan.InitialWorkers < 1 || Scan.InitialWorkers > 64) {
    p.push_back(fmt::format("scan.initial_workers ({}): 1 ile 64 arasında olmalı", Scan.InitialWorkers));
  }
  if (Transcode.Workers < 1 || Transcode.Workers > 16) {
    p.push_back(fmt::format("transcode.workers ({}): 1 ile 16 arasında olmalı", Transcode.Workers));
  }
  if (Transcode.CRF < 0 || Transcode.CRF > 51) {
    p.push_back(fmt::format("transcode.crf ({}): 0 ile 51 arasında olmalı", Transcode.CRF));
  }
  if (Transcode.MaxHeight < kMinMaxHeight) {
    p.push_back(fmt::format("transcode.max_height ({}): en az {} olmalı", Transcode.MaxHeight, kMinMaxHeight));
  }

  // Durations of a disabled cleanup go unchecked, so the getters must cope with unreadable text
  // themselves.
  if (Cleanup.Enabled) {
    checkDuration(p, "cleanup.interval", Cleanup.Interval, "6h", kMinCleanupInterval);
    checkDuration(p, "cleanup.min_age", Cleanup.MinAge, "24h", kMinCleanupAge,
                  " — daha kısası üretim sırasındaki dosyayı silebilir");
  }

  // The returned vector lives until the loop ends, so its lines can be moved out.
  for (std::string& line : updateProblems()) p.push_back(std::move(line));
  for (std::string& line : overlapProblems()) p.push_back(std::move(line));

  if (p.empty()) return Error();
  return problemList("yapılandırma hatalı:", p);
}

std::vector<std::string> Config::updateProblems() const {
  std::vector<std::string> p;
  if (!Update.Enabled) return p;

  const std::string_view manifest = TrimSpace(Update.ManifestURL);
  // A blank address is accepted; only one that is given has to parse and use an allowed scheme.
  if (!manifest.empty()) {
    auto url = ParseURLHost(manifest);
    if (!url) {
      p.push_back(fmt::format("update.manifest_url ({}): adres olarak okunamadı", Quote(RedactURL(manifest))));
    } else {
      const std::string scheme = AsciiLower(url->scheme);
      const bool allowed = scheme == "https" || (scheme == "http" && IsLoopbackHost(url->hostname));
      if (!allowed) {
        p.push_back(fmt::format(
            "update.manifest_url ({}): https:// olmalı — imzalı da olsa güncelleme açık kanaldan indirilmez",
            Quote(RedactURL(manifest))));
      }
    }
  }

  checkDuration(p, "update.interval", Update.Interval, "6h", kMinUpdateInterval);

  if (!present(Update.Channel)) p.push_back(fmt::format("update.channel: boş olamaz (varsayılan {})", Quote("stable")));
  return p;
}

std::vector<std::string> Config::overlapProblems() const {
  std::vector<std::string> p;
  // Blank paths are skipped because Validate already reports them, and a path that cannot be made
  // absolute is left out of the comparison.
  if (!present(ThumbsDir)) return p;
  auto thumbs = platform::AbsPath(TrimSpace(ThumbsDir));
  if (!thumbs) return p;
  const std::string& t = *thumbs;
  for (const Root& root : Roots) {
    if (!present(root.Path)) continue;
    auto abs = platform::AbsPath(root.Path);
    if (!abs) continue;
    const std::string& r = *abs;
    // Both sides are absolute here, so a relative and a full spelling can be compared. The cases
    // exclude one another, since under() refuses equal paths. With thumbs_dir /m/t, a root /m
    // lands in the second case and a root /m/t/x in the third.
    if (platform::SamePath(t, r)) {
      p.push_back(fmt::format("thumbs_dir ({}): {} arşiv köküyle aynı klasör olamaz — üretilen dosyalar arşive karışır",
                              ThumbsDir, Quote(root.ID)));
    } else if (under(t, r)) {
      p.push_back(fmt::format(
          "thumbs_dir ({}): {} arşiv kökünün içinde olamaz — önizleme klasörü arşivin dışında durmalı", ThumbsDir,
          Quote(root.ID)));
    } else if (under(r, t)) {
      p.push_back(fmt::format(
          "roots[{}].path ({}): thumbs_dir'in içinde olamaz — arşiv, önizleme klasörünün altında durmamalı",
          Quote(root.ID), root.Path));
    }
  }
  return p;
}

// Goes through all roots before returning, so one run names each unusable root. A failed query is
// reported with its reason, apart from a path that exists but is not a folder.
Error Config::CheckRoots() const {
  std::vector<std::string> p;
  for (const Root& root : Roots) {
    auto dir = platform::IsDir(root.Path);
    if (!dir) {
      p.push_back(fmt::format("{} kökü açılamadı ({}): {}", Quote(root.ID), root.Path, dir.error().text()));
    } else if (!*dir) {
      p.push_back(fmt::format("{} kökü bir klasör değil: {}", Quote(root.ID), root.Path));
    }
  }
  if (p.empty()) return Error();
  return problemList("arşiv kökleri kullanılamıyor:", p);
}

// Shows only whether the API secret is set, and leaves out the tunnel's address and token. Keep it
// so when adding fields, as the text is meant for a log.
std::string Config::LogSummary() const {
  std::vector<std::string> ids;
  ids.reserve(Roots.size());
  for (const Root& root : Roots) ids.push_back(root.ID);
  return fmt::format("kökler=[{}] listen={} db={} onizleme={} tunel={} api_anahtari={}", Join(ids, ","), Listen,
                     DBPath, ThumbsDir, Tunnel.Enabled, APISecret.empty() ? "yok" : "var");
}

// The minimums from Validate are not applied here: with cleanup disabled, an interval of "10s"
// comes back as ten seconds.
Duration Config::CleanupInterval() const { return parseDurationOr(Cleanup.Interval, "6h"); }
Duration Config::CleanupMinAge() const { return parseDurationOr(Cleanup.MinAge, "24h"); }
Duration Config::UpdateInterval() const { return parseDurationOr(Update.Interval, "6h"); }

Result<Config> Load(const std::string& path, const EnvLookup& lookup) {
  auto bytes = platform::ReadFile(path);
  if (!bytes) {
    // A missing file gets its own message, which points to the example file; other read failures
    // carry the original error as their cause.
    if (Is(bytes.error(), platform::ErrNotExist)) {
      return Fail(Error::New(
          fmt::format("yapılandırma dosyası bulunamadı: {} (örnek için zelvora.example.yaml)", path)));
    }
    return Fail(Error::WithCause(
        fmt::format("yapılandırma dosyası okunamadı ({}): {}", path, bytes.error().text()), bytes.error()));
  }
  auto cfg = Parse(*bytes);
  if (!cfg) return Fail(Error::Wrap(path, cfg.error()));
  cfg->ApplyEnv(lookup);
  if (Error err = cfg->Validate()) return Fail(Error::Wrap(path, err));
  return cfg;
}

// Zero and negative durations count as unreadable, so "0s" with fallback "6h" gives six hours. The
// result is zero only if the fallback itself does not parse to a positive value.
Duration parseDurationOr(std::string_view text, std::string_view fallback) {
  auto d = ParseDuration(TrimSpace(text));
  if (d && d->count() > 0) return *d;
  return ParseDuration(fallback).value_or(Duration::zero());
}

// True only for a path strictly below parent: the same folder does not count, and neither does an
// empty parent.
bool under(std::string_view child, std::string_view parent) {
  return !parent.empty() && !platform::SamePath(child, parent) && platform::IsAtOrBelow(child, parent);
}

bool present(std::string_view s) { return !TrimSpace(s).empty(); }

}  // namespace zelvora::config
