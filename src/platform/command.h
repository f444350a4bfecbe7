// RunCommand starts a program with an argument list, never through a shell,
// and waits for it. Standard input is not connected (it reads the null
// device); standard output is collected or discarded; standard error is handed
// to a sink chunk by chunk while the program runs. The program gets its own
// process group, and when the context ends (a cancellation or a passed time
// limit) the whole group is killed, so a tool's own helpers go with it. A
// service that dies while a tool runs takes the tool with it: the kernel kills
// the child when the thread that started it ends.
//
// The child inherits the environment and the working folder, nothing else:
// descriptors other than the three standard ones are closed, the signal mask is
// emptied and the usual signals get their default handling back.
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

namespace zelvora::platform {

struct Command {
  std::string path;               // the program to start, as given (a found, absolute path)
  std::vector<std::string> args;  // the arguments after the program's own name
  bool collect_stdout = false;    // false: standard output goes to the null device
  // Receives standard error as it arrives; empty: standard error is discarded.
  std::function<void(std::string_view chunk)> stderr_sink;
};

// The collected standard output ("" when not collected). Failures:
//   - the program could not be started: "fork/exec <path>: <reason>";
//   - it ended with a non-zero status: "exit status <n>";
//   - it died of a signal: "signal: <name>" ("signal: killed");
//   - the context ended while it ran (it was killed): "signal: killed: " and
//     the context's error, which stays reachable by identity
//     (ErrCanceled / ErrDeadlineExceeded).
// A context that has ended before the start gives its error and starts nothing.
Result<std::string> RunCommand(const Context& ctx, const Command& cmd);

}  // namespace zelvora::platform
