// RunCommand starts a program with an argument list, never through a shell,
// and waits for it. Standard input is not connected (it reads the null
// device); standard output is collected or discarded; standard error is handed
// to a sink chunk by chunk while the program runs. The program gets its own
// process group, and when the context ends (a cancellation or a passed time
// limit) the whole group is killed, so a tool's own helpers go with it. A
// service that dies while a tool runs takes the tool with it: the kernel kills
// the child when the thread that started it ends. On Windows the program and
// everything it starts run in a job object that is ended on cancellation and
// closes (killing them) when the service dies.
//
// The child inherits the environment and the working folder, nothing else:
// descriptors other than the three standard ones and the files the command
// hands over (inherit) are closed, the signal mask is emptied and the usual
// signals get their default handling back.
//
// Bounds: memory_limit caps the memory the child may take (on Linux its
// address space; on Windows the committed memory of the job object that holds
// the child and its own children), and max_stdout caps the collected standard output: a program
// that writes more is killed and the call fails with ErrOutputTooLarge.
//
// RunCommand keeps no state between calls; any number may run at once on
// different threads. The sink is called on the calling thread only.
#pragma once

#include <functional>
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
  std::string path;               // the program to start, as given (a found, absolute path)
  std::vector<std::string> args;  // the arguments after the program's own name
  bool collect_stdout = false;    // false: standard output goes to the null device
  // Receives standard error as it arrives; empty: standard error is discarded.
  std::function<void(std::string_view chunk)> stderr_sink;
  // Open files the program reads: the i-th is reachable in the child under
  // InheritedPath(i), whatever becomes of its name meanwhile. They stay owned
  // (and open) by the caller.
  std::vector<File::Handle> inherit;
  // The most memory the program may take, in bytes; 0: no limit.
  int64_t memory_limit = 0;
  // The most bytes of standard output collected; 0: no limit.
  size_t max_stdout = 0;
};

// The name under which the program of a command opens the i-th of its
// inherited files: on Linux the child holds them from descriptor 3 on, and
// this is "/proc/self/fd/<3 + i>", which opens the very file handed over.
// Windows has no name that opens a handle a process was given, so there it is
// "" and RunCommand refuses a command with inherited files
// (ErrInheritUnsupported) without starting anything.
std::string InheritedPath(size_t i);

// "devralınan dosyalar bu sistemde verilemez": a command with inherited files
// on a system that cannot hand them over under a name (Windows).
extern const Error ErrInheritUnsupported;

// The collected standard output ("" when not collected). Failures:
//   - the program could not be started: "fork/exec <path>: <reason>";
//   - it ended with a non-zero status: "exit status <n>";
//   - it died of a signal: "signal: <name>" ("signal: killed");
//   - it wrote more than max_stdout (it was killed): ErrOutputTooLarge, with
//     the limit;
//   - the context ended while it ran (it was killed): "signal: killed: " and
//     the context's error, which stays reachable by identity
//     (ErrCanceled / ErrDeadlineExceeded).
// A context that has ended before the start gives its error and starts nothing.
Result<std::string> RunCommand(const Context& ctx, const Command& cmd);

}  // namespace zelvora::platform
