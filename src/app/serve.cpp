#include "app/serve.h"

namespace zelvora::app {

// This build has no service components yet; the console run says so instead
// of pretending to serve.
Error serve(const Context&, const config::Config&, const Logger&) {
  return Error::New("hizmet çalıştırma bu derlemede yok");
}

}  // namespace zelvora::app
