// POST "/drafts" and GET "/draft-status" end to end: the real server on an ephemeral loopback
// port, saving through hikoon-sim with its storage on the same port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/json.h"
#include "common/render_value.h"
#include "norta/test_paths.h"
#include "platform/access_rights.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/user_paths.h"
#include "service/draft_runs.h"
#include "service/server.h"
#include "sim/hikoon_sim.h"
#include "support/gate.h"
#include "support/leaving_page.h"
#include "support/release_form.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using Part = test::FormPart;

std::string multipart_body(const std::vector<Part>& parts) {
  return test::FormBuilder().parts(parts).end().take();
}

// A release of these audio files, each of the bytes "RIFF-{name}", its fields from `fields`.
std::vector<Part> release(const std::vector<std::string>& audio, test::Release fields = {}) {
  fields.audio.clear();
  for (const std::string& name : audio) fields.audio.emplace_back(name, "RIFF-" + name);
  return test::release_parts(fields);
}

std::vector<Part> without(std::vector<Part> parts, std::string_view name) {
  std::erase_if(parts, [name](const Part& part) { return part.name == name; });
  return parts;
}

std::vector<Part> with(std::vector<Part> parts, Part more) {
  parts.push_back(std::move(more));
  return parts;
}

struct Answer {
  int status = 0;
  Json body;
};

// Every client it makes runs requests with their time-outs divided by `factor`: the product's own
// time-outs at a test's scale.
class ScaledTimeOutClient final : public HttpClient {
 public:
  ScaledTimeOutClient(std::unique_ptr<HttpClient> inner, int factor)
      : inner_(std::move(inner)), factor_(factor) {}
  static HttpClientFactory factory(int factor) {
    return [factor](const HttpClientOptions& options) -> std::unique_ptr<HttpClient> {
      return std::make_unique<ScaledTimeOutClient>(make_http_client(options), factor);
    };
  }
  HttpResponse perform(const HttpRequest& request) override {
    HttpRequest scaled = request;
    scaled.timeout /= factor_;
    scaled.total_timeout /= factor_;
    scaled.minimum_rate.window /= factor_;
    return inner_->perform(scaled);
  }

 private:
  std::unique_ptr<HttpClient> inner_;
  int factor_;
};

class DraftRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The requests' temporary folders go to a folder of this test's own.
    saved_tmpdir_ = get_environment("TMPDIR");
    set_environment("TMPDIR", path_to_utf8(tmp_.path()));
    Settings settings;
    settings.base_url = sim_.base_url();
    settings.storage_scheme = "http";
    settings.storage_domain = "localhost:" + std::to_string(sim_.port());
    settings.stamper = "张三-13800000000";
    settings.web_origins = {"https://norta.example"};
    settings.port = 0;
    context_ = std::make_shared<RouteContext>(settings);
    context_->lookup_sleep = [](std::chrono::milliseconds) {};
    server_ = Server::start(context_);
  }

  void TearDown() override {
    server_.reset();
    if (saved_tmpdir_) {
      set_environment("TMPDIR", *saved_tmpdir_);
    } else {
      unset_environment("TMPDIR");
    }
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }

  Answer post(const std::string& target, const std::vector<Part>& parts, HttpHeaders headers = {}) {
    HttpRequest request;
    request.method = "POST";
    request.url = url(target);
    request.headers = std::move(headers);
    request.headers.emplace_back("Content-Type", test::form_content_type());
    request.body = multipart_body(parts);
    request.timeout = 60s;
    const HttpResponse response = make_http_client({})->perform(request);
    return {response.status, Json::parse(response.body)};
  }

  Answer get(const std::string& target) {
    HttpRequest request;
    request.url = url(target);
    const HttpResponse response = make_http_client({})->perform(request);
    return {response.status, Json::parse(response.body)};
  }

  // Polls the job until it leaves "processing" (at most 30 s). With `until_known`, an id still
  // unknown (404) is polled on too: its request may not have reached the route yet.
  Answer finished_job(const std::string& id, bool until_known = false) {
    Answer answer;
    for (int i = 0; i < 600; ++i) {
      answer = get("/draft-status?requestId=" + id);
      if (until_known && answer.status == 404) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (answer.body.value("status", "") != "processing") return answer;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }

  // Names of "norta-hikoon-" folders left in the test's temporary folder.
  std::vector<std::string> request_folders() const {
    return test::entries_starting_with(tmp_.path(), DRAFT_FOLDER_PREFIX);
  }

  sim::HikoonSim sim_;
  test::ScopedCookieFile cookie_{sim::DEMO_COOKIE};
  test::TempDir tmp_;
  std::optional<std::string> saved_tmpdir_;
  std::shared_ptr<RouteContext> context_;
  std::unique_ptr<Server> server_;
};

