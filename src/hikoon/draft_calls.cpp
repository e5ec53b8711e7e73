#include "hikoon/draft_calls.h"

#include <chrono>
#include <stdexcept>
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
  const std::string action(DRAFT_LIST_ACTION);
  if (!answer.is_object()) throw std::runtime_error(action + "的回答不是 JSON 对象");
  const Json* data = find_member(answer, "data");
  if (data == nullptr || data->is_null()) return no_rows;
  if (!data->is_object()) throw std::runtime_error(action + "的 data 不是 JSON 对象");
  const Json* rows = find_member(*data, "list");
  if (rows == nullptr || rows->is_null()) return no_rows;
  if (!rows->is_array()) throw std::runtime_error(action + "的草稿列表不是数组");
  for (const Json& row : *rows) {
    if (!row.is_object()) throw std::runtime_error(action + "的草稿记录不是 JSON 对象");
  }
  return *rows;
}

Json read_draft_detail(HikoonSession& session, const Json& album_id, std::string_view action) {
  return hikoon_json(session.get("/legal/new-issue/detail",
                                 {{"id", render_value(album_id)}, {"scene", "all"}}, READ_TIMEOUT),
                     action);
}

}  // namespace norta
