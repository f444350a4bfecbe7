#include "platform/signals.h"

#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

namespace zelvora::platform {
namespace {

// Gives the process a console of its own when it has none (as under ctest),
// keeping its standard handles where they were.
void ensureConsole() {
  if (GetConsoleWindow() != nullptr) return;
  const HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                           GetStdHandle(STD_ERROR_HANDLE)};
  if (!AllocConsole()) return;
  SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  SetStdHandle(STD_ERROR_HANDLE, saved[2]);
}

// The console's own events, raised for this process's console, end the
// watcher's context: Ctrl+C and Ctrl+Break.
TEST(SignalsWin, CtrlCAndCtrlBreakEndTheRun) {
  ensureConsole();
  for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    SCOPED_TRACE(event);
    auto [parent, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto watch = StopSignals::Watch(parent);
    ASSERT_TRUE(watch) << watch.error().text();
    EXPECT_FALSE(StopSignals::Watch(parent)) << "a second watcher";
    if (!GenerateConsoleCtrlEvent(event, 0)) {
      const DWORD err = GetLastError();
      (*watch)->Stop();
      GTEST_SKIP() << "Wine cannot raise a console control event for this process (GenerateConsoleCtrlEvent), "
                      "with or without a terminal: "
                   << WinError("", err).text();
    }
    (*watch)->context().Wait();
    EXPECT_FALSE(parent.Done()) << "the run ended by its time limit, not by the console event";
    EXPECT_TRUE((*watch)->context().Err().Is(ErrCanceled));
    (*watch)->Stop();
    cancel();
  }
}

}  // namespace
}  // namespace zelvora::platform
