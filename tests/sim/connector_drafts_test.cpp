// The simulator against the connector's own draft code: what the connector builds must pass the
// simulator's strict checks, or end-to-end tests of the workflow would test the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "drafts/first_step_model.h"
#include "hikoon/draft_calls.h"
#include "hikoon/session.h"
#include "sim/hikoon_sim.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

// A simulator and a cookie file for it.
struct Account {
  Account() { settings.base_url = hikoon.base_url(); }

  // Template search, create, read and a full update, as the workflow does them.
  Json create_and_update(const std::string& song_name) {
    HikoonSession session = api_session(settings);
    const Json model = load_create_template(session);
    DraftFields fields;
    fields.song_name = song_name;
    fields.artist = "林间";
    fields.languages = "9,3";
    const SingerValue singer = singer_value("林间", Json{{"singer_id", 1093377}});
    MaterialIds files;
    files.audio = 90001;
    const Json body = create_payload_from_template(model, fields, files, singer);
    const Json created = hikoon_json(
        session.post_json("/legal/new-issue/create", write_json(body), std::chrono::seconds(60)),
        "创建专辑");
    EXPECT_EQ(created["code"], 0) << write_json(created);
    const Json album_id = created["data"]["album_id"];

    Json update = read_draft_detail(session, album_id, "读取新草稿")["data"];
    update.erase("last_approve");
    apply_draft_envelope(update);
    update["songList"][0]["name"] = song_name + "（Live）";
    const Json updated = hikoon_json(
        session.post_json("/legal/new-issue/update", write_json(update), std::chrono::seconds(60)),
        "保存授权信息");
    EXPECT_EQ(updated["code"], 0) << write_json(updated);
    return album_id;
  }

  sim::HikoonSim hikoon;
  Settings settings = build_settings();
  test::ScopedCookieFile cookie{sim::DEMO_COOKIE};
};

TEST(ConnectorDrafts, CreateAndUpdateBuiltOverEachKindOfTemplateAreAccepted) {
  struct Case {
    std::string_view name;
    std::int64_t complete_template;
  };
  const Case cases[] = {
      {"seeded template", sim::DEFAULT_COMPLETE_TEMPLATE},
      {"built-in model", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    sim::HikoonSim& sim = account.hikoon;
    sim.set_complete_template(c.complete_template);
    const Json album_id = account.create_and_update("晚风");
    // Only the seeded template's song carries a lyric head.
    EXPECT_EQ(sim.create_bodies().back()["songList"][0].contains("lyric_head"),
              c.complete_template != 0);
    const std::optional<Json> stored = sim.stored_draft(album_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["songList"][0]["name"], "晚风（Live）");
    EXPECT_EQ((*stored)["album"]["language"], 3);
    // The next search finds the draft just made in the list, and builds on it.
    const Json next = account.create_and_update("晨光");
    EXPECT_EQ(sim.create_bodies().back()["songList"][0]["name"], "晨光");
    EXPECT_NE(next, album_id);
  }
}

}  // namespace
}  // namespace norta
