#include "hikoon/artists.h"

#include <chrono>
#include <stdexcept>

#include "common/render_value.h"
#include "common/text.h"
#include "hikoon/envelope.h"

namespace norta {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSingerQueryPath = "/legal/new-issue/singer-query";

// Copied unchanged from the record, null when absent.
constexpr std::string_view kCopiedMembers[] = {
    "qq_music_homepage", "wangyi_homepage", "douyin_homepage", "qishui_homepage",
    "kugou_homepage",    "qq_music_fans",   "kugou_fans",      "douyin_fans",
};

std::string text_form(const Json* value) { return value ? render_value(*value) : std::string(); }

}  // namespace

SingerValue singer_value(std::string_view name, const Json& record) {
  SingerValue value = Json::object();
  value["singer_name"] = std::string(name);
  value["singer_id"] = text_form(first_truthy(record, {"singer_id", "tmeSingerId"}));
  const Json* picture = first_truthy(record, {"singer_pic", "singerPic"});
  value["singer_pic"] = picture ? *picture : Json("");
  for (const std::string_view member : kCopiedMembers) {
    const Json* copied = find_member(record, member);
    value[std::string(member)] = copied ? *copied : Json(nullptr);
  }
  return value;
}

std::string singer_record_name(const Json& record) {
  return std::string(trim(text_form(first_truthy(record, {"singer_name", "singerName", "name"}))));
}

std::vector<SingerValue> hikoon_singer_candidates(HikoonSession& session, std::string_view name) {
  const std::string action = "艺人查询（" + std::string(name) + "）";
  const HttpResponse response = session.get(
      kSingerQueryPath, {{"singerName", std::string(name)}, {"page", "1"}, {"size", "20"}}, 30s);
  const Json answer = hikoon_json(response, action);
  if (!answer.is_object()) throw std::runtime_error(action + "的回答不是 JSON 对象");

  const Json* data = envelope_data(answer);
  if (data && !data->is_object()) throw std::runtime_error(action + "的 data 不是 JSON 对象");
  const Json* rows = data ? first_truthy(*data, {"list", "data"}) : nullptr;
  if (rows == nullptr) return {};
  if (!rows->is_array()) throw std::runtime_error(action + "的艺人列表不是数组");

  std::vector<SingerValue> candidates;
  for (const Json& row : *rows) {
    if (!row.is_object()) throw std::runtime_error(action + "的艺人记录不是 JSON 对象");
    SingerValue candidate = singer_value(singer_record_name(row), row);
    if (!candidate["singer_id"].get_ref<const std::string&>().empty()) {
      candidates.push_back(std::move(candidate));
    }
  }
  return candidates;
}

}  // namespace norta
