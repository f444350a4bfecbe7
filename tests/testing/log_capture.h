// A log sink that keeps every record in memory for the test to read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace zelvora::testing {

class CaptureSink : public LogSink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> records() {
    std::lock_guard lk(mu_);
    return records_;
  }
  // Every record so far, one after the other.
  std::string all() {
    std::string out;
    for (auto& r : records()) out += r;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace zelvora::testing
