// The service run: builds every component from the configuration, serves
// until ctx ends, then shuts them down in order.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "config/config.h"
#include "http/server.h"
#include "index/db.h"
#include "index/scanner.h"
#include "media/manager.h"
#include "tunnel/agent.h"

namespace zelvora::app {

// Runs the service until ctx ends or the listener fails: start-up, serving,
// then the shutdown with a bounded wait per task. Never cancels ctx itself.
Error serve(const Context& ctx, const config::Config& cfg, const Logger& logger);

// The values serve hands to its components.
std::vector<index::Root> catalogRoots(const config::Config& cfg);
index::ScanOptions scanOptions(const config::Config& cfg, const Logger& logger);
media::Options mediaOptions(const config::Config& cfg, const std::shared_ptr<index::DB>& db, const Logger& logger);
tunnel::AgentOptions agentOptions(const config::Config& cfg, const Logger& logger, const http::Runtime& runtime);
http::ServerOptions httpServerOptions(http::Handler handler, http::HeaderCheck header_check, const Logger& logger);
// Logs "tarama sürüyor" when a scan's Scanned count is a multiple of 5000.
std::function<void(const index::ScanState&)> scanProgressLogger(const Logger& logger);

}  // namespace zelvora::app
