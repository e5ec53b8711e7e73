// start_controlled_sim on Linux: a new simulator in this process.
#include "platform/files.h"
#include "support/sim_control.h"
#include "support/test_certs.h"

namespace norta::test {

// Without tls no certificate options are set and other_ca_file stays empty.
std::optional<ControlledSim> start_controlled_sim(bool tls) {
  sim::SimOptions options;
  options.test_control = true;
  HttpClientOptions client;
  std::string other_ca_file;
  if (tls) {
    const TestCerts& certs = test_certs();
    options.cert_file = path_to_utf8(certs.server_cert);
    options.key_file = path_to_utf8(certs.server_key);
    client.ca_file = path_to_utf8(certs.ca_cert);
    other_ca_file = path_to_utf8(certs.other_ca_cert);
  }
  auto sim = std::make_shared<sim::HikoonSim>(options);
  // The shared_ptr<void> keeps the deleter of the HikoonSim pointer it is made from, so dropping
  // the last copy still runs the simulator's own destructor.
  return ControlledSim{SimControl(sim->base_url(), client), other_ca_file, sim};
}

}  // namespace norta::test
