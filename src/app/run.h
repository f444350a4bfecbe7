// The executable's entry: the command line, the update command, the version
// and check branches, the service-control commands, the process logger and
// the console run with its stop signals, or the service run under the service
// manager with its log in files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "service/host.h"

namespace zelvora::app {

// What run asks of the system about services; tests replace members, and an
// empty member is the real thing.
struct RunSystem {
  std::function<Result<bool>()> isService;      // started by the service manager?
  std::function<std::string()> exePath;         // the log folder's anchor
  std::optional<bool> serviceLogsToFile;        // a service's default log: files, or standard error
  // Hosts the service run under the service manager (service::Run).
  std::function<Error(const service::Config&, service::RunFunc)> hostService;
  // Runs a service-control command (service::Control).
  std::function<Error(const std::string& word, const service::Config&, std::ostream& out, std::ostream& err)> control;
};

// Runs the program with args (without the program name). Results for a person
// go to out; usage texts, parser messages and log records go to err, or to
// log_sink when one is given (also when a file log cannot take a record).
// The returned error is what main reports.
Error run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
          std::shared_ptr<LogSink> log_sink = nullptr, const RunSystem& system = {});

// The usage text written for -h and after a parser message; flag_list is the
// flag set's own list.
std::string usageText(const std::string& flag_list);

// "zelvora.yaml" beside the running executable, or the bare name when the
// executable's path is unknown.
std::string defaultConfigPath();

// The running executable's path, or "" when it cannot be found.
std::string exePath();

// A log sink writing each record to out in one write.
std::shared_ptr<LogSink> newStreamSink(std::ostream& out);

}  // namespace zelvora::app
