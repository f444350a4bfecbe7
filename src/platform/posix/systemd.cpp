/*
 * Turns service settings into systemd unit text, runs systemctl and systemd-run, and turns what
 * they print back into service states and start settings. On install, the text builders produce a
 * unit file and a drop-in that the service manager writes to disk before it asks for a
 * daemon-reload. On a query, the output of Systemctl goes through ParseSystemdShow into a key map,
 * which SystemdStatus and SystemdStartConfig read. For a delayed restart, the process finds its
 * own unit in its cgroup list and hands the job to a transient timer. The functions share no
 * mutable state, so nothing but the data passed along ties one call to the next.
 */
#include "platform/posix/systemd.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "platform/command.h"
#include "platform/fs.h"
#include "platform/look_path.h"

namespace zelvora::platform {

namespace {

// A text for a unit file value or comment: one line, control characters as blanks.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
    // pass the test below 0x20 and turn into blanks. A newline left in place would begin a new
    // line of the unit file.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Whole seconds only, cut toward zero: 1500 ms gives "1s" and 500 ms gives "0s".
std::string seconds(Duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::string SystemdUnitName(std::string_view name) { return std::string(name) + ".service"; }

std::string SystemdExecWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        // Remaining control bytes become hex escapes, so 0x1b is written as \x1b. Bytes from 0x80
        // up go through unchanged, which keeps UTF-8 paths intact.
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\x{:02x}", b);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string SystemdUnit(const ServiceSettings& s) {
  std::string exec = SystemdExecWord(s.exe);
  for (const std::string& a : s.args) exec += " " + SystemdExecWord(a);
  std::string description = oneLine(s.display_name);
  std::string escaped;
  // systemd expands percent specifiers in Description, so "50%" has to be written as "50%%". The
  // comment line is not expanded and needs no doubling; the ExecStart words were already escaped
  // one by one.
  for (char c : description) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return fmt::format(
      "# {comment}\n"
      "# zelvora install yazdı; zelvora uninstall siler.\n"
      "[Unit]\n"
      "Description={description}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={exec}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("comment", oneLine(s.description)), fmt::arg("description", escaped), fmt::arg("exec", exec));
}

std::string SystemdRecoveryDropIn(const RecoveryActions& a, int systemd_version) {
  std::string out =
      "# Hata sonrası yeniden başlatma; zelvora install yazdı.\n"
      "[Unit]\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Restart=on-failure\n";
  // Without delays the drop-in still restarts on failure, with systemd's own default pause.
  if (a.restart_delays.empty()) return out;
  out += "RestartSec=" + seconds(a.restart_delays.front()) + "\n";
  // Delays of 5, 10 and 60 seconds give RestartSec=5s, RestartSteps=2 and RestartMaxDelaySec=60s;
  // the middle value counts as a step but is not written itself. A version of 0, meaning
  // unreadable, takes the older form with the first delay alone.
  if (systemd_version >= 254 && a.restart_delays.size() > 1) {
    out += fmt::format("RestartSteps={}\n", a.restart_delays.size() - 1);
    out += "RestartMaxDelaySec=" + seconds(a.restart_delays.back()) + "\n";
  }
  return out;
}

int ParseSystemdVersion(std::string_view text) {
  if (!HasPrefix(text, "systemd ")) return 0;
  text.remove_prefix(8);
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v is at most 1000000 before the next multiplication and a long
    // run of digits cannot overflow int.
    if (v > 1000000) return 0;
  }
  return v;
}

std::map<std::string, std::string> ParseSystemdShow(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Split at the first equals sign only, because values such as ExecStart's contain more of
    // them. Lines without one are skipped, and a repeated key keeps its first value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

namespace {

// A missing key reads the same as an empty value, so callers fall through to their default branch.
std::string value(const std::map<std::string, std::string>& show, const std::string& key) {
  auto it = show.find(key);
  return it == show.end() ? std::string() : it->second;
}

}  // namespace

ServiceStatus SystemdStatus(const std::map<std::string, std::string>& show) {
  ServiceStatus st;
  const std::string active = value(show, "ActiveState");
  if (active == "active" || active == "reloading") {
    st.state = kServiceRunning;
    st.accepts = kAcceptStop | kAcceptShutdown;
  } else if (active == "activating") {
    st.state = kServiceStartPending;
  } else if (active == "deactivating") {
    st.state = kServiceStopPending;
  } else {
    st.state = kServiceStopped;
  }
  // MainPID is 0 when the unit has no main process; st.pid then keeps its initial value, as it
  // does for text that is not a number.
  if (auto pid = ParseInt64(value(show, "MainPID")); pid && *pid > 0 && *pid <= UINT32_MAX) {
    st.pid = static_cast<uint32_t>(*pid);
  }
  return st;
}

ServiceStartConfig SystemdStartConfig(const std::map<std::string, std::string>& show) {
  ServiceStartConfig c;
  const std::string state = value(show, "UnitFileState");
  if (state == "enabled" || state == "enabled-runtime") {
    c.start_type = kStartAutomatic;
    // The blanks added at both ends let the search match a whole name even at the start or end of
    // the list, and never a part of a longer unit name.
    const std::string after = " " + value(show, "After") + " ";
    c.delayed = after.find(" network-online.target ") != std::string::npos;
  } else if (state == "disabled") {
    c.start_type = kStartOnDemand;
  } else if (state == "masked" || state == "masked-runtime") {
    c.start_type = kStartDisabled;
  }
  // "{ path=/x ; argv[]=/x -config /y ; ignore_errors=no ; ... }"
  const std::string exec = value(show, "ExecStart");
  const size_t from = exec.find("argv[]=");
  if (from != std::string::npos) {
    // 7 is the length of "argv[]=". The sample above yields "/x -config /y"; without a closing " ;
    // " the rest of the text is taken.
    const size_t begin = from + 7;
    const size_t end = exec.find(" ; ", begin);
    c.command_line = exec.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return c;
}

Result<std::string> Systemctl(const std::vector<std::string>& args, Duration limit) {
  const std::string verb = args.empty() ? std::string() : args.front();
  auto path = LookPath("systemctl");
  if (!path) return Fail(Error::WithCause("systemctl başlatılamadı: " + path.error().text(), path.error()));
  Command cmd;
  cmd.path = *path;
  cmd.args = args;
  cmd.collect_stdout = true;
  std::string err;
  cmd.stderr_sink = [&err](std::string_view chunk) { err.append(chunk); };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::duration_cast<Clock::duration>(limit));
  auto ran = RunCommandExit(ctx, cmd);
  // Must be read before cancel(), which ends the context itself and would make every failure look
  // like a passed limit.
  const bool timed_out = !ctx.Err().ok();
  cancel();
  if (!ran) {
    if (timed_out) return Fail(Error::WithCause(fmt::format("systemctl {}: {}", verb, ran.error().text()), ran.error()));
    return Fail(Error::WithCause("systemctl başlatılamadı: " + ran.error().text(), ran.error()));
  }
  if (ran->code != 0) {
    std::string why(TrimSpace(err));
    if (why.empty()) why = fmt::format("çıkış kodu {}", ran->code);
    return Fail(Error::New(fmt::format("systemctl {}: {}", verb, why)));
  }
  return std::move(ran->out);
}

std::optional<std::string> SystemdServiceFromCgroup(std::string_view cgroup) {
  std::optional<std::string> unit;
  for (size_t start = 0; start < cgroup.size();) {
    size_t end = cgroup.find('\n', start);
    if (end == std::string_view::npos) end = cgroup.size();
    const std::string_view line = cgroup.substr(start, end - start);
    start = end + 1;
    // "hierarchy:controllers:path"; systemd's tree is the unified one
    // ("0::/...") or, on version 1, the one named "name=systemd".
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const bool unified = line.substr(0, c1) == "0" && controllers.empty();
    // Other version 1 hierarchies are passed over, since their paths need not follow systemd's
    // units.
    if (!unified && controllers != "name=systemd") continue;
    std::optional<std::string> found;
    std::string_view path = line.substr(c2 + 1);
    while (!path.empty()) {
      const size_t slash = path.find('/');
      const std::string_view element = path.substr(0, slash);
      // Gives up on the whole list, dropping a unit found on an earlier line too.
      if (element.starts_with("user@")) return std::nullopt;
      // The size test rejects a bare ".service". Later elements overwrite earlier ones, so the
      // innermost unit wins: "0::/system.slice/a.service" gives "a.service".
      if (element.size() > 8 && element.ends_with(".service")) found = std::string(element);
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    if (found) unit = found;
  }
  return unit;
}

// The service manager's own test comes first: a process merely started from
// a unit's shell (a login, a cron job) is in that unit's cgroup too.
std::optional<std::string> SystemdServiceOfThisProcess() {
  auto service = IsService();
  if (!service || !*service) return std::nullopt;
  auto cgroup = ReadFile("/proc/self/cgroup");
  if (!cgroup) return std::nullopt;
  return SystemdServiceFromCgroup(*cgroup);
}

// The timer's command runs in a unit of its own, so stopping the service does not kill the restart
// halfway. AccuracySec is set because systemd's default lets a timer fire up to a minute late.
std::vector<std::string> SystemdRestartCommand(std::string_view unit, int64_t delay_seconds) {
  return {"systemd-run",
          "--quiet",
          "--collect",
          fmt::format("--on-active={}s", delay_seconds),
          "--timer-property=AccuracySec=1s",
          fmt::format("--description=zelvora güncelleme sonrası yeniden başlatma ({})", unit),
          "systemctl",
          "restart",
          std::string(unit)};
}

Error RestartSystemdServiceLater(std::string_view unit, int64_t delay_seconds, Duration limit) {
  const std::vector<std::string> args = SystemdRestartCommand(unit, delay_seconds);
  auto path = LookPath(args.front());
  if (!path) return path.error();
  Command cmd;
  cmd.path = *path;
  // The first word is the program, already resolved through the search path; only the rest are its
  // arguments.
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.pass_stderr = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::duration_cast<Clock::duration>(limit));
  auto ran = RunCommandExit(ctx, cmd);
  const bool timed_out = !ctx.Err().ok();
  cancel();
  if (!ran) return timed_out ? Error::Wrap(args.front(), ran.error()) : ran.error();
  // Tested before the exit code, since a death by signal also carries a non-zero code and would
  // otherwise be reported as an exit status.
  if (!ran->signal.empty()) return Error::New(fmt::format("{}: signal: {}", args.front(), ran->signal));
  if (ran->code != 0) return Error::New(fmt::format("{}: exit status {}", args.front(), ran->code));
  return Error();
}

}  // namespace zelvora::platform