TEST_F(DraftRouteTest, SavesAOneFileReleaseSynchronously) {
  const Answer answer = post("/drafts", release({"晴天.wav"}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, Json::parse(R"({"ok": true, "albumId": 310001})"));

  const std::optional<Json> stored = sim_.stored_draft(310001);
  ASSERT_TRUE(stored);
  const Json& song = (*stored)["songList"][0];
  EXPECT_EQ(song["name"], "晴天");
  EXPECT_EQ(song["planer"], Json::array({"Oskuro"}));
  EXPECT_EQ((*stored)["album"]["stamper"], "张三-13800000000");
  for (const Json& body : sim_.update_bodies()) EXPECT_EQ(body["draft"], 1);
  for (const Json& body : sim_.create_bodies()) EXPECT_EQ(body["draft"], 1);
  EXPECT_TRUE(request_folders().empty());
}

TEST_F(DraftRouteTest, ThreeFilesBecomeThreeSongsOfAnEp) {
  const Answer answer =
      post("/drafts?requestId=",  // an empty id runs synchronously
           with(release({"A（Live）.wav", "B.wav", "C-02.wav"}), {"audioCount", "3"}));
  ASSERT_EQ(answer.status, 200) << answer.body.dump();

  const Json update = sim_.update_bodies().at(0);
  EXPECT_EQ(update["album"]["album_type"], "ep");
  const Json& songs = update["songList"];
  ASSERT_EQ(songs.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {{"A", "Live"}, {"B", ""}, {"C", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(songs[i]["name"], expected[i].first) << i;
    EXPECT_EQ(songs[i]["version_note"], expected[i].second) << i;
    EXPECT_EQ(songs[i].contains("expanded"), i > 0) << i;
  }
  EXPECT_EQ(sim_.stored_draft(310001).value()["songList"].size(), 3u);
}

TEST_F(DraftRouteTest, AsynchronousDraftIsPolledFromProcessingToSuccess) {
  sim::Fault held_create;
  held_create.path = "/legal/new-issue/create";
  held_create.hold = "create";
  held_create.times = 1;
  sim_.add_fault(held_create);

  const Answer accepted = post("/drafts?requestId=r1", release({"晴天.wav"}));
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body,
            Json::parse(R"({"ok": true, "status": "processing", "requestId": "r1"})"));
  // While the create call waits for Hikoon, the entry says so, with every file stored (15 bytes
  // of audio, 3 of cover, 4 of contract).
  ASSERT_TRUE(sim_.wait_until_held("create", 1, test::Gate::DEADLINE));
  const Answer pending = get("/draft-status?requestId=r1");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, Json::parse(R"({"status": "processing", "progress": {"phase": "create",
                                          "bytesSent": 22, "bytesTotal": 22}})"));
  sim_.release_hold("create");

  const Answer done = finished_job("r1");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, Json::parse(R"({"status": "success", "ok": true, "albumId": 310001})"));
  EXPECT_TRUE(request_folders().empty());
  // The entry stays for the life of the process.
  EXPECT_EQ(get("/draft-status?requestId=r1").body, done.body);
}

