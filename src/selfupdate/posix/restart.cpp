// The restart on Linux: through systemd when this process is the main process
// of a systemd service, otherwise not automatic.
#include "selfupdate/restart.h"

#include <optional>
#include <string>

#include "base/strings.h"
#include "platform/posix/systemd.h"
#include "selfupdate/errors.h"

namespace zelvora::selfupdate {

Error Restart(const RestartRequest& req) {
  if (TrimSpace(req.ExePath).empty()) return kindError(ErrRestartUnsupported, "ikili yolu bilinmiyor");
  const std::optional<std::string> unit = platform::SystemdServiceOfThisProcess();
  if (!unit) return kindError(ErrRestartUnsupported, "süreç bir systemd hizmeti olarak çalışmıyor");
  if (Error err = platform::RestartSystemdServiceLater(*unit, restartDelaySeconds(req.Delay))) {
    return Error::WithCause("yeniden başlatma süreci başlatılamadı: " + err.text(), err);
  }
  return Error();
}

}  // namespace zelvora::selfupdate
