// The entry run in the test's process, with what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"

namespace zelvora::app {

struct Outcome {
  Error err;
  std::string out;
  std::string log;  // standard error
};

inline Outcome runWith(const std::vector<std::string>& args, const RunSystem& system = {}) {
  std::ostringstream out, err;
  Outcome o;
  o.err = run(args, out, err, nullptr, system);
  o.out = out.str();
  o.log = err.str();
  return o;
}

}  // namespace zelvora::app
