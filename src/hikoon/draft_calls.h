// Hikoon's read calls on draft albums: the list of drafts awaiting submission and the detail of
// one draft. Both parse the answer with hikoon_json and apply no acceptance test; callers judge
// the envelope themselves.
//
//   Json answer = list_pending_drafts(session, "Song");  // exact-name matches only
//   for (const Json& row : listed_draft_rows(answer)) use(find_member(row, "id"));
//   Json detail = read_draft_detail(session, album_id, "读取新草稿");
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "hikoon/session.h"

namespace norta {

inline constexpr std::string_view DRAFT_LIST_ACTION = "Hikoon /legal/new-issue/list";
inline constexpr std::string_view DRAFT_DETAIL_ACTION = "Hikoon /legal/new-issue/detail";

// GET "/legal/new-issue/list" with "scene" "manage", "load" "album", "tab" "apply", "state" "1",
// "page" 1, "limit" 100 and, with `keyword`, "keyword" and "match_type" "exact"; time-out 30 s.
// The answer as parsed by hikoon_json(…, DRAFT_LIST_ACTION), of whatever JSON type.
Json list_pending_drafts(HikoonSession& session,
                         std::optional<std::string_view> keyword = std::nullopt);

// The rows of a list answer: its "data" "list", every row an object. An absent or null "data" or
// "list" gives no rows. JSON of another shape fails with a plain failure naming the call and the
// part: an answer or "data" that is not an object, a "list" that is not an array, a row that is
// not an object ("Hikoon /legal/new-issue/list的草稿列表不是数组").
const Json& listed_draft_rows(const Json& answer);

// GET "/legal/new-issue/detail" with "id" = render_value(album_id) and "scene" "all"; time-out
// 30 s. The answer as parsed by hikoon_json(…, action).
Json read_draft_detail(HikoonSession& session, const Json& album_id, std::string_view action);

}  // namespace norta
