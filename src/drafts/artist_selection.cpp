#include "drafts/artist_selection.h"

#include <map>
#include <stdexcept>
#include <string>

#include "common/render_value.h"
#include "common/text.h"
#include "drafts/field_rules.h"

namespace norta {
namespace {

constexpr const char* kMissingPerformers = "缺少表演者，无法选择 Hikoon 所属艺人";
constexpr const char* kInvalidSelection = "Norta 传来的艺人选择无效，请重新选择所属艺人";

Json parse_pick_list(std::string_view selected_json) {
  if (selected_json.empty()) return Json::array();
  Json picks;
  try {
    picks = parse_json(selected_json);
  } catch (const std::exception&) {
    throw std::runtime_error(kInvalidSelection);
  }
  if (!picks.is_array()) throw std::runtime_error(kInvalidSelection);
  return picks;
}

std::string trimmed_text(const Json* value) {
  return value ? std::string(trim(render_value(*value))) : std::string();
}

}  // namespace

std::vector<SingerValue> selected_hikoon_singers(std::string_view artists,
                                                 std::string_view selected_json) {
  const std::vector<std::string> names = split_release_artists(artists);
  if (names.empty()) throw std::runtime_error(kMissingPerformers);

  const Json picks = parse_pick_list(selected_json);
  std::map<std::string, const Json*, std::less<>> by_name;
  for (const Json& pick : picks) {
    if (pick.is_object()) by_name[trimmed_text(first_truthy(pick, {"requested_name"}))] = &pick;
  }

  std::vector<SingerValue> singers;
  singers.reserve(names.size());
  for (const std::string& name : names) {
    const auto found = by_name.find(name);
    if (found == by_name.end() ||
        trimmed_text(first_truthy(*found->second, {"singer_id"})).empty()) {
      throw std::runtime_error("所属艺人“" + name +
                               "”尚未确认。请回 Norta 选择正确的 Hikoon 艺人后重试。");
    }
    singers.push_back(singer_value(name, *found->second));
  }
  return singers;
}

}  // namespace norta
