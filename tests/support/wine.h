// Whether a Windows test program runs under wine, for tests that must tell the stand-in from the
// real thing (wine names no socket owners, sends automatic-proxy sessions direct, ...).
//
//   if (test::running_under_wine()) GTEST_SKIP() << "…";
#pragma once

namespace norta::test {

// True when this Windows program runs under wine; false on Linux and on real Windows.
bool running_under_wine();

}  // namespace norta::test
