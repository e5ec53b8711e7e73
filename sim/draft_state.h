// The draft routes' part of the simulator state (members of HikoonSim::State): the drafts that
// detail reads answer, keyed by the text form of their id, and what the create and update calls
// received. Guarded by State::mutex like every other member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace norta::sim {

// One draft as the detail call sees it.
struct SimDraft {
  std::optional<Json> model;       // the detail answer's "data"; std::nullopt: refused
  std::string refusal;             // the refusal's "message" when `model` is empty
  std::vector<std::string> names;  // album and song names it has had (created drafts only)
  bool listed = true;              // its row (if any) shows in the draft list
};

// The service's own "last_approve" member of a stored draft.
Json last_approve_member();

// The six seeded template drafts by id text, with `complete_id` the readable, complete one
// (0: all six refuse).
std::map<std::string, SimDraft> seeded_template_drafts(std::int64_t complete_id);

}  // namespace norta::sim
