// Hikoon's artist query: GET /legal/new-issue/singer-query, a paged search of the artist
// catalogue by name.
#include <charconv>
#include <string>

#include "common/render_value.h"
#include "sim/routes.h"

namespace norta::sim {
namespace {

constexpr std::string_view kSingerQueryPath = "/legal/new-issue/singer-query";

// The name under which Hikoon lists a row: the first non-empty of its name members.
std::string row_name(const Json& row) {
  const Json* name = first_truthy(row, {"singer_name", "singerName", "name"});
  return name ? render_value(*name) : std::string();
}

SimResponse singer_query(const SimRequest& request, HikoonSim::State& state) {
  if (std::optional<SimResponse> refusal = check_standard_headers(request, state)) {
    return *refusal;
  }
  const std::optional<std::string> name = request.query("singerName");
  if (!name) return http_error(400, "missing query parameter: singerName");
  const std::optional<long> page = positive_number(request.query("page").value_or(""));
  const std::optional<long> size = positive_number(request.query("size").value_or(""));
  if (!page || !size) return http_error(400, "bad query parameter: page or size");

  Json matching = Json::array();
  bool paginator = false;
  {
    std::lock_guard lock(state.mutex);
    for (const Json& row : state.singers) {
      if (row_name(row).find(*name) != std::string::npos) matching.push_back(row);
    }
    paginator = state.singers_in_paginator;
  }
  Json rows = Json::array();
  const auto first = static_cast<std::size_t>(*page - 1) * static_cast<std::size_t>(*size);
  for (std::size_t i = first; i < matching.size() && rows.size() < static_cast<std::size_t>(*size);
       ++i) {
    rows.push_back(matching[i]);
  }

  Json data = Json::object();
  if (paginator) {
    data["current_page"] = *page;
    data["data"] = std::move(rows);
    data["per_page"] = *size;
    data["total"] = matching.size();
  } else {
    data["list"] = std::move(rows);
    data["total"] = matching.size();
    data["page"] = *page;
    data["size"] = *size;
  }
  return ok_response(std::move(data));
}

}  // namespace

std::vector<Json> demo_singer_rows() {
  return {
      // Two artists share the name 林夕: one with a numeric id, one with a text id and its
      // picture under the camel-case name.
      Json::parse(R"({"singer_id": 10086, "singer_name": "林夕",
        "singer_pic": "https://y.gtimg.cn/music/photo_new/T001R300x300M000003aQYLo2x8izP.jpg",
        "qq_music_homepage": "https://y.qq.com/n/ryqq/singer/003aQYLo2x8izP",
        "wangyi_homepage": null, "douyin_homepage": "", "qishui_homepage": null,
        "kugou_homepage": null, "qq_music_fans": 120345, "kugou_fans": null, "douyin_fans": 0})"),
      Json::parse(R"({"singer_id": "20417", "singer_name": "林夕", "singer_pic": "",
        "singerPic": "https://p1.music.126.net/lin-xi-2.jpg",
        "wangyi_homepage": "https://music.163.com/#/artist?id=20417", "qq_music_fans": "3.2万",
        "kugou_fans": 5120})"),
      // Only Tencent Music's id, under the camel-case names.
      Json::parse(R"({"tmeSingerId": 30501, "singerName": "陈奕迅",
        "singerPic": "https://y.gtimg.cn/music/photo_new/T001R300x300M000eason.jpg",
        "kugou_homepage": "https://www.kugou.com/singer/info/3060/", "kugou_fans": 8800000,
        "douyin_homepage": "https://www.douyin.com/user/eason", "douyin_fans": 2500000})"),
      // An empty own id beside Tencent Music's id as text.
      Json::parse(R"({"singer_id": 0, "tmeSingerId": "40777", "name": "Tavimor Band",
        "singer_pic": null, "qishui_homepage": "https://qishui.douyin.com/s/tavimor"})"),
      // Still under review: no id yet.
      Json::parse(R"({"singer_id": null, "singer_name": "林夕", "singer_pic": "",
        "qq_music_fans": null})"),
      // A name stored with spaces around it.
      Json::parse(R"({"singer_id": 50012, "singer_name": " 周深 ", "singer_pic": "",
        "qq_music_homepage": "https://y.qq.com/n/ryqq/singer/zhoushen", "qq_music_fans": 9100000})"),
  };
}

std::optional<SimResponse> handle_artist_route(SimRequest& request, HikoonSim::State& state) {
  if (request.path != kSingerQueryPath) return std::nullopt;
  if (request.method != "GET") return http_error(405, "method not allowed");
  return singer_query(request, state);
}

}  // namespace norta::sim
