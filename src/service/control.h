// The service-control commands of the entry: the command words and their
// parsing, the usage lines about them, the names printed for the service
// manager's states and start types, and the five commands themselves
// (install, uninstall, start, stop and status) against the system's service
// manager. Results for a person go to out, warnings to err; a failure is
// returned for the entry to report.
//
// The commands take the manager and their surroundings as arguments, so that
// tests drive them with a fake manager and a fake clock. Each call belongs to
// the calling thread; the word and name functions are plain functions of
// their arguments, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/service.h"
#include "service/host.h"

namespace zelvora::service {

// Whether word is one of "install", "uninstall", "start", "stop", "status".
bool IsCommand(std::string_view word);

struct Command {
  std::string word;
  std::vector<std::string> args;  // the arguments after it
};
// The command when the very first argument is a command word.
std::optional<Command> ParseCommand(const std::vector<std::string>& args);

// The usage lines about the service commands, from "Hizmet komutları" to
// "Komut verilmezse ...", each ending with a newline.
std::string Usage();

// The state names the commands print: "durdu", "başlatılıyor", ...,
// "bilinmeyen (%d)".
std::string stateName(uint32_t state);
// "otomatik (gecikmeli)", "otomatik", "el ile", "devre dışı", "bilinmeyen (%d)".
std::string startTypeName(uint32_t start_type, bool delayed);

// What the commands use besides the manager.
struct ControlEnv {
  std::ostream& out;
  std::ostream& err;
  std::function<std::string()> exePath;  // "" when the executable's path cannot be found
  std::function<Clock::time_point()> now;
  std::function<void(Duration)> sleep;
};

// A ControlEnv on the running executable and the real clock.
ControlEnv SystemControlEnv(std::ostream& out, std::ostream& err);

// Applies withDefaults, connects to the service manager, runs the command
// named by word and disconnects. Unknown words fail with "bilinmeyen hizmet
// komutu: %q".
Error Control(const std::string& word, const Config& cfg, std::ostream& out, std::ostream& err);

// The command named by word on an open manager; cfg has its defaults already.
Error runCommand(const std::string& word, platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);

Error install(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);
Error uninstall(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);
Error start(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);
Error stop(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);
Error printStatus(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);

// Polls the service every 300 ms until it is in state want; fails when limit
// passes first: "hizmet %s durumuna %s içinde geçmedi (şu an: %s)".
Error waitState(platform::Service& svc, uint32_t want, Duration limit, const ControlEnv& env);

}  // namespace zelvora::service
