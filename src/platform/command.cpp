// The runner's view for programs that must succeed, the same on every system.
#include "platform/command.h"

#include <fmt/format.h>

namespace zelvora::platform {

Result<std::string> RunCommand(const Context& ctx, const Command& cmd) {
  auto ran = RunCommandExit(ctx, cmd);
  if (!ran) return Fail(ran.error());
  if (!ran->signal.empty()) return Fail(Error::New("signal: " + ran->signal));
  if (ran->code != 0) return Fail(Error::New(fmt::format("exit status {}", ran->code)));
  return std::move(ran->out);
}

}  // namespace zelvora::platform
