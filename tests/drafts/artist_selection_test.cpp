/*
 * Tests how the performers in a text field are matched with the artist picks sent as a JSON list.
 * The field decides who is needed and in which order; the list only supplies confirmed ids, and
 * one performer without such an id fails the whole selection. A helper turns each result or
 * failure into one string, so a single table covers both. Further tests pin the complete value
 * built for a singer and the nesting bound of the list.
 */
#include "drafts/artist_selection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace norta {
namespace {

constexpr std::string_view kMissing = "缺少表演者，无法选择 Hikoon 所属艺人";
constexpr std::string_view kInvalid = "Norta 传来的艺人选择无效，请重新选择所属艺人";

// The text names the first performer without a usable pick, so the table can tell which one
// stopped the selection.
std::string unconfirmed(std::string_view name) {
  return "所属艺人“" + std::string(name) + "”尚未确认。请回 Norta 选择正确的 Hikoon 艺人后重试。";
}

// The failure text of a selection, or "ok:" followed by the chosen ids joined by "|".
std::string outcome(std::string_view artists, std::string_view selected) {
  try {
    std::string ids = "ok:";
    for (const SingerValue& value : selected_hikoon_singers(artists, selected)) {
      // "ok:" is three characters long, so a longer string already holds an id and needs a
      // separator.
      if (ids.size() > 3) ids += "|";
      // get throws when the id is not a text, so a pick's number 1 must have become "1" for the
      // case to pass.
      ids += value["singer_id"].get<std::string>();
    }
    return ids;
  } catch (const ConnectorError& error) {
    // Gives a ConnectorError a text that no case expects, so an invalid selection has to be
    // reported as a plain failure.
    return std::string("unexpected ConnectorError: ") + error.what();
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(SelectedHikoonSingers, ChecksEveryPerformerHasAConfirmedPick) {
  struct Case {
    std::string_view name;
    std::string_view artists;
    std::string_view selected;
    std::string out;
  };
  // The last pick for a name counts even when it is worse: id 1 followed by id 0 leaves A
  // unconfirmed. Ids are tested for blankness but passed on untrimmed, so " 42 " keeps its spaces,
  // while requested names are trimmed and a number such as 123 matches the performer "123". An
  // empty text means no picks, but two spaces are invalid JSON. With no performers and a bad list,
  // the missing performer is reported.
  const Case cases[] = {
      {"one pick per performer in field order", "B，A",
       R"([{"requested_name": "A", "singer_id": 1}, {"requested_name": "B", "singer_id": "2"}])",
       "ok:2|1"},
      {"second performer without pick", "A，B", R"([{"requested_name": "A", "singer_id": 1}])",
       unconfirmed("B")},
      {"later pick of a name wins", "A",
       R"([{"requested_name": "A", "singer_id": 1}, {"requested_name": "A", "singer_id": 2}])",
       "ok:2"},
      {"later unconfirmed pick wins too", "A",
       R"([{"requested_name": "A", "singer_id": 1}, {"requested_name": "A", "singer_id": 0}])",
       unconfirmed("A")},
      {"tencent id alone is not confirmed", "A", R"([{"requested_name": "A", "tmeSingerId": 7}])",
       unconfirmed("A")},
      {"zero id is not confirmed", "A",
       R"([{"requested_name": "A", "singer_id": 0, "tmeSingerId": 7}])", unconfirmed("A")},
      {"blank id is not confirmed", "A", R"([{"requested_name": "A", "singer_id": "  "}])",
       unconfirmed("A")},
      {"spaced id kept untrimmed", "A", R"([{"requested_name": "A", "singer_id": " 42 "}])",
       "ok: 42 "},
      {"requested name trimmed and in text form", "123，B",
       R"([{"requested_name": 123, "singer_id": 1}, {"requested_name": "\u3000B ", "singer_id": 2}])",
       "ok:1|2"},
      {"names compared exactly", "a", R"([{"requested_name": "A", "singer_id": 1}])",
       unconfirmed("a")},
      {"elements that are not objects skipped", "A",
       R"([1, "A", null, [], {"requested_name": "A", "singer_id": 5}])", "ok:5"},
      {"falsy requested name matches nobody", "0", R"([{"requested_name": 0, "singer_id": 1}])",
       unconfirmed("0")},
      {"repeated performer once", "A, A ,A", R"([{"requested_name": "A", "singer_id": 3}])",
       "ok:3"},
      {"empty list means no picks", "A，B", "", unconfirmed("A")},
      {"empty array", "A", "[]", unconfirmed("A")},
      {"object instead of array", "A", "{}", std::string(kInvalid)},
      {"spaces only", "A", "  ", std::string(kInvalid)},
      {"not json", "A", "[{", std::string(kInvalid)},
      {"scalar", "A", "1", std::string(kInvalid)},
      {"separators only", "，,", "[]", std::string(kMissing)},
      {"performers checked before the list", "", "{}", std::string(kMissing)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.artists, c.selected), c.out) << c.name;
  }
}

TEST(SelectedHikoonSingers, BuildsValueFromFieldNameAndPick) {
  const std::vector<SingerValue> singers = selected_hikoon_singers(
      "林夕", R"([{"requested_name": "林夕", "singer_name": "林夕（Hikoon）", "singer_id": 10086,
                   "singerPic": "p.jpg", "kugou_fans": 12, "tmeSingerId": 1}])");
  ASSERT_EQ(singers.size(), 1u);
  // Comparing the written text also fixes the member order and the nulls for absent links and
  // counts. The name comes from the performer field, not from the pick's `singer_name`; the id
  // 10086 becomes text, and `tmeSingerId` is dropped.
  EXPECT_EQ(write_json(singers[0]),
            R"({"singer_name": "林夕", "singer_id": "10086", "singer_pic": "p.jpg", )"
            R"("qq_music_homepage": null, "wangyi_homepage": null, "douyin_homepage": null, )"
            R"("qishui_homepage": null, "kugou_homepage": null, "qq_music_fans": null, )"
            R"("kugou_fans": 12, "douyin_fans": null})");
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(SelectedHikoonSingers, BoundsPickListsOnlyByTheJsonDepthBound) {
  // Long lists and wide picks are read whole: the request body's limit bounds them already.
  std::string members;
  // Two thousand members in one object make the pick wide without making it deep.
  for (std::size_t i = 0; i < 2000; ++i) members += "\"k" + std::to_string(i) + "\": 0, ";
  const std::string wide = R"([{)" + members + R"("requested_name": "A", "singer_id": 1}])";
  const std::string padded = wide + std::string(std::size_t{2} << 20, ' ');  // 2 MiB
  EXPECT_EQ(outcome("A", wide), "ok:1");
  EXPECT_EQ(outcome("A", padded), "ok:1");

  // Nesting: the list and its picks take two levels of the reader's bound.
  const auto nested = [&](std::size_t depth) {
    // The outer list and the object are two levels, so depth - 2 brackets bring the total to
    // `depth`. A depth below 2 would wrap round, as the type is unsigned.
    return R"([{"requested_name": "A", "singer_id": 1, "kugou_fans": )" + repeated("[", depth - 2) +
           repeated("]", depth - 2) + "}]";
  };
  EXPECT_EQ(outcome("A", nested(MAX_JSON_DEPTH)), "ok:1");
  // One level over the bound rejects the whole list, even though the id itself is good.
  EXPECT_EQ(outcome("A", nested(MAX_JSON_DEPTH + 1)), kInvalid);
  // Unclosed brackets far beyond the bound must give the ordinary invalid text and not exhaust the
  // stack.
  EXPECT_EQ(outcome("A", repeated("[", 200000)), kInvalid);
}

}  // namespace
}  // namespace norta
