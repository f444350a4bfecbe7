/*
 * Builds the two halves of a tool call that must agree: arguments naming inherited file 0, and a
 * command whose inherit list holds just that file.
 */
#include "media/tool_command.h"

#include <fmt/format.h>

#include "media/image.h"

namespace zelvora::media {

std::vector<std::string> toolInputArgs(std::string_view formats) {
  return {"-protocol_whitelist", "file",
          "-format_whitelist", std::string(formats),
          "-max_pixels", fmt::format("{}", kMaxImagePixels),
          "-i", "file:" + platform::InheritedPath(0)};
}

platform::Command toolCommand(const std::string& path, const platform::File& src, tailWriter& tail,
                              int64_t memory_limit) {
  platform::Command cmd;
  cmd.path = path;
  cmd.inherit = {src.handle()};
  cmd.memory_limit = memory_limit;
  cmd.background = true;  // the service's requests come first
  // The sink holds a reference and inherit a bare handle, so tail and src must outlive the run.
  cmd.stderr_sink = [&tail](std::string_view chunk) { tail.Write(chunk); };
  return cmd;
}

std::pair<Context, CancelFunc> withTimeout(const Context& ctx, Duration d) {
  if (d > Duration::zero()) return Context::WithTimeout(ctx, d);
  // Zero or negative d adds no time limit of its own.
  return Context::WithCancel(ctx);
}

}  // namespace zelvora::media
