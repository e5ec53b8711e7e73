// The check of the user's artist picks: every performer named in the release's "artist" field
// must have a pick, confirmed with a Hikoon artist id, in the "selectedArtists" form field.
//
//   std::vector<SingerValue> singers =
//       selected_hikoon_singers(fields.artist, fields.selected_artists);
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "hikoon/artists.h"

namespace norta {

// Pick lists longer than this are refused as invalid before they are parsed. Real lists hold a
// few hundred bytes per performer.
inline constexpr std::size_t MAX_SELECTED_ARTISTS_BYTES = std::size_t{1} << 20;
// Parsing keeps member order, which makes each object's parse quadratic in its member count, and
// copies values recursively; pick lists beyond these bounds are refused as invalid as well.
inline constexpr std::size_t MAX_SELECTED_ARTISTS_MEMBERS = 256;  // per object
inline constexpr std::size_t MAX_SELECTED_ARTISTS_DEPTH = 32;

// One SingerValue per performer of `artists` (split by the release rules), in that order, each
// built from the performer's name and its pick in `selected_json` (a JSON array of objects keyed
// by "requested_name"). An empty `selected_json` counts as "[]". Throws a plain failure with the
// fixed message when there are no performers, when the pick list is not a JSON array, or when a
// performer has no pick with a non-blank "singer_id".
std::vector<SingerValue> selected_hikoon_singers(std::string_view artists,
                                                 std::string_view selected_json);

}  // namespace norta
