// Hikoon's first-step draft model: the request envelope every create and update body carries,
// the built-in empty model, the search for a template draft in the account, and the create body
// built from a template and the release fields.
//
// Hikoon refuses sparse first-step objects, so the create body is never built from nothing: it
// is a readable draft's stored model (or the built-in copy of an empty one) with every
// release-specific value overwritten. Setting a member keeps the place of one already present
// and appends a new one.
//
//   HikoonSession session = api_session(settings);
//   Json model = load_create_template(session);
//   Json body = create_payload_from_template(model, fields, ids, singers.front());
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "drafts/draft_fields.h"
#include "hikoon/artists.h"
#include "hikoon/session.h"

namespace norta {

inline constexpr std::string_view SUBJECT_NO = "KQDWRT";
inline constexpr std::int64_t BRAND_ID = 3624710;
// Drafts tried as templates, in this order, before those the account lists.
inline constexpr std::array<std::int64_t, 6> CREATE_TEMPLATE_IDS = {236703, 236696, 236693,
                                                                    236687, 236650, 236175};
inline constexpr std::string_view INTRODUCTION_TEXT = "新歌上线，欢迎收听";
inline constexpr std::string_view COPYRIGHT_END_DATE = "2027-12-31";
// A song's copyright sections, in the order the draft body holds them.
inline constexpr std::string_view COPYRIGHT_BLOCKS[] = {"recording", "lyrics", "composing"};

// A file id as a draft body holds it: the number, or null when there is none.
Json id_or_null(const std::optional<std::int64_t>& id);

// Sets the DraftEnvelope members on a create or update body, in order: "from" "legal", "draft" 1,
// "is_manager" 1, "tag" "manage", "scene" "all", "songs_del" [], "singer_sources" [],
// "groupList" []. "draft" is always 1: no body the connector sends asks for a review.
void apply_draft_envelope(Json& body);

// The built-in empty model {"album", "songList" (one song), "groupList"}. Every call returns a new,
// independent value.
Json fallback_create_template();

// The "data" of the first readable, complete draft (accepted, with a non-empty "album" and
// "songList") among CREATE_TEMPLATE_IDS and then the non-empty ids of the account's listed drafts,
// or a fresh built-in model. One list read first, then one detail read per candidate whose text
// form (render_value) was not tried yet. A non-JSON answer ends the search with the
// ConnectorError of hikoon_json, an answer that is JSON but not an object with a plain failure;
// refused and incomplete drafts are passed over.
Json load_create_template(HikoonSession& session);

// The create body: a deep copy of `template_model` cut to its first song, stripped of the
// account's own members, with the release values, the material ids in `files` and `singer` set,
// and the envelope applied. `template_model` is not changed. Throws the platform's description
// when the template's first song lacks a copyright block.
Json create_payload_from_template(const Json& template_model, const DraftFields& fields,
                                  const MaterialIds& files, const SingerValue& singer);

}  // namespace norta
