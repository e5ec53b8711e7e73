/*
 * Runs the whole draft workflow, from uploads through create, read, update and read-back, against
 * a simulated Hikoon. The fixture keeps the last body sent to create or update and serves it again
 * on a detail read, so a run succeeds unless a test replaces one handler or alters what is stored.
 * File ids count up from 501 in upload order, which lets a test tell from an id in a sent body
 * which upload it belongs to. Tests judge a run by its result or error text and by the recorded
 * requests. Two tests work without the fixture, on the choice of a new list row and on the copying
 * of a song.
 */
#include "drafts/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "drafts/field_rules.h"
#include "hikoon/material_upload.h"
#include "platform/files.h"
#include "platform/hashing.h"
#include "platform/http_client.h"
#include "platform/temp_folder.h"
#include "support/fake_http_client.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The handlers below write the same number as a literal 777 in their JSON, so the two have to
// change together.
constexpr std::int64_t ALBUM_ID = 777;
// Confirms an id for "Singer", the artist that release() names. Without an id the workflow refuses
// to start uploading.
const std::string PICKS = R"([{"requested_name": "Singer", "singer_id": 42}])";

// A Hikoon that stores what it is sent and reads it back faithfully, behind the fake client.
// No template draft is readable, so the built-in model is used.
class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override { faithful_hikoon(); }

  // A new faithful Hikoon that has stored nothing, issued no file id and recorded no request.
  void faithful_hikoon() {
    // Replacing the client discards its recorded requests and any handler a test put in.
    hikoon_ = std::make_unique<test::FakeHttp>();
    {
      std::lock_guard lock(mutex_);
      // A null stored_ means that no draft exists yet, and the detail handler then refuses every
      // id.
      stored_ = Json();
      listed_ = false;
      store_as_ = {};
    }
    // Tests expect fixed file ids, so the numbering has to restart with each new Hikoon.
    next_file_id_ = 501;
    hikoon_->on("GET", "/file/getCosToken",
                test::FakeHttp::json(R"({"code": 0, "data": {"credentials": {"tmpSecretId": "id",
                   "tmpSecretKey": "key", "sessionToken": "token"}}})"));
    hikoon_->on("POST", "/legal/upload/saveFile", [this](const HttpRequest&) {
      return test::FakeHttp::json(R"({"code": 0, "data": {"file_id": )" +
                                  std::to_string(next_file_id_++) + "}}");
    });
    // Requests without a handler of their own end here. An upload by PUT succeeds and other
    // methods get 404.
    hikoon_->set_fallback([](const HttpRequest& request) {
      HttpResponse stored;  // the object storage
      stored.status = request.method == "PUT" ? 200 : 404;
      return stored;
    });
    // The list is empty until a create has been stored. Row 777 is therefore new compared with a
    // list taken before the create, which is what the look-up after a lost answer relies on.
    hikoon_->on("GET", "/legal/new-issue/list", [this](const HttpRequest&) {
      std::lock_guard lock(mutex_);
      return test::FakeHttp::json(listed_ ? R"({"code": 0, "data": {"list": [{"id": 777}]}})"
                                          : R"({"code": 0, "data": {"list": []}})");
    });
    hikoon_->on("GET", "/legal/new-issue/detail", [this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      // Refuses the fixed template ids as well as reads made before the create. The template
      // search thus finds nothing on a first run and falls back to the built-in model.
      if (test::query_of(request.url)[0].second != std::to_string(ALBUM_ID) || stored_.is_null()) {
        return test::FakeHttp::json(R"({"code": 1, "status": 1, "message": "无权查看"})");
      }
      Json answer = {{"code", 0}, {"data", stored_}};
      return test::FakeHttp::json(answer.dump());
    });
    hikoon_->on("POST", "/legal/new-issue/create", [this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      stored_ = Json::parse(request.body);
      listed_ = true;
      return test::FakeHttp::json(R"({"code": 0, "data": {"album_id": 777}})");
    });
    hikoon_->on("POST", "/legal/new-issue/update", [this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      // The update replaces the stored draft as a whole, so the read-back shows what the update
      // sent and nothing left over from the create.
      stored_ = Json::parse(request.body);
      // Applied after storing and before the answer, so the update looks successful while the
      // read-back differs.
      if (store_as_) store_as_(stored_);
      return test::FakeHttp::json(R"({"code": 0, "status": 0})");
    });
  }

  DraftEnvironment environment() {
    DraftEnvironment environment;
    // hikoon_ is looked up when the session is opened, so the session uses whichever fake client
    // is current at that moment.
    environment.open_session = [this] { return api_session(settings(), hikoon_->factory()); };
    environment.stamper = "张三-13800000000";
    environment.now = [] { return std::chrono::system_clock::from_time_t(1700000000); };
    // Counts the waits and returns at once, so the look-up's retries cost no time and can be
    // checked by number.
    environment.sleep = [this](std::chrono::milliseconds) { ++lookup_waits_; };
    return environment;
  }

  Settings settings() const {
    Settings settings = hikoon_->settings();
    settings.storage_scheme = "https";
    settings.storage_domain = "storage.test";
    return settings;
  }

  static DraftFields release(std::string audio_count = "1") {
    DraftFields fields;
    fields.song_name = "A";
    fields.artist = "Singer";
    fields.selected_artists = PICKS;
    fields.audio_count = std::move(audio_count);
    return fields;
  }

  // Takes the fields by value because the workflow writes to them. A test that wants to see the
  // change calls _do_draft_work itself.
  Json run(DraftFields fields, const FormFiles& files) {
    return _do_draft_work(environment(), fields, files, tmp_.path());
  }

  // The paths of the requests made so far, without the object storage's.
  std::vector<std::string> hikoon_paths() const {
    std::vector<std::string> paths;
    for (const HttpRequest& request : hikoon_->requests()) {
      // The storage host is recognised by ".cos." in its address. Its requests are left out so
      // that expected sequences list Hikoon's paths alone.
      if (request.url.find(".cos.") == std::string::npos) {
        paths.push_back(test::path_of(request.url));
      }
    }
    return paths;
  }

  // A detail read of the created draft (not of a template), under the lock.
  bool reads_new_draft(const HttpRequest& request) const {
    // Does not lock by itself: the handlers that call it already hold mutex_, which cannot be
    // locked twice by one thread.
    return test::query_of(request.url)[0].second == std::to_string(ALBUM_ID) && !stored_.is_null();
  }

  // Reads the first request to this path. at(0) throws if there was none, which fails the test
  // with an exception.
  Json sent(std::string_view path) const {
    return Json::parse(hikoon_->requests_to(path).at(0).body);
  }

  // For tests with several runs on one fake client. At least one request to the path must have
  // been made, since back() needs a non-empty vector.
  Json sent_last(std::string_view path) const {
    return Json::parse(hikoon_->requests_to(path).back().body);
  }

  // Held by pointer so that faithful_hikoon() can swap in a new client in the middle of a test.
  std::unique_ptr<test::FakeHttp> hikoon_;
  test::ScopedCookieFile cookie_{"a=b"};
  TempFolder tmp_ = TempFolder::create("norta-workflow-test-");
  // Taken by the handlers around their use of stored_, listed_ and store_as_. The two counters are
  // atomic instead and are changed without it.
  std::mutex mutex_;
  Json stored_;
  bool listed_ = false;
  // Optional hook that changes the stored draft after an update; empty means that it is stored as
  // sent.
  std::function<void(Json&)> store_as_;
  std::atomic<int> next_file_id_{501};
  std::atomic<int> lookup_waits_{0};
};

