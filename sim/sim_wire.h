// What hikoon-sim shares with test programs that cannot link the simulator itself (the Windows
// build reaches a simulator process): the recorded request's accessors and the JSON forms of the
// test-only control interface.
//
// The control interface is served only when the simulator is started with test control on
// (SimOptions::test_control, `hikoon-sim --test-control`); its requests are neither recorded nor
// faulted. Every path begins with CONTROL_PREFIX:
//
//   POST   /__sim/faults               body: fault_json        adds a fault (HikoonSim::add_fault)
//   DELETE /__sim/faults                                       clears every fault
//   GET    /__sim/requests?path_prefix=P                       requests whose path begins with P,
//                                                              as an array of request_json
//   DELETE /__sim/requests                                     clears the recorded requests
//   POST   /__sim/storage-credentials  body: credential_json   valid like a handed-out set
//   GET    /__sim/objects?bucket=B&key=K                       stored_object_json, or 404
//   GET    /__sim/uploads?bucket=B&key=K                       object_uploads_json
//   POST   /__sim/holds/release?name=N                         releases a hold (release_hold)
//   GET    /__sim/holds/wait?name=N&count=C&timeout_ms=T       {"reached": n} once C requests
//                                                              have reached the hold, or after T
//                                                              ms with fewer (wait_until_held)
//
// A body that does not have the form answers 400; a success without a body answers 204.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "sim/hikoon_sim.h"

namespace norta::sim {

inline constexpr std::string_view CONTROL_PREFIX = "/__sim/";

// The first value of `name` in the query of `target`, form-decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// The JSON forms: members named as the fields, delays in milliseconds ("delay_ms", "trickle_ms"),
// optional fields absent when unset. A recorded request goes without its body. The readers take any
// subset of the members (the rest keep their defaults) and throw (a std::exception) for a body
// that is not an object, an unknown member or a member of the wrong type.
Json fault_json(const Fault& fault);
Fault fault_from_json(const Json& json);
Json request_json(const RecordedRequest& request);
RecordedRequest request_from_json(const Json& json);
Json credential_json(const SimStorageCredential& credential);
SimStorageCredential credential_from_json(const Json& json);
Json stored_object_json(const SimStoredObject& object);
SimStoredObject stored_object_from_json(const Json& json);
Json object_uploads_json(const SimObjectUploads& uploads);
SimObjectUploads object_uploads_from_json(const Json& json);

}  // namespace norta::sim
