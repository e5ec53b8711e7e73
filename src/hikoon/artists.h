// Hikoon artist records: the normalised artist value that drafts carry in "tme_singers", and the
// lookup of the candidates that share a performer's name.
//
//   HikoonSession session = api_session(settings);
//   std::vector<SingerValue> candidates = hikoon_singer_candidates(session, "林夕");
//   candidates[0]["singer_id"];  // always a non-empty text
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "hikoon/session.h"

namespace norta {

// An ordered JSON object with exactly these members, in this order: "singer_name", "singer_id"
// (text), "singer_pic", "qq_music_homepage", "wangyi_homepage", "douyin_homepage",
// "qishui_homepage", "kugou_homepage", "qq_music_fans", "kugou_fans", "douyin_fans".
using SingerValue = Json;

// Builds the value from a name and a source record (a Hikoon artist row or a pick sent back by
// the web application): "singer_id" is the text form of the first truthy "singer_id" or
// "tmeSingerId" (else ""), "singer_pic" the first truthy "singer_pic" or "singerPic" as it is
// (else ""), and the homepage and fan members are copied unchanged (null when absent). A record
// that is not an object has no members.
SingerValue singer_value(std::string_view name, const Json& record);

// The first truthy of the record's "singer_name", "singerName" and "name", in text form and
// trimmed; "" when none is.
std::string singer_record_name(const Json& record);

// Hikoon's artists found for `name` (first page of 20 rows), in Hikoon's order, without the rows
// that carry no id. Nothing is de-duplicated. Throws the ConnectorError of hikoon_json for a
// non-JSON answer, a plain failure when the answer, its "data" or a row is not an object or the
// rows are not an array, and transport failures unchanged.
std::vector<SingerValue> hikoon_singer_candidates(HikoonSession& session, std::string_view name);

}  // namespace norta
