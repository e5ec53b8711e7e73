// start_controlled_sim on Windows: the simulator process that the test driver started with
// --test-control (scripts/windows-tests.sh).
#include "support/sim_control.h"
#include "support/sim_process.h"

namespace norta::test {

std::optional<ControlledSim> start_controlled_sim(bool /*tls: the process always serves HTTPS*/) {
  const std::optional<SimProcess> process = sim_process();
  if (!process) return std::nullopt;
  return ControlledSim{SimControl(process->base_url, {.ca_file = process->ca_file}),
                       process->other_ca_file, nullptr};
}

}  // namespace norta::test
