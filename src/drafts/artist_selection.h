// The check of the user's artist picks: every performer named in the release's "artist" field
// must have a pick, confirmed with a Hikoon artist id, in the "selectedArtists" form field.
//
//   std::vector<SingerValue> singers =
//       selected_hikoon_singers(fields.artist, fields.selected_artists);
#pragma once

#include <string_view>
#include <vector>

#include "hikoon/artists.h"

namespace norta {

// One SingerValue per performer of `artists` (split by the release rules), in that order, each
// built from the performer's name and its pick in `selected_json` (a JSON array of objects keyed
// by "requested_name"). An empty `selected_json` counts as "[]". Throws a plain failure with the
// fixed message when there are no performers, when the pick list is not a JSON array, or when a
// performer has no pick with a non-blank "singer_id". The list is bounded only by the request
// body's limit and the JSON reader's depth bound (MAX_JSON_DEPTH).
std::vector<SingerValue> selected_hikoon_singers(std::string_view artists,
                                                 std::string_view selected_json);

}  // namespace norta
