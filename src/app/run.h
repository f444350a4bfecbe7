// The executable's entry: the command line (the "update" command included),
// the version and check branches, the process logger and the console run with
// its stop signals.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"

namespace zelvora::app {

// Runs the program with args (without the program name). Results for a person
// go to out; usage texts, parser messages and log records go to err, or to
// log_sink when one is given. The returned error is what main reports.
Error run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
          std::shared_ptr<LogSink> log_sink = nullptr);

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
