// The configuration file: every setting of the system, its defaults, the two
// secrets that may come from the environment, loading, validation and the
// one-line summary logged at start. Components never read the file; they get
// the values of a loaded Config.
//
// A Config is a plain value; its const operations may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zelvora::config {

// One archive root.
struct Root {
  std::string ID;     // short identifier used in API paths and catalog rows
  std::string Label;  // display name; not checked
  std::string Path;   // the root folder

  bool operator==(const Root&) const = default;
};

// The outbound relay tunnel.
struct Tunnel {
  bool Enabled = false;
  std::string URL;    // the relay's WebSocket address
  std::string Token;  // secret presented to the relay; never logged

  bool operator==(const Tunnel&) const = default;
};

struct Scan {
  int64_t InitialWorkers = 4;
  bool Watch = true;  // read and kept; nothing acts on it
  std::vector<std::string> IgnoreExt = {".tmp", ".part", ".ds_store", ".db"};
  std::vector<std::string> IgnoreDirs = {"$RECYCLE.BIN", "System Volume Information"};

  bool operator==(const Scan&) const = default;
};

struct Transcode {
  int64_t Workers = 1;
  int64_t CRF = 23;
  int64_t MaxHeight = 1080;
  std::string AudioBitrate = "128k";

  bool operator==(const Transcode&) const = default;
};

// Durations stay as written; CleanupInterval/CleanupMinAge turn them into spans.
struct Cleanup {
  bool Enabled = true;
  std::string Interval = "6h";
  std::string MinAge = "24h";

  bool operator==(const Cleanup&) const = default;
};

struct Update {
  bool Enabled = true;
  std::string ManifestURL;
  std::string Interval = "6h";
  std::string Channel = "stable";

  bool operator==(const Update&) const = default;
};

// Looks an environment variable up: its value, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

inline constexpr std::string_view kDefaultListen = "127.0.0.1:7788";
inline constexpr std::string_view kEnvAPISecret = "ZELVORA_API_SECRET";
inline constexpr std::string_view kEnvTunnelToken = "ZELVORA_TUNNEL_TOKEN";

// The whole file. Field order follows the file's documented key order.
struct Config {
  std::vector<Root> Roots;
  std::string ThumbsDir;
  std::string DBPath;
  std::string FFmpeg = "ffmpeg";
  std::string FFprobe = "ffprobe";
  std::string Listen = std::string(kDefaultListen);
  config::Tunnel Tunnel;
  std::string APISecret;  // never logged; the summary only says whether it is set
  std::string LogDir;
  config::Scan Scan;
  config::Transcode Transcode;
  config::Cleanup Cleanup;
  config::Update Update;

  bool operator==(const Config&) const = default;

  // Replaces APISecret and Tunnel.Token with ZELVORA_API_SECRET and
  // ZELVORA_TUNNEL_TOKEN when those are set and not blank (values trimmed).
  // An empty lookup reads the process environment.
  void ApplyEnv(const EnvLookup& lookup = {});

  // Empty when the configuration is usable; otherwise one error listing every
  // problem, one per line.
  Error Validate() const;

  // Empty when every root folder exists and is a folder; otherwise one error
  // with a line per unusable root.
  Error CheckRoots() const;

  // One line for the start record; it says only whether a secret is set.
  std::string LogSummary() const;

  Duration CleanupInterval() const;
  Duration CleanupMinAge() const;
  Duration UpdateInterval() const;

  // Problem lines of the update settings (none when updates are disabled).
  std::vector<std::string> updateProblems() const;
  // Problem lines for a preview folder that is, lies in, or holds an archive root.
  std::vector<std::string> overlapProblems() const;
};

// Given when the file holds no YAML document at all ("yapılandırma dosyası boş").
extern const Error ErrEmpty;

// Every default, the scan lists as fresh lists.
Config Defaults();

// Decodes the YAML document of bytes over the defaults. Syntax errors (an
// unclosed quote included), a second document, unknown keys at any depth,
// repeated keys and values that do not fit a field are refused with their
// line numbers; no message quotes a value that may be a secret.
Result<Config> Parse(std::string_view bytes);

// Reads, parses, applies the environment (lookup, or the process environment
// when empty) and validates the file at path.
Result<Config> Load(const std::string& path, const EnvLookup& lookup = {});

// The duration in text (trimmed), or the fallback's when text does not parse
// or is not positive. The fallback must parse.
Duration parseDurationOr(std::string_view text, std::string_view fallback);

// Child is below parent (both absolute and cleaned, compared byte for byte).
bool under(std::string_view child, std::string_view parent);

// The text is not blank after trimming white space.
bool present(std::string_view s);

}  // namespace zelvora::config