// The "progress" member of a processing entry, followed through the route: each file in turn,
// with the bytes stored before it, seen while its storage credential request waits for Hikoon.
TEST_F(DraftRouteTest, ProcessingEntryCarriesTheJobsProgress) {
  constexpr int FILES = 5;
  for (int file = 1; file <= FILES; ++file) {
    sim::Fault held_token;
    held_token.path = "/file/getCosToken";
    held_token.hold = "token-" + std::to_string(file);
    held_token.times = 1;
    sim_.add_fault(held_token);
  }

  // Audio of 10 and 11 bytes, cover 3, lyrics 7, contract 4: 35 bytes in 5 files.
  std::vector<Part> parts =
      release({"A.wav", "BB.wav"}, {.song_name = "A", .fields = {{"audioCount", "2"}}});
  parts.push_back({"lyrics", "lyrics!", "词.txt"});
  ASSERT_EQ(post("/drafts?requestId=p1", parts).status, 202);

  const std::uint64_t sent_before[] = {0, 10, 21, 24, 31};
  for (int file = 1; file <= FILES; ++file) {
    const std::string hold = "token-" + std::to_string(file);
    ASSERT_TRUE(sim_.wait_until_held(hold, 1, test::Gate::DEADLINE)) << hold;
    const Answer answer = get("/draft-status?requestId=p1");
    EXPECT_EQ(answer.body,
              Json::parse(R"({"status": "processing", "progress": {"phase": "upload", "file": )" +
                          std::to_string(file) + R"(, "files": 5, "bytesSent": )" +
                          std::to_string(sent_before[file - 1]) + R"(, "bytesTotal": 35}})"));
    sim_.release_hold(hold);
  }

  // After the uploads, the phases seen by polling only move forward.
  std::vector<Json> seen;  // distinct "progress" members, in the order seen
  Answer answer;
  for (int i = 0; i < 3000; ++i) {
    answer = get("/draft-status?requestId=p1");
    if (answer.body.value("status", "") != "processing") break;
    ASSERT_EQ(answer.body.size(), 2u) << answer.body.dump();
    EXPECT_EQ(answer.body.begin().key(), "status");
    if (answer.body.contains("progress") &&
        (seen.empty() || seen.back() != answer.body["progress"])) {
      seen.push_back(answer.body["progress"]);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answer.body, Json::parse(R"({"status": "success", "ok": true, "albumId": 310001})"));

  // Phases only move forward, and every one after the uploads has all bytes stored.
  const std::vector<std::string> phases = {"login",  "upload", "template",
                                           "create", "update", "verify"};
  std::size_t phase = 0;
  for (const Json& progress : seen) {
    const auto it = std::find(phases.begin(), phases.end(), progress["phase"].get<std::string>());
    ASSERT_NE(it, phases.end()) << progress.dump();
    ASSERT_GE(static_cast<std::size_t>(it - phases.begin()), phase) << Json(seen).dump();
    phase = static_cast<std::size_t>(it - phases.begin());
    if (phase > 1) {
      EXPECT_EQ(progress,
                Json::parse(R"({"phase": ")" + *it + R"(", "bytesSent": 35, "bytesTotal": 35})"));
    }
  }
}

TEST_F(DraftRouteTest, AsynchronousFailureShowsInTheJobEntryOnly) {
  sim::Fault not_json;
  not_json.path = "/legal/new-issue/create";
  not_json.not_json = true;
  sim_.add_fault(not_json);

  EXPECT_EQ(post("/drafts?requestId=r2", release({"晴天.wav"})).status, 202);
  const Answer done = finished_job("r2");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, Json::parse(R"({"status": "error", "ok": false,
      "message": "创建专辑 失败（HTTP 200）：接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie",
      "error": {"interface": "创建专辑", "httpStatus": 200,
                "message": "接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie"},
      "draftSaved": null})"));
  EXPECT_TRUE(request_folders().empty());
}