// A file as the form reader leaves it: written (in a folder of its own, outside the request's)
// with its digests.
FormFile received(const std::string& name, std::string_view bytes) {
  // Static, so the files outlive this call and stay readable while the workflow runs.
  static const test::TempDir folder;
  static std::atomic<int> count{0};
  // The file on disk is named by a running number and not by the form's name, so two files of the
  // same name do not overwrite each other and odd names do no harm here.
  FormFile file{name, folder.path() / ("form-" + std::to_string(++count)), bytes.size(), {}};
  write_file_bytes(file.path, bytes);
  file.digests.content = md5(bytes);
  return file;
}

// A release form with these audio files (name, bytes), a cover and a contract.
FormFiles files(const std::vector<std::pair<std::string, std::string>>& audio, bool cover = true) {
  FormFiles form;
  // Creates the entry even for an empty audio list, so the form then has an "audio" part without
  // files.
  form["audio"];
  for (const auto& [name, bytes] : audio) form["audio"].push_back(received(name, bytes));
  // With cover set to false the key is missing altogether.
  if (cover) form["cover"] = {received("cover.png", "PNG")};
  form["contract"] = {received("合同.pdf", "%PDF")};
  return form;
}

TEST_F(WorkflowTest, SavesAOneFileReleaseInTheFixedOrderOfEffects) {
  EXPECT_EQ(run(release(), files({{"A.wav", "RIFF"}})), Json(ALBUM_ID));

  std::vector<std::string> expected = {"/legal/index"};
  for (int i = 0; i < 3; ++i) {  // audio, cover, contract
    // Each file gets a storage token of its own and is registered before the next file begins.
    expected.push_back("/file/getCosToken");
    expected.push_back("/legal/upload/saveFile");
  }
  expected.push_back("/legal/new-issue/list");
  // One read for each of the six fixed template ids, all refused here. The list just before them
  // was empty and added none.
  for (int i = 0; i < 6; ++i) expected.push_back("/legal/new-issue/detail");
  // The list just before the create is what a lost create answer would be compared with.
  for (const char* path :
       {"/legal/new-issue/list", "/legal/new-issue/create", "/legal/new-issue/detail",
        "/legal/new-issue/update", "/legal/new-issue/detail", "/legal/new-issue/list"}) {
    expected.push_back(path);
  }
  EXPECT_EQ(hikoon_paths(), expected);
  // Each file was written into the request's folder, under its index, before its upload.
  EXPECT_EQ(read_file_bytes(tmp_.path() / "0.wav"), "RIFF");
  EXPECT_EQ(read_file_bytes(tmp_.path() / "2.pdf"), "%PDF");

  const Json update = sent("/legal/new-issue/update");
  EXPECT_EQ(update["draft"], 1);
  EXPECT_FALSE(update.contains("last_approve"));
  const Json& song = update["songList"][0];
  // 501, 502 and 503 follow the upload order of audio, cover and contract. The contract id is sent
  // as text, the other two as numbers.
  EXPECT_EQ(song["audio_file_id"], 501);
  EXPECT_EQ(update["album"]["cover_map_id"], 502);
  EXPECT_EQ(song["contract_files_id"], "503");
  EXPECT_EQ(song["issued_time"], song["recording"]["copyright_start_time"]);
  EXPECT_EQ(update["album"]["stamper"], "张三-13800000000");
  EXPECT_EQ(update["album"]["album_type"], "single");
  EXPECT_EQ(song["planer"], Json::array({"Oskuro"}));
  // The marker belongs to copied songs, and a release with one file has none.
  EXPECT_FALSE(song.contains("expanded"));
}

