// The service run: builds every component from the configuration, serves
// until ctx ends, then shuts them down in order.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "config/config.h"

namespace zelvora::app {

Error serve(const Context& ctx, const config::Config& cfg, const Logger& logger);

}  // namespace zelvora::app