// Hikoon answers the create a byte every 200 ms, each well within the call's time-out (60 s,
// here 1.2 s): the whole answer would take seconds more than the call's total time-out (twice
// the time-out, here 2.4 s), which ends the job.
// An answer that trickles in, a byte at a time each within the idle time-out, is cut off at the
// call's deadline. The create's lost answer is settled from the draft list, so that job still
// saves its one draft; the update's ends the job with the time-out text and the saved draft's id.
TEST_F(DraftRouteTest, AnswersTricklingInEndTheCallAtItsDeadline) {
  struct Case {
    std::string_view name;
    std::string_view path;
    bool ok;
  };
  const Case cases[] = {
      {"create answer", "/legal/new-issue/create", true},
      {"update answer", "/legal/new-issue/update", false},
  };
  context_->client_factory = ScaledTimeOutClient::factory(50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clear_faults();
    sim::Fault trickle;
    trickle.path = std::string(c.path);
    trickle.trickle = 200ms;
    trickle.times = 1;
    sim_.add_fault(trickle);
    const std::size_t drafts_before = sim_.create_bodies().size();
    const std::string id = "t-" + std::string(c.path.substr(c.path.rfind('/') + 1));

    EXPECT_EQ(post("/drafts?requestId=" + id, release({"晴天.wav"})).status, 202);
    const Answer done = finished_job(id);
    EXPECT_EQ(sim_.create_bodies().size(), drafts_before + 1) << "one draft, never two";
    const Json album_id = 310000 + static_cast<std::int64_t>(sim_.create_bodies().size());
    if (c.ok) {
      EXPECT_EQ(done.body.value("status", ""), "success") << done.body.dump();
      EXPECT_EQ(done.body["albumId"], album_id);
    } else {
      EXPECT_EQ(done.body.value("status", ""), "error") << done.body.dump();
      EXPECT_THAT(done.body.value("message", ""),
                  HasSubstr(deadline_failure_message("127.0.0.1", 2400ms)));
      EXPECT_EQ(done.body["draftSaved"], true);
      EXPECT_EQ(done.body["albumId"], album_id);
    }
    EXPECT_TRUE(request_folders().empty());
  }
}

