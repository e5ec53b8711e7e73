// The hikoon-sim process a test driver started (scripts/windows-tests.sh), for test programs that
// cannot start the simulator in-process (the Windows build). The driver names it in the
// environment: NORTA_SIM_URL ("https://127.0.0.1:{port}"), NORTA_SIM_COOKIE (its demo cookie),
// NORTA_TEST_CA_FILE (the authority that signed its certificate), NORTA_TEST_OTHER_CA_FILE
// (an unrelated authority), and one more simulator per TLS certificate case of
// support/tls_cases.h (NORTA_TLS_CASE_EXPIRED and so on: its base URL).
//
//   const auto sim = sim_process();
//   if (!sim) GTEST_SKIP() << SIM_PROCESS_MISSING;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norta::test {

struct SimProcess {
  std::string base_url;
  std::uint16_t port = 0;
  std::string cookie;
  std::string ca_file;
  std::string other_ca_file;
  std::map<std::string, std::string, std::less<>> tls_case_urls;  // by TlsCase name
};

inline constexpr std::string_view SIM_PROCESS_MISSING =
    "needs a hikoon-sim started by the test driver (scripts/windows-tests.sh sets NORTA_SIM_URL); "
    "the Linux tests start one in-process instead";

// The simulator named by the environment, or nullopt when the driver started none.
std::optional<SimProcess> sim_process();

}  // namespace norta::test