TEST_F(WorkflowTest, OneFileWithoutLyricsOrContractIsSentSoAndFailsTheContractChecks) {
  FormFiles form = files({{"A.wav", "RIFF"}});
  // files() adds a contract by default, so it is taken out here.
  form.erase("contract");
  try {
    run(release(), form);
    FAIL() << "no failure";
  } catch (const std::exception& error) {
    // The missing contract does not stop the uploads or the update. It is noticed when the saved
    // draft is read back, and both contract complaints come in one message.
    EXPECT_STREQ(error.what(),
                 "授权信息回读验收失败（album_id=777）：上游版权合同未回读；脱敏合同未回读");
  }
  const Json update = sent("/legal/new-issue/update");
  const Json& song = update["songList"][0];
  EXPECT_EQ(song["txt_file_id"], nullptr);
  EXPECT_EQ(song["lyric_type"], 0);
  EXPECT_EQ(song["lyric_head"], "");
  EXPECT_EQ(song["lyric"], "");
  // A missing contract is written in two ways: as empty text in the song and as null in the
  // recording block.
  EXPECT_EQ(song["contract_files_id"], "");
  EXPECT_EQ(song["recording"]["copyright_map_id"], nullptr);
}

TEST_F(WorkflowTest, ThreeFilesBecomeTheFirstSongAndTwoCopies) {
  // Title and version come from the file names: "A（Live）.wav" gives "A" with version "Live", and
  // "C-02.wav" gives "C" with its number removed.
  run(release("3"), files({{"A（Live）.wav", "1"}, {"B.wav", "2"}, {"C-02.wav", "3"}}));

  const Json update = sent("/legal/new-issue/update");
  const Json& songs = update["songList"];
  ASSERT_EQ(songs.size(), 3u);
  const std::pair<const char*, const char*> names[] = {{"A", "Live"}, {"B", ""}, {"C", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(songs[i]["name"], names[i].first) << i;
    EXPECT_EQ(songs[i]["version_note"], names[i].second) << i;
    // The audio files are uploaded before the cover and contract, so songs 0 to 2 hold ids 501 to
    // 503.
    EXPECT_EQ(songs[i]["audio_file_id"], 501 + static_cast<int>(i)) << i;
    EXPECT_EQ(songs[i].contains("expanded"), i > 0) << i;
  }
  EXPECT_EQ(songs[1]["expanded"], true);
  // Copies carry no ids of their own, in the song or its blocks.
  EXPECT_FALSE(songs[1]["origins"].contains("id"));
  EXPECT_FALSE(songs[2]["recording"].contains("issue_song_id"));
  // Three songs make an "ep", where a single file gives "single".
  EXPECT_EQ(update["album"]["album_type"], "ep");
}

TEST_F(WorkflowTest, CreateCarriesTheTemplateSongsReferencesAndTheUpdateTheNewUploads) {
  FormFiles form = files({{"A.wav", "1"}});
  // Two lyrics files are sent to show that the second is not uploaded.
  form["lyrics"] = {received("词-带人声.txt", "A\n\n啊"), received("second.txt", "x")};
  DraftFields fields = release();
  fields.lyrics_mode = "txt-fill";
  run(fields, form);

  const Json create = sent("/legal/new-issue/create");
  const Json& first = create["songList"][0];
  // These ids cannot come from the uploads, which number from 501. The create still carries the
  // template's audio and lyrics references, with contract and cover null, and the new ids first
  // appear in the update.
  EXPECT_EQ(first["audio_file_id"], 3601642);
  EXPECT_EQ(first["txt_file_id"], 3601670);
  EXPECT_EQ(first["contract_files_id"], nullptr);
  EXPECT_EQ(create["album"]["cover_map_id"], nullptr);

  // Audio 501, cover 502, lyrics 503 (only the first lyrics file), contract 504.
  EXPECT_EQ(hikoon_->requests_to("/legal/upload/saveFile").size(), 4u);
  const Json update = sent("/legal/new-issue/update");
  const Json& song = update["songList"][0];
  EXPECT_EQ(song["audio_file_id"], 501);
  EXPECT_EQ(song["txt_file_id"], 503);
  EXPECT_EQ(song["lyric_type"], 1);
  // The text "A\n\n啊" is divided: the line before the blank one becomes lyric_head and the rest
  // becomes lyric.
  EXPECT_EQ(song["lyric_head"], "A");
  EXPECT_EQ(song["lyric"], "啊");
  EXPECT_EQ(song["contract_files_id"], "504");
  // The contract's id is used twice, as the text "504" in contract_files_id and as the number 504
  // in the rights blocks.
  EXPECT_EQ(song["recording"]["copyright_map_id"], 504);
  EXPECT_EQ(song["origins"]["lyrics_right"], 2);
  EXPECT_EQ(song["lyrics"]["copyright_map_id"], 504);
  EXPECT_EQ(song["composing"]["lyrics_share"], 100);
}

TEST_F(WorkflowTest, RefusesPicksAndCountsBeforeAnyUpload) {
  struct Case {
    std::string_view name;
    DraftFields fields;
    FormFiles form;
    std::string message;
  };
  DraftFields unconfirmed = release();
  unconfirmed.selected_artists = R"([{"requested_name": "Singer", "singer_id": ""}])";
  DraftFields no_performer = release();
  // Nothing but separators, one full-width and one plain, so splitting it leaves no performer.
  no_performer.artist = "，,";
  // The names received are joined with "、", and "无" stands in only when the joined text is empty.
  // One nameless file therefore shows "无", a nameless one before "b.wav" shows "、b.wav", and two
  // nameless ones show "、".
  const Case cases[] = {
      {"unconfirmed pick", unconfirmed, files({{"A.wav", "1"}}),
       "所属艺人“Singer”尚未确认。请回 Norta 选择正确的 Hikoon 艺人后重试。"},
      {"no performer", no_performer, files({{"A.wav", "1"}}),
       "缺少表演者，无法选择 Hikoon 所属艺人"},
      {"no audio", release(), files({}), "缺少audio文件"},
      {"declared two, sent one", release("2"), files({{"A.wav", "1"}}),
       "音频数量不一致：Norta 声明 2 首，但连接器实际收到 1 首（A.wav）。"
       "请重新选择整个素材文件夹后再保存。"},
      {"absent count declares one", release(), files({{"A.wav", "1"}, {"B.wav", "2"}}),
       "音频数量不一致：Norta 声明 1 首，但连接器实际收到 2 首（A.wav、B.wav）。"
       "请重新选择整个素材文件夹后再保存。"},
      {"a nameless file", release("2"), files({{"", "1"}}),
       "音频数量不一致：Norta 声明 2 首，但连接器实际收到 1 首（无）。"
       "请重新选择整个素材文件夹后再保存。"},
      {"a nameless file among named ones", release("3"), files({{"", "1"}, {"b.wav", "2"}}),
       "音频数量不一致：Norta 声明 3 首，但连接器实际收到 2 首（、b.wav）。"
       "请重新选择整个素材文件夹后再保存。"},
      {"two nameless files", release("3"), files({{"", "1"}, {"", "2"}}),
       "音频数量不一致：Norta 声明 3 首，但连接器实际收到 2 首（、）。"
       "请重新选择整个素材文件夹后再保存。"},
  };
  for (const Case& c : cases) {
    try {
      run(c.fields, c.form);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const ConnectorError& error) {
      ADD_FAILURE() << c.name << ": a ConnectorError " << error.what();
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
  }
  // The client is shared by all cases, so this one check shows that none of them asked for a
  // storage token.
  EXPECT_TRUE(hikoon_->requests_to("/file/getCosToken").empty());
}

TEST_F(WorkflowTest, DeclaredCountsThatDeclareNothingOrMatchPassTheCountTest) {
  // "0", "" and "x" declare no number to compare with, and " 2 " matches the two files once its
  // spaces are ignored.
  for (const char* count : {"0", "", "x", " 2 "}) {
    faithful_hikoon();
    const FormFiles form = files({{"A.wav", "1"}, {"B.wav", "2"}});
    DraftFields fields = release(count);
    // Called directly and not through run(), because fields has to be the object the workflow
    // changes.
    EXPECT_NO_THROW(_do_draft_work(environment(), fields, form, tmp_.path())) << count;
    // Whatever was declared, the count ends up as the number of files received.
    EXPECT_EQ(fields.audio_count, "2") << count;
  }
}

TEST_F(WorkflowTest, MissingCoverIsNoticedAfterEveryAudioUpload) {
  try {
    // The last argument leaves out the cover.
    run(release("2"), files({{"A.wav", "1"}, {"B.wav", "2"}}, false));
    FAIL() << "no failure";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "缺少cover文件");
  }
  // Both audio files have been registered by then and stay so. The failure comes before anything
  // is created.
  EXPECT_EQ(hikoon_->requests_to("/legal/upload/saveFile").size(), 2u);
  EXPECT_TRUE(hikoon_->requests_to("/legal/new-issue/create").empty());
}

TEST_F(WorkflowTest, HikoonRefusalsAndNonJsonAnswersNameTheirStep) {
  struct Case {
    std::string_view name;
    std::string path;
    HttpResponse answer;
    std::string interface_name;  // "" for a plain failure
    int status;
    std::string message;
  };
  // A refusal in a JSON envelope becomes a plain failure with Hikoon's message, or a fixed text
  // when the message is empty or absent. An answer that is not JSON becomes an error that names
  // the step and its HTTP status.
  const Case cases[] = {
      {"create refused with a message", "/legal/new-issue/create",
       test::FakeHttp::json(R"({"code": 1, "message": "专辑名重复"})"), "", 0, "专辑名重复"},
      {"create refused without one", "/legal/new-issue/create",
       test::FakeHttp::json(R"({"code": 1, "status": 1, "message": ""})"), "", 0,
       "Hikoon 拒绝保存草稿"},
      {"create not JSON under 200", "/legal/new-issue/create", test::FakeHttp::json("<html>", 200),
       "创建专辑", 200, "接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie"},
      {"update refused", "/legal/new-issue/update",
       test::FakeHttp::json(R"({"code": 500, "status": 500})"), "", 0,
       "授权信息草稿保存失败（album_id=777）"},
      {"update not JSON", "/legal/new-issue/update", test::FakeHttp::json("", 502), "保存授权信息",
       502, "接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie"},
  };
  for (const Case& c : cases) {
    faithful_hikoon();  // but for this one answer
    // The replacement stores nothing. After a create answer that is not JSON the draft list thus
    // stays empty, and the original error is the one reported.
    hikoon_->on("POST", c.path, c.answer);
    try {
      run(release(), files({{"A.wav", "1"}}));
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& error) {
      // The "" and 0 passed in are what a plain failure is expected to give back, so the first
      // cases can compare them directly.
      const FailureInfo failure = describe_failure(error, "", 0);
      EXPECT_EQ(failure.interface_name, c.interface_name) << c.name;
      EXPECT_EQ(failure.http_status, c.status) << c.name;
      EXPECT_EQ(failure.text, c.message) << c.name;
    }
  }
}

// The create is sent once whatever becomes of its answer; a lost answer is settled by looking the
// draft up in the list, against the list taken just before the create.
TEST_F(WorkflowTest, LostCreateAnswerIsSettledByTheDraftListAndNeverResent) {
  using State = DraftSaved::State;
  using Create = std::function<HttpResponse()>;
  // Builds the error for the cases where the connection closes without an answer.
  const auto closed = [] {
    return TransportError(TransportError::Kind::kOther, "Empty reply from server");
  };
  struct Case {
    std::string_view name;
    bool stores;                  // Hikoon keeps the draft before the answer goes wrong
    Create answer;                // what the connector gets back (or throws)
    std::string_view list_after;  // the list's rows once stored; "" for the faithful [777]
    State state;
    std::string failure;  // "" for a run that carries on and succeeds
  };
  // The states follow from what can be known. One new row with the right name proves the draft was
  // saved. No such row, two of them or one with another name leave the result unknown. A
  // connection that was never made, or a clear refusal, means not saved. When the look-up fails,
  // the original error is reported.
  const Case cases[] = {
      {"connection closed after the body", true, [&]() -> HttpResponse { throw closed(); }, "",
       State::kSaved, ""},
      {"time-out", true,
       []() -> HttpResponse {
         throw TransportError(TransportError::Kind::kTimeout, "Operation timed out");
       },
       "", State::kSaved, ""},
      {"gateway page", true, [] { return test::FakeHttp::json("<html>", 502); }, "", State::kSaved,
       ""},
      {"accepted without album_id", true,
       [] { return test::FakeHttp::json(R"({"code": 0, "data": {}})"); }, "", State::kSaved, ""},
      {"JSON that is no envelope", true, [] { return test::FakeHttp::json("[]"); }, "",
       State::kSaved, ""},
      {"closed before Hikoon stored it", false, [&]() -> HttpResponse { throw closed(); }, "",
       State::kUnknown, "Empty reply from server"},
      {"two new rows of that name", true, [&]() -> HttpResponse { throw closed(); },
       R"([{"id": 777, "album_name": "A"}, {"id": 778, "album_name": "A"}])", State::kUnknown,
       "Empty reply from server"},
      {"a new row of another name", true, [&]() -> HttpResponse { throw closed(); },
       R"([{"id": 777, "album_name": "B"}])", State::kUnknown, "Empty reply from server"},
      {"no connection", false,
       []() -> HttpResponse {
         throw TransportError(TransportError::Kind::kConnect, "Couldn't connect to server");
       },
       "", State::kNotSaved, "Couldn't connect to server"},
      {"refused in an envelope", false,
       [] { return test::FakeHttp::json(R"({"code": 1, "message": "专辑名重复"})"); }, "",
       State::kNotSaved, "专辑名重复"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faithful_hikoon();
    // faithful_hikoon() does not reset this counter, so each case clears it.
    lookup_waits_ = 0;
    hikoon_->on("POST", "/legal/new-issue/create", [this, &c](const HttpRequest& request) {
      // The draft is stored before the answer goes wrong, as when Hikoon did its work and the
      // reply was lost.
      if (c.stores) {
        std::lock_guard lock(mutex_);
        stored_ = Json::parse(request.body);
        listed_ = true;
      }
      return c.answer();
    });
    if (!c.list_after.empty()) {
      hikoon_->on("GET", "/legal/new-issue/list", [this, &c](const HttpRequest&) {
        std::lock_guard lock(mutex_);
        // The list stays empty until the create is stored, so that the case's rows count as new.
        return test::FakeHttp::json(R"({"code": 0, "data": {"list": )" +
                                    std::string(listed_ ? c.list_after : "[]") + "}}");
      });
    }
    DraftFields fields = release();
    // Filled in by reference, so the state can be read even when the workflow ends with an
    // exception.
    DraftSaved saved;
    try {
      EXPECT_EQ(_do_draft_work(environment(), fields, files({{"A.wav", "1"}}), tmp_.path(), saved),
                Json(ALBUM_ID));
      // Reached only when the run succeeds, so a case that should have failed is caught here.
      EXPECT_EQ(c.failure, "");
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.failure);
    }
    EXPECT_EQ(saved.state, c.state);
    if (c.state == State::kSaved) {
      EXPECT_EQ(saved.album_id, Json(ALBUM_ID));
    }
    EXPECT_EQ(hikoon_->requests_to("/legal/new-issue/create").size(), 1u);
    // The look-up asks for the album name sent, and gives up after a few tries.
    const auto lists = hikoon_->requests_to("/legal/new-issue/list");
    // The release has no album name of its own, so the song name "A" is what gets searched for.
    EXPECT_THAT(test::query_of(lists.back().url),
                ::testing::Contains(std::pair<std::string, std::string>("keyword", "A")));
    // An unknown result has used up all four waits. A known failure must not wait at all.
    if (c.state == State::kUnknown) {
      EXPECT_EQ(lookup_waits_, 4);
    } else if (c.state == State::kNotSaved) {
      EXPECT_EQ(lookup_waits_, 0);
    }
  }
}

TEST(NewDraftRowId, TakesTheOneNewRowWithTheNamesSent) {
  struct Case {
    std::string_view name;
    std::vector<std::string> before;
    std::string rows;
    std::optional<Json> found;
  };
  // Ids are compared as text, so the number 5 equals "5" in the earlier list, but the result keeps
  // the row's own type: 6 stays a number and "x1" text. A row without names still matches, whereas
  // a different album or song name rules it out. With two candidates nothing is returned, because
  // picking one would be a guess.
  const Case cases[] = {
      {"one new row",
       {"5"},
       R"([{"id": 5}, {"id": 6, "album_name": "A", "song_name": "S"}])",
       Json(6)},
      {"a row listed before, as text", {"6"}, R"([{"id": "6"}])", std::nullopt},
      {"new row without names", {}, R"([{"id": "x1"}])", Json("x1")},
      {"another album name", {}, R"([{"id": 6, "album_name": "B"}])", std::nullopt},
      {"another song name",
       {},
       R"([{"id": 6, "album_name": "A", "song_name": "T"}])",
       std::nullopt},
      {"two new rows", {}, R"([{"id": 6}, {"id": 7}])", std::nullopt},
      {"row without id", {}, R"([{"album_name": "A"}, {"id": null}])", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json answer = Json::parse(R"({"code": 0, "data": {"list": )" + c.rows + "}}");
    EXPECT_EQ(new_draft_row_id(c.before, answer, "A", "S"), c.found) << c.name;
  }
}

TEST_F(WorkflowTest, ReadOfTheNewDraftThatIsRefusedOrIncompleteFails) {
  // Refuses template reads too, so the built-in model is used, the create succeeds and the read of
  // the new draft is what fails.
  hikoon_->on("GET", "/legal/new-issue/detail",
              test::FakeHttp::json(R"({"code": 1, "status": 1})"));
  EXPECT_THROW(
      {
        try {
          run(release(), files({{"A.wav", "1"}}));
        } catch (const std::exception& error) {
          EXPECT_STREQ(error.what(), "无法读取新建草稿（album_id=777）");
          // Thrown on so that the outer check sees the type, while the inner one has compared the
          // text.
          throw;
        }
      },
      std::runtime_error);

  // Accepted by its code but empty. The template search passes over such a draft, so the run still
  // gets as far as reading the new one.
  hikoon_->on("GET", "/legal/new-issue/detail",
              test::FakeHttp::json(R"({"code": 0, "data": {"album": {}, "songList": []}})"));
  EXPECT_THROW(run(release(), files({{"A.wav", "1"}})), Json::exception);
}

TEST_F(WorkflowTest, BlocksOfTheReadDraftThatAreNotObjectsFailBeforeTheUpdate) {
  for (const char* pointer :
       {"/album", "/songList/0", "/songList/0/origins", "/songList/0/recording",
        "/songList/0/lyrics", "/songList/0/composing"}) {
    for (const char* value : {"null", "[]", "\"x\""}) {
      {
        std::lock_guard lock(mutex_);  // a fresh Hikoon: no earlier draft to take as template
        stored_ = nullptr;
        listed_ = false;
      }
      hikoon_->on("GET", "/legal/new-issue/detail", [&](const HttpRequest& request) {
        std::lock_guard lock(mutex_);
        // Template reads are refused, so the damage affects just the draft that this run created.
        if (!reads_new_draft(request)) return test::FakeHttp::json(R"({"code": 1})");
        Json answer = {{"code", 0}, {"data", stored_}};
        // Puts the wrong value in place of one block and leaves the rest of the draft as stored.
        answer["data"][Json::json_pointer(pointer)] = Json::parse(value);
        return test::FakeHttp::json(write_json(answer));
      });
      try {
        run(release(), files({{"A.wav", "1"}}));
        ADD_FAILURE() << pointer << " " << value << ": no failure";
      } catch (const Json::type_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("type must be object, but is ")) << pointer << value;
      }
    }
  }
  // Covers all 18 runs, six places with three values each: a damaged draft is not sent back in an
  // update.
  EXPECT_TRUE(hikoon_->requests_to("/legal/new-issue/update").empty());
}

TEST_F(WorkflowTest, NumbersOfTheReadDraftGoBackAsWritten) {
  // Beyond 64 bits, a signed zero, beyond the double range and more digits than a double holds:
  // the read draft carries them in the album and in the first song's rights, which the update
  // copies into every further song.
  const std::string numbers =
      "[123456789012345678901234, -0, 1e400, 0.1000000000000000055511151231257827]";
  hikoon_->on("GET", "/legal/new-issue/detail", [&](const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (!reads_new_draft(request)) return test::FakeHttp::json(R"({"code": 1})");
    Json draft = stored_;
    // After the update the stored draft already has the numbers, so the read-back returns them
    // without adding them again.
    if (!draft.contains("kept")) {  // the read of the new draft: Hikoon adds the numbers
      draft["kept"] = "@";
      draft["album"]["kept"] = "@";
      draft["songList"][0]["origins"]["kept"] = "@";
    }
    std::string text = write_json(Json{{"code", 0}, {"data", draft}});
    // The numbers are put into the finished text in place of the marker "@", so the answer has
    // their exact spelling. Searching from the start again is fine, as the inserted text contains
    // no marker.
    for (std::size_t at = text.find("\"@\""); at != std::string::npos; at = text.find("\"@\"")) {
      text.replace(at, 3, numbers);
    }
    return test::FakeHttp::json(text);
  });
  hikoon_->on("POST", "/legal/new-issue/update", [&](const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    // Replaces the default handler so that the body is read with parse_json; write_json then puts
    // it into the read-back.
    stored_ = parse_json(request.body);
    return test::FakeHttp::json(R"({"code": 0, "status": 0})");
  });

  EXPECT_EQ(run(release("2"), files({{"A.wav", "1"}, {"B.wav", "2"}})), ALBUM_ID);
  // The raw text is searched, because parsing it first could hide a change in how a number is
  // written.
  const std::string update = hikoon_->requests_to("/legal/new-issue/update").at(0).body;
  const std::string kept = "\"kept\": " + numbers;
  std::size_t count = 0;
  for (std::size_t at = update.find(kept); at != std::string::npos;
       at = update.find(kept, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u) << update;  // the draft, the album and both songs' "origins"
}

TEST_F(WorkflowTest, AcceptanceFailureReportsWhatHikoonStoredDifferently) {
  store_as_ = [](Json& draft) {
    // The release names no language, so 9 is expected and 3 is reported as a difference.
    draft["album"]["language"] = 3;
    draft["songList"][0]["pay_pattern"] = 1;
  };
  try {
    run(release(), files({{"A.wav", "1"}}));
    FAIL() << "no failure";
  } catch (const std::exception& error) {
    // Both differences appear in one message, so the check goes on after the first one it finds.
    EXPECT_STREQ(error.what(),
                 "授权信息回读验收失败（album_id=777）：付费模式=1；专辑语言=3，预期=9");
  }
}

// Whatever the form names its files, the release saves: the files go into the request's folder
// under names made here, while the registrations and storage keys carry the form's names.
TEST_F(WorkflowTest, AnyFormFileNameSavesWithItsFilesInsideTheRequestFolder) {
  // Covers device names, trailing dots and spaces, path steps, a name of 255 characters, and three
  // names that differ only in case and would be one file on a case-insensitive disk.
  const std::vector<std::vector<std::string>> releases = {{"NUL"},
                                                          {"CON.wav"},
                                                          {"COM1"},
                                                          {"aux.WAV"},
                                                          {"a.wav:x"},
                                                          {"a.wav."},
                                                          {"a.wav "},
                                                          {"..\\x.wav"},
                                                          {"../x.wav"},
                                                          {".."},
                                                          {"."},
                                                          {"中文.wav"},
                                                          {std::string(251, 'a') + ".wav"},
                                                          {"Take.wav", "take.WAV", "TAKE.wav"}};
  const std::filesystem::path folder = tmp_.path() / "request";
  // The fake client is kept for the whole loop, so each round looks at the registrations after
  // those already counted.
  std::size_t registered = 0;
  for (const std::vector<std::string>& names : releases) {
    const std::string label = names.front();
    // Starts each round with an empty folder, or the count of files below would include those of
    // earlier rounds.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    std::vector<std::pair<std::string, std::string>> audio;
    for (const std::string& name : names) audio.emplace_back(name, name);  // a name as content
    DraftFields fields = release(std::to_string(names.size()));
    // From the second round on, the draft saved before is listed and readable, so it serves as the
    // template in place of the built-in model.
    ASSERT_EQ(_do_draft_work(environment(), fields, files(audio), folder), Json(ALBUM_ID)) << label;

    std::vector<std::string> expected = names;
    expected.insert(expected.end(), {"cover.png", "合同.pdf"});
    const std::vector<HttpRequest> saves = hikoon_->requests_to("/legal/upload/saveFile");
    ASSERT_EQ(saves.size(), registered + expected.size()) << label;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Json record = Json::parse(saves[registered + i].body);
      EXPECT_EQ(record["name"], expected[i]) << label;
      // The storage key is worked out again from the record's own directory and digest together
      // with the form's name, which shows that the key uses that name and not the one on disk.
      EXPECT_EQ(record["url"], object_key(record["dir"].get<std::string>(), expected[i],
                                          record["md5"].get<std::string>()))
          << label;
    }
    registered = saves.size();
    // The latest update belongs to this round; sent() would return that of the first.
    const Json song = sent_last("/legal/new-issue/update")["songList"][0];
    EXPECT_EQ(song["name"], song_name_and_version(names.front(), "Singer").title) << label;

    // Every file is a plain file directly inside the request's folder; nothing appeared beside it.
    std::size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_TRUE(entry.is_regular_file()) << label;
      ++written;
    }
    // As many files as uploads means that no two names fell together, not even those that differ
    // only in case.
    EXPECT_EQ(written, expected.size()) << label;
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      beside.push_back(path_to_utf8(entry.path().filename()));
    }
    // A name such as "../x.wav" used as a path would have left a file here, next to the request's
    // folder.
    EXPECT_THAT(beside, ElementsAre("request")) << label;
  }
}