TEST_F(DraftRouteTest, NonJsonCreateAnswerUnder200IsAnsweredWith200AndOkFalse) {
  sim::Fault not_json;
  not_json.path = "/legal/new-issue/create";
  not_json.not_json = true;
  sim_.add_fault(not_json);

  const Answer answer = post("/drafts", release({"晴天.wav"}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["ok"], false);
  EXPECT_EQ(answer.body["message"],
            "创建专辑 失败（HTTP 200）：接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie");
  EXPECT_EQ(answer.body["error"]["interface"], "创建专辑");
  // Hikoon stored nothing, but an unreadable answer cannot say so.
  EXPECT_EQ(answer.body["draftSaved"], nullptr);
}

TEST_F(DraftRouteTest, EarlyRefusalsAnswerBeforeOrWithoutADraft) {
  struct Case {
    std::string_view name;
    std::vector<Part> parts;
    int status;
    std::string message;
    std::size_t registrations;  // files registered before the refusal
  };
  const Case cases[] = {
      {"no artist", without(release({"A.wav"}), "artist"), 400, "缺少歌名或艺人", 0},
      {"count differs", with(release({"A.wav"}), {"audioCount", "2"}), 400,
       "POST /drafts 失败（HTTP 400）：音频数量不一致：Norta 声明 2 首，但连接器实际收到 1 "
       "首（A.wav）。"
       "请重新选择整个素材文件夹后再保存。",
       0},
      {"pick not confirmed", release({"A.wav"}, {.artist = "林夕，周深"}), 400,
       "POST /drafts 失败（HTTP 400）：所属艺人“周深”尚未确认。请回 Norta 选择正确的 Hikoon "
       "艺人后重试。",
       0},
      {"cover missing after the audio",
       with(without(release({"A.wav", "B.wav"}), "cover"), {"audioCount", "2"}), 400,
       "POST /drafts 失败（HTTP 400）：缺少cover文件", 2},
  };
  for (const Case& c : cases) {
    sim_.clear_requests();
    const Answer answer = post("/drafts", c.parts);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body["ok"], false) << c.name;
    EXPECT_EQ(answer.body["message"], c.message) << c.name;
    EXPECT_EQ(answer.body["error"]["interface"], "POST /drafts") << c.name;
    EXPECT_EQ(answer.body["draftSaved"], false) << c.name;
    std::size_t registrations = 0;
    for (const sim::RecordedRequest& request : sim_.requests()) {
      if (request.path == "/legal/upload/saveFile") ++registrations;
    }
    EXPECT_EQ(registrations, c.registrations) << c.name;
    EXPECT_TRUE(request_folders().empty()) << c.name;
  }
  const Answer foreign = post("/drafts", release({"A.wav"}), {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body["draftSaved"], false);
  EXPECT_TRUE(sim_.create_bodies().empty());
}

// Every failure of a release says whether Hikoon holds its draft, in both modes; a create whose
// answer is lost is looked up, never sent again, and the simulator never holds two drafts for one
// save.
TEST_F(DraftRouteTest, FailuresSayWhetherHikoonHoldsTheDraft) {
  constexpr std::string_view CREATE = "/legal/new-issue/create";
  constexpr std::string_view UPDATE = "/legal/new-issue/update";
  const auto fault = [](std::string_view path, auto&& set) {
    sim::Fault made;
    made.path = std::string(path);
    made.times = 1;
    set(made);
    return made;
  };
  const sim::Fault lost_after_create =
      fault(CREATE, [](sim::Fault& f) { f.handle_first = f.drop = true; });
  const sim::Fault lost_before_create = fault(CREATE, [](sim::Fault& f) { f.drop = true; });
  const sim::Fault refused_create =
      fault(CREATE, [](sim::Fault& f) { f.body = R"({"code": 1, "message": "专辑名重复"})"; });
  const sim::Fault refused_update =
      fault(UPDATE, [](sim::Fault& f) { f.body = R"({"code": 500, "status": 500})"; });
  struct Case {
    std::string_view name;
    std::vector<sim::Fault> faults;
    bool ok;
    std::size_t drafts;       // drafts the simulator stored for this save
    Json saved;               // "draftSaved"; null also when the run succeeds
    std::string message_end;  // how the failure's message ends
  };
  const Case cases[] = {
      {"create answer lost after Hikoon stored it", {lost_after_create}, true, 1, nullptr, ""},
      {"lost create answer, then a refused update",
       {lost_after_create, refused_update},
       false,
       1,
       true,
       "授权信息草稿保存失败（album_id={id}）"},
      {"create refused", {refused_create}, false, 0, false, "专辑名重复"},
      {"update refused after the create",
       {refused_update},
       false,
       1,
       true,
       "授权信息草稿保存失败（album_id={id}）"},
      {"create answer lost and no new draft listed", {lost_before_create}, false, 0, nullptr, ""},
  };
  for (const bool job : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (job ? " (job)" : ""));
      sim_.clear_faults();
      sim_.clear_requests();
      for (const sim::Fault& f : c.faults) sim_.add_fault(f);
      const std::size_t drafts_before = sim_.create_bodies().size();
      Answer answer;
      if (job) {
        ASSERT_EQ(post("/drafts?requestId=saved", release({"晴天.wav"})).status, 202);
        answer = finished_job("saved");
        EXPECT_EQ(answer.body["status"], c.ok ? "success" : "error");
      } else {
        answer = post("/drafts", release({"晴天.wav"}));
      }
      const std::size_t drafts = sim_.create_bodies().size() - drafts_before;
      EXPECT_EQ(drafts, c.drafts);
      std::size_t creates_sent = 0;
      for (const sim::RecordedRequest& request : sim_.requests()) {
        if (request.path == CREATE) ++creates_sent;
      }
      EXPECT_EQ(creates_sent, 1u);
      EXPECT_EQ(answer.body["ok"], c.ok);
      // Album ids are handed out in order from 310001, one per stored draft.
      const Json id = 310000 + static_cast<std::int64_t>(sim_.create_bodies().size());
      if (c.ok) {
        EXPECT_EQ(answer.body["albumId"], id);
        EXPECT_FALSE(answer.body.contains("draftSaved"));
        continue;
      }
      EXPECT_EQ(answer.body["draftSaved"], c.saved);
      EXPECT_EQ(answer.body.contains("albumId"), c.saved == true);
      if (c.saved == true) {
        EXPECT_EQ(answer.body["albumId"], id);
      }
      std::string message_end = c.message_end;
      if (const auto at = message_end.find("{id}"); at != std::string::npos) {
        message_end.replace(at, 4, render_value(id));
      }
      EXPECT_THAT(answer.body["message"].get<std::string>(), ::testing::EndsWith(message_end));
    }
  }
}

