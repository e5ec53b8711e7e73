// Facts about the system the program runs on, for tests that must tell a stand-in from the real
// thing.
//
//   if (running_under_wine()) GTEST_SKIP() << "…";
#pragma once

namespace norta {

// True when this Windows program runs under wine; false on Linux and on real Windows.
bool running_under_wine();

}  // namespace norta