TEST(CopiedSong, DropsItsOwnIdsAndTakesTheFilesTitleAudioAndLyricRight) {
  const Json song = Json::parse(R"({"id": 1, "album_id": 2, "name": "A", "version_note": "Live",
      "global_id": 3, "issue_song_id": 4, "created_at": "t", "updated_at": "u", "x": [1],
      "origins": {"id": 5, "issue_song_id": 6, "lyrics_right": 0},
      "recording": {"id": 7, "issue_song_id": 8, "copyright_map_id": 9}, "lyrics": null})");
  // The title and version come from the file name, with the performer and the number cut off:
  // "B（Remix）-Singer-03.wav" gives "B" and "Remix".
  const Json copy = copied_song(song, 88, "B（Remix）-Singer-03.wav", "Singer", true);
  EXPECT_EQ(copy, Json::parse(R"({"name": "B", "version_note": "Remix", "x": [1],
      "origins": {"lyrics_right": 2, "lyrics_right_type": 1, "lyrics_right_date": "",
                  "lyrics_right_rate": 100},
      "recording": {"copyright_map_id": 9}, "lyrics": null, "audio_file_id": 88,
      "expanded": true})"));
  EXPECT_EQ(song["id"], 1);  // the original is untouched
}

}  // namespace
}  // namespace norta