TEST_F(DraftRouteTest, AcceptanceFailureListsEveryDifferenceInOrder) {
  sim::DraftStoreFaults faults;
  faults.drop_contract = true;
  faults.reset_language = true;
  sim_.set_draft_store_faults(faults);

  const Answer answer = post("/drafts", with(release({"晴天.wav"}), {"languages", "9,3"}));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body["message"],
            "POST /drafts 失败（HTTP 400）：授权信息回读验收失败（album_id=310001）："
            "上游版权合同未回读；脱敏合同未回读；专辑语言=9，预期=3；歌曲语言未同步=9，预期=3");
}

TEST_F(DraftRouteTest, DraftMissingFromTheListFailsThePresenceCheck) {
  sim::DraftStoreFaults faults;
  faults.omit_from_list = true;
  sim_.set_draft_store_faults(faults);
  const Answer answer = post("/drafts", release({"晴天.wav"}));
  EXPECT_EQ(answer.body["message"],
            "POST /drafts 失败（HTTP 400）：草稿未出现在待提交列表（album_id=310001）");
}

TEST_F(DraftRouteTest, CreateBodyOverTheBuiltInModelIsExact) {
  sim_.set_complete_template(0);  // no template draft is readable
  ASSERT_EQ(post("/drafts", release({"晴天（Live）.wav"})).status, 200);
  std::string sent;
  for (const sim::RecordedRequest& request : sim_.requests()) {
    if (request.path == "/legal/new-issue/create") sent = request.body;
  }
  std::ifstream expected_file(std::string(NORTA_TEST_DATA_DIR) + "/drafts/create_body_builtin.json",
                              std::ios::binary);
  std::string expected{std::istreambuf_iterator<char>(expected_file), {}};
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(sent, expected);
}

TEST_F(DraftRouteTest, SeveralDraftsRunAtOnce) {
  constexpr int COUNT = 3;
  std::vector<std::thread> clients;
  std::vector<int> statuses(COUNT);
  for (int i = 0; i < COUNT; ++i) {
    clients.emplace_back([this, i, &statuses] {
      statuses[i] = post("/drafts?requestId=job" + std::to_string(i), release({"晴天.wav"})).status;
    });
  }
  for (std::thread& client : clients) client.join();
  std::set<Json> albums;
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(statuses[i], 202) << i;
    const Answer done = finished_job("job" + std::to_string(i));
    EXPECT_EQ(done.body["status"], "success") << i << " " << done.body.dump();
    albums.insert(done.body["albumId"]);
  }
  EXPECT_EQ(albums.size(), static_cast<std::size_t>(COUNT));
  EXPECT_TRUE(request_folders().empty());
}

