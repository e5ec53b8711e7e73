// Facts about the system the program runs on: its memory, and for tests that must tell a stand-in
// from the real thing, whether it is one.
//
//   if (running_under_wine()) GTEST_SKIP() << "…";
#pragma once

#include <cstdint>

namespace norta {

// The machine's physical memory in bytes, or 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// True when this Windows program runs under wine; false on Linux and on real Windows.
bool running_under_wine();

// Whether a listening socket should set SO_REUSEADDR. On POSIX it only lets a restarted server
// bind over connections still in TIME_WAIT; on Windows it would let the socket take over a port
// that another program listens on, so there it stays off and a held port fails to bind.
bool listener_reuses_address();

}  // namespace norta
