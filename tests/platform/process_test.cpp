#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zelvora::platform {
namespace {

// The niceness of the calling thread, from its own stat line (field 19).
int threadNice() {
  std::ifstream in("/proc/thread-self/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));  // after the name
  std::string f;
  for (int i = 3; i <= 19; ++i) fields >> f;
  return std::stoi(f);
}

TEST(LowerThreadPriority, TheThreadAndThoseItStartsYieldTheRestDoNot) {
  const int own = threadNice();
  ASSERT_EQ(own, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())));
  int lowered = -100, started = -100;
  std::thread([&] {
    LowerThreadPriority();
    lowered = threadNice();
    std::thread([&] { started = threadNice(); }).join();
    // Asked again, it stays where it is instead of climbing further.
    LowerThreadPriority();
    EXPECT_EQ(threadNice(), lowered);
  }).join();
  EXPECT_EQ(lowered, std::min(19, own + kBackgroundNice));
  EXPECT_EQ(started, lowered);
  EXPECT_EQ(threadNice(), own);
}

}  // namespace
}  // namespace zelvora::platform
