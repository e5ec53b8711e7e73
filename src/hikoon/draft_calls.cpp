#include "hikoon/draft_calls.h"

#include <chrono>
#include <string>

#include "common/render_value.h"

namespace norta {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds READ_TIMEOUT = 30s;

}  // namespace

Json list_pending_drafts(HikoonSession& session, std::optional<std::string_view> keyword) {
  QueryPairs query = {{"scene", "manage"}, {"load", "album"}, {"tab", "apply"},
                      {"state", "1"},      {"page", "1"},     {"limit", "100"}};
  if (keyword) {
    query.emplace_back("keyword", std::string(*keyword));
    query.emplace_back("match_type", "exact");
  }
  return hikoon_json(session.get("/legal/new-issue/list", query, READ_TIMEOUT), DRAFT_LIST_ACTION);
}

const Json& listed_draft_rows(const Json& answer) {
  static const Json no_rows = Json::array();
  const Json* data = find_member(answer, "data");
  const Json* rows = data ? find_member(*data, "list") : nullptr;
  return rows && rows->is_array() ? *rows : no_rows;
}

Json read_draft_detail(HikoonSession& session, const Json& album_id, std::string_view action) {
  return hikoon_json(session.get("/legal/new-issue/detail",
                                 {{"id", render_value(album_id)}, {"scene", "all"}}, READ_TIMEOUT),
                     action);
}

}  // namespace norta
