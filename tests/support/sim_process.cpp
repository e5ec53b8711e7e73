/*
 * Collects from environment variables the address, cookie and certificate files of a simulator
 * that is already running, and returns nothing when its URL is unset, empty or cannot be split.
 */
#include "support/sim_process.h"

#include "platform/http_rules.h"
#include "platform/user_paths.h"
#include "support/tls_cases.h"

namespace norta::test {

std::optional<SimProcess> sim_process() {
  const auto url = get_environment("NORTA_SIM_URL");
  if (!url || url->empty()) return std::nullopt;
  const auto parts = http_rules::split_url(*url);
  if (!parts) return std::nullopt;
  SimProcess sim;
  sim.base_url = *url;
  sim.port = parts->port;
  sim.cookie = get_environment("NORTA_SIM_COOKIE").value_or("");
  sim.ca_file = get_environment("NORTA_TEST_CA_FILE").value_or("");
  sim.other_ca_file = get_environment("NORTA_TEST_OTHER_CA_FILE").value_or("");
  // A case whose variable is unset or empty gets no entry, so a lookup in tls_case_urls can miss.
  for (const TlsCase& c : TLS_CASES) {
    const auto case_url = get_environment(tls_case_variable(c));
    if (case_url && !case_url->empty()) sim.tls_case_urls.emplace(c.name, *case_url);
  }
  return sim;
}

}  // namespace norta::test
