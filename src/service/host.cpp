/*
 * Supplies the service's default identity and runs the service under the platform's dispatcher,
 * with a handler that lives on Run's stack for the length of that call.
 */
#include "service/host.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/service.h"
#include "service/handler.h"

namespace zelvora::service {

namespace {

void defaultIfBlank(std::string& field, std::string_view value) {
  if (TrimSpace(field).empty()) field = value;
}

}  // namespace

Config withDefaults(Config c) {
  defaultIfBlank(c.Name, "Zelvora");
  defaultIfBlank(c.DisplayName, "Zelvora Servisi");
  defaultIfBlank(c.Description,
                 "Tarnel Basın arşiv indeksleme ve API servisi. Dışarıdan bağlantı kabul etmez; kendisi dışa doğru "
                 "bağlanır.");
  return c;
}

Result<bool> IsService() { return platform::IsService(); }

uint32_t exitCode(const Error& err) { return err ? 1 : 0; }

Error Run(const Config& cfg, RunFunc run) {
  const Config c = withDefaults(cfg);
  handler h(std::move(run));
  Error err = platform::RunService(c.Name, h);
  // ErrServiceFailed means that the run itself failed while the dispatcher worked, so it is
  // returned unwrapped; the text below would blame the hosting.
  if (!err || Is(err, platform::ErrServiceFailed)) return err;
  return Error::WithCause(fmt::format("hizmet çalıştırılamadı ({}): {}", c.Name, err.text()), err);
}

}  // namespace zelvora::service
