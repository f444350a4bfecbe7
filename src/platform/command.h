// RunCommand starts a program with an argument list, never through a shell,
// and waits for it. Standard input is not connected (it reads the null
// device); standard output is collected or discarded; standard error is handed
// to a sink chunk by chunk while the program runs, or passed on to this
// process's own, or discarded. The program gets its own process group, and
// when the context ends (a cancellation or a passed time limit) the whole
// group is killed, so a tool's own helpers go with it. A service that dies
// while a tool runs takes the tool with it: the kernel kills the child when
// the thread that started it ends. On Windows the program and everything it
// starts run in a job object that is ended on cancellation and closes
// (killing them) when the service dies.
//
// The child inherits the environment (unless the command gives one) and the
// working folder, nothing else: descriptors other than the three standard
// ones and the files the command hands over (inherit) are closed, the signal
// mask is emptied and the usual signals get their default handling back.
//
// Bounds: memory_limit caps the memory the child may take (on Linux its
// address space; on Windows the committed memory of the job object that holds
// the child and its own children), and max_stdout caps the collected standard output: a program
// that writes more is killed and the call fails with ErrOutputTooLarge. How
// long a program may run is the context's deadline: nothing here limits it.
//
// RunCommand keeps no state between calls; any number may run at once on
// different threads. The sink is called on the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/file.h"

namespace zelvora::platform {

// "çıktı sınırı aşıldı": the program wrote more standard output than max_stdout.
extern const Error ErrOutputTooLarge;

struct Command {
  // The program to start, as given: a found, absolute path (LookPath finds a
  // bare name on the search path); nothing is searched here.
  std::string path;
  std::vector<std::string> args;  // the arguments after the program's own name
  // The program's whole environment, "NAME=value" entries; absent: this
  // process's own.
  std::optional<std::vector<std::string>> env;
  bool collect_stdout = false;  // false: standard output goes to the null device
  // Receives standard error as it arrives; empty: standard error is discarded,
  // or passed on (below).
  std::function<void(std::string_view chunk)> stderr_sink;
  // Without a sink: the program writes its standard error straight into this
  // process's own (under systemd, the journal) instead of the null device.
  bool pass_stderr = false;
  // Open files the program reads: the i-th is reachable in the child under
  // InheritedPath(i), whatever becomes of its name meanwhile. They stay owned
  // (and open) by the caller.
  std::vector<File::Handle> inherit;
  // Runs the program below normal priority, as background work that yields
  // to the service's requests: on Linux at a niceness kBackgroundNice above
  // the service's own (at most 19) and the lowest best-effort I/O level; on
  // Windows in the below-normal priority class.
  bool background = false;
  // The most memory the program may take, in bytes; 0: no limit.
  int64_t memory_limit = 0;
  // The most bytes of standard output collected; 0: no limit.
  size_t max_stdout = 0;
};

// The name under which the program of a command opens the i-th of its
// inherited files, to be put in its arguments (alone or inside one). On Linux
// the child holds them from descriptor 3 on, and this is
// "/proc/self/fd/<3 + i>", which opens the very file handed over. Windows has
// no name that opens a handle a process was given: there it is a mark that
// RunCommand replaces with the file's name at the start, while it holds the
// file open so that no one writes, renames or deletes it until the program
// ends.
std::string InheritedPath(size_t i);

// How a program that ran to its end finished.
struct CommandExit {
  // Its exit status (on Windows the process's exit code, 0 to 2^32 - 1);
  // -1 when a signal ended it.
  int64_t code = 0;
  // The name of the signal that ended it ("terminated"); "" when it exited.
  // Never set on Windows.
  std::string signal;
  std::string out;  // the collected standard output ("" when not collected)
};

// Runs the command to its end. An exit with a non-zero status, or a death by
// a signal that the runner did not send, is an outcome, told by the result's
// code and signal. Failures are what leaves the program no end of its own:
//   - it could not be started: "fork/exec <path>: <reason>";
//   - it wrote more than max_stdout (it was killed): ErrOutputTooLarge, with
//     the limit;
//   - the context ended while it ran (it was killed): "signal: killed: " and
//     the context's error, which stays reachable by identity
//     (ErrCanceled / ErrDeadlineExceeded);
//   - its output could not be read (it was killed).
// A context that has ended before the start gives its error and starts nothing.
Result<CommandExit> RunCommandExit(const Context& ctx, const Command& cmd);

// RunCommandExit for a program that must succeed: the collected standard
// output, and besides its failures
//   - an end with a non-zero status: "exit status <n>";
//   - a death by a signal: "signal: <name>" ("signal: killed").
Result<std::string> RunCommand(const Context& ctx, const Command& cmd);

}  // namespace zelvora::platform