TEST_F(DraftRouteTest, StatusNeedsAKnownRequestId) {
  const Json missing = Json::parse(R"({"ok": false, "message": "缺少 requestId 参数"})");
  EXPECT_EQ(get("/draft-status").status, 400);
  EXPECT_EQ(get("/draft-status").body, missing);
  EXPECT_EQ(get("/draft-status?requestId=").body, missing);
  const Answer unknown = get("/draft-status?requestId=never");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, Json::parse(R"({"ok": false, "message": "requestId 不存在或已过期"})"));
}

TEST_F(DraftRouteTest, ClientThatGoesAwayMidBodyLeavesNoFolder) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  const std::string head =
      "POST /drafts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
      "\r\nContent-Type: " + test::form_content_type() + "\r\nContent-Length: 1000000\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(head + std::string(300000, 'x')));
  // The route has made its folder once it reads the body.
  ASSERT_TRUE(test::wait_until([&] { return !request_folders().empty(); }, "the request folder"));
  EXPECT_EQ(request_folders().size(), 1u);
  socket.close();
  ASSERT_TRUE(server_->wait_until_idle(test::Gate::DEADLINE));
  EXPECT_TRUE(request_folders().empty());
}

// A page that goes away without reading the answer (the tab closed, the browser reset the
// connection): once the whole body has arrived the user meant to save, so the job runs and can be
// polled; a body cut short starts nothing, leaves no folder and is polled as failed, no draft
// saved. While the body still arrives the job is polled as processing, never as unknown.
TEST_F(DraftRouteTest, PageThatLeavesGetsItsJobOnlyWhenTheWholeBodyArrived) {
  struct Case {
    std::string_view name;
    bool whole;  // the body sent to its end
    bool reset;  // an abortive close (RST) instead of an orderly one (FIN)
  };
  const Case cases[] = {
      {"whole body, then close", true, false},
      {"whole body, then reset", true, true},
      {"half the body, then reset", false, true},
  };
  const std::string body = multipart_body(release({"晴天.wav"}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = "left-" + std::to_string(i);
    test::LeavingPage page(server_->port(), "/drafts?requestId=" + id, body,
                           "https://norta.example");
    // The route has taken the request (and made its folder) once it reads the body.
    ASSERT_TRUE(test::wait_until([&] { return !request_folders().empty(); }, c.name));
    ASSERT_EQ(request_folders().size(), 1u) << c.name;
    const Answer receiving = get("/draft-status?requestId=" + id);
    EXPECT_EQ(receiving.status, 200) << c.name;
    EXPECT_EQ(receiving.body.value("status", ""), "processing") << c.name;
    if (c.whole) page.send_rest();
    page.leave(c.reset);

    if (c.whole) {
      const Answer done = finished_job(id, true);
      EXPECT_EQ(done.status, 200) << c.name << " " << done.body.dump();
      EXPECT_EQ(done.body.value("status", ""), "success") << c.name << " " << done.body.dump();
    } else {
      ASSERT_TRUE(server_->wait_until_idle(test::Gate::DEADLINE)) << c.name;
      const Answer refused = get("/draft-status?requestId=" + id);
      EXPECT_EQ(refused.status, 200) << c.name;
      EXPECT_EQ(refused.body.value("status", ""), "error") << c.name << " " << refused.body.dump();
      EXPECT_EQ(refused.body.value("draftSaved", true), false)
          << c.name << " " << refused.body.dump();
    }
    EXPECT_TRUE(request_folders().empty()) << c.name;
  }
  EXPECT_EQ(sim_.create_bodies().size(), 2u);
}

TEST_F(DraftRouteTest, EndingTheProgramOverARunningJobRemovesItsFolder) {
  sim::Fault held_create;
  held_create.path = "/legal/new-issue/create";
  held_create.hold = "create";
  held_create.times = 1;
  sim_.add_fault(held_create);
  EXPECT_FALSE(context_->saving_drafts());

  EXPECT_EQ(post("/drafts?requestId=held", release({"晴天.wav"})).status, 202);
  EXPECT_TRUE(context_->saving_drafts());
  EXPECT_EQ(request_folders().size(), 1u);
  // Inside Hikoon's create call: past the uploads, which rename the files inside the folder (a
  // rename during the removal leaves the folder to the clean-up at the next start).
  ASSERT_TRUE(sim_.wait_until_held("create", 1, test::Gate::DEADLINE));
  context_->end_drafts();
  EXPECT_TRUE(request_folders().empty());
  // No draft starts any more: the request ends unanswered and makes no folder that stays.
  HttpRequest request;
  request.method = "POST";
  request.url = url("/drafts");
  request.headers = {{"Content-Type", test::form_content_type()}};
  request.body = multipart_body(release({"晴天.wav"}));
  EXPECT_ANY_THROW(make_http_client({})->perform(request));
  EXPECT_TRUE(request_folders().empty());
  sim_.release_hold("create");
  ASSERT_TRUE(context_->runs.wait_until_idle(test::Gate::DEADLINE));
  EXPECT_FALSE(context_->saving_drafts());
}

// The files reach the disk as the body arrives, so a disk that fills fails the request itself, in
// either mode, with the file system's text and before anything reaches Hikoon; nothing is left,
// and the next release saves.
TEST_F(DraftRouteTest, DiskThatFillsMidBodyFailsTheRequestWithTheSystemsText) {
  // A file-size limit: the audio file grows past it, the small ones do not.
  ASSERT_TRUE(ScopedFileSizeLimit::supported());
  const std::vector<Part> big =
      with(release({}), {"audio", std::string(256 * 1024, 'a'), "大.wav"});
  for (const std::string target : {"/drafts", "/drafts?requestId=full"}) {
    sim_.clear_requests();
    {
      ScopedFileSizeLimit limit(64 * 1024);
      const Answer refused = post(target, big);
      EXPECT_EQ(refused.status, 400) << target;
      EXPECT_EQ(refused.body["draftSaved"], false) << target;
      EXPECT_THAT(refused.body["message"].get<std::string>(),
                  HasSubstr(std::make_error_code(std::errc::file_too_large).message()))
          << target;
    }
    EXPECT_TRUE(request_folders().empty()) << target;
    EXPECT_TRUE(sim_.requests().empty()) << target;
  }
  // The job of the refused request is polled as failed, no draft saved.
  const Answer polled = get("/draft-status?requestId=full");
  EXPECT_EQ(polled.status, 200);
  EXPECT_EQ(polled.body.value("status", ""), "error") << polled.body.dump();
  EXPECT_EQ(polled.body["draftSaved"], false) << polled.body.dump();
  EXPECT_EQ(post("/drafts", release({"晴天.wav"})).status, 200);
  EXPECT_TRUE(request_folders().empty());
}

TEST_F(DraftRouteTest, SavedDraftWhoseFolderKeepsItsFilesIsReportedNotIgnored) {
  context_->remove_folder_attempt = [](const fs::path&, std::error_code& error) {
    error = std::make_error_code(std::errc::device_or_resource_busy);
  };
  const Answer answer = post("/drafts", release({"晴天.wav"}));
  context_->remove_folder_attempt = {};
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body["draftSaved"], true);
  EXPECT_EQ(answer.body["albumId"], 310001);
  EXPECT_THAT(answer.body["message"].get<std::string>(),
              AllOf(HasSubstr("POST /drafts 失败（HTTP 400）：草稿已保存（album_id=310001），"
                              "但请求的临时文件夹未能删除："),
                    HasSubstr("cannot remove temporary folder: Device or resource busy")));
  ASSERT_EQ(request_folders().size(), 1u);
  EXPECT_TRUE(fs::exists(tmp_.path() / request_folders().front() / "0.wav"));
  fs::remove_all(tmp_.path() / request_folders().front());
}

}  // namespace
}  // namespace norta
