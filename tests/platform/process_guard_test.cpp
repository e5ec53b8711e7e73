#include "platform/process_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norta {
namespace {

TEST(ProcessGuard, KeepsTheProcessOutOfCrashDumps) {
#ifdef _WIN32
  keep_out_of_crash_dumps();
  EXPECT_TRUE(kept_out_of_crash_dumps());
#else
  // In a child of its own: the test program itself stays dumpable for its tools.
  EXPECT_EXIT(
      {
        const bool before = kept_out_of_crash_dumps();
        keep_out_of_crash_dumps();
        std::_Exit(!before && kept_out_of_crash_dumps() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace norta
