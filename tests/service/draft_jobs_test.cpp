// The job table and the jobs' lives: POST "/drafts?requestId=…" and GET "/draft-status" with the
// jobs held inside their first file move (before its upload), so that tests decide when each one
// goes on and how it ends. Hikoon is a scripted fake: no job here reaches the upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "common/json.h"
#include "platform/access_rights.h"
#include "platform/files.h"
#include "platform/temp_folder.h"
#include "service/draft_jobs.h"
#include "service/fake_request.h"
#include "service/routes.h"
#include "service/server.h"
#include "support/fake_http_client.h"
#include "support/gate.h"
#include "support/release_form.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A release of one audio file whose bytes are `audio`: a job's file write is told apart by them.
std::string release_body(const std::string& audio) {
  return test::release_form({.audio = {{"晴天.wav", audio}}});
}

// Holds every job inside its audio file's move until the test lets the move of those bytes go;
// the move then stores the file and fails with "停在 {bytes}", so each run ends with its own
// error. Each job's audio bytes are its own, so each write counts once.
class WriteGate {
 public:
  void write(const fs::path& path, std::string_view bytes) {
    const std::string key(bytes);
    arrived_.open();
    (void)let_go(key).wait();
    write_file_bytes(path, bytes);
    throw std::runtime_error("停在 " + key);
  }
  void release(const std::string& bytes) { let_go(bytes).open(); }
  // Waits until `count` writes are held or have been.
  [[nodiscard]] bool wait_arrived(std::size_t count) { return arrived_.wait(count); }

 private:
  test::Gate& let_go(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<test::Gate>& gate = let_go_[key];
    if (!gate) gate = std::make_unique<test::Gate>("release of the write of " + key);
    return *gate;
  }

  test::Gate arrived_{"gate of arrived writes"};
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<test::Gate>> let_go_;
};

// The error entry of a run whose write was held with `bytes` and then let go.
Json held_run_entry(const std::string& bytes) {
  return Json::parse(
      R"({"status": "error", "ok": false, "message": "POST /drafts 失败（HTTP 400）：停在 )" +
      bytes + R"(", "error": {"interface": "POST /drafts", "httpStatus": 400, "message": "停在 )" +
      bytes + R"("}, "draftSaved": false})");
}

class DraftJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The requests' folders go to a folder of this test's own (TMPDIR on POSIX, TMP on Windows).
    for (const char* name : {"TMPDIR", "TMP", "TEMP"})
      environment_.set(name, path_to_utf8(tmp_.path()));
    context_->client_factory = hikoon_.factory();
    // The placing seam also carries a token that opens `context_gone_` once the context is
    // destroyed: when its last holder, the fixture or a job, has let go of it.
    std::shared_ptr<void> token(nullptr, [gone = &context_gone_](void*) { gone->open(); });
    context_->place_file = [this, token](const fs::path& from, const fs::path& to) {
      gate_.write(to, read_file_bytes(from));
    };
  }

  void TearDown() override {
    // Every job has let go of the context (and so finished) before the test ends.
    context_.reset();
    EXPECT_TRUE(context_gone_.wait());
  }

  // Waits until no job runs any more; their entries are then final.
  bool jobs_ended() const { return context_->runs.wait_until_idle(test::Gate::DEADLINE); }

  Response post(const std::string& id, const std::string& audio) {
    const std::string body = release_body(audio);
    test::FakeRequest request("POST", "/drafts?requestId=" + id,
                              {{"Content-Type", test::form_content_type()},
                               {"Content-Length", std::to_string(body.size())}},
                              body);
    return drafts_route(request.request, *context_);
  }

  Response status(const std::string& id) {
    test::FakeRequest request("GET", "/draft-status?requestId=" + id);
    return draft_status_route(request.request, *context_);
  }

  // Polls until the entry of `id` is `expected` (at most 30 s); the last entry seen.
  Json wait_for_entry(const std::string& id, const Json& expected) {
    Json entry;
    for (int i = 0; i < 3000; ++i) {
      entry = status(id).body;
      if (entry == expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return entry;
  }

  // Polls until the entry of `id` leaves "processing" (at most 30 s).
  Json finished(const std::string& id) {
    Json entry;
    for (int i = 0; i < 3000; ++i) {
      entry = status(id).body;
      if (entry.value("status", "") != "processing") break;
      std::this_thread::sleep_for(10ms);
    }
    return entry;
  }

  std::vector<std::string> request_folders() const {
    return test::entries_starting_with(tmp_.path(), DRAFT_FOLDER_PREFIX);
  }

  test::FakeHttp hikoon_;
  test::ScopedCookieFile cookie_{"hikoon_session=s"};
  test::TempDir tmp_;
  test::ScopedEnvironment environment_;
  WriteGate gate_;
  test::Gate context_gone_{"destruction of the route context"};
  std::shared_ptr<RouteContext> context_ = std::make_shared<RouteContext>(hikoon_.settings());
};

const Json PROCESSING = Json::parse(R"({"status": "processing"})");

// An entry without the progress that a processing entry may carry as its last member.
Json without_progress(Json entry) {
  if (entry.is_object()) entry.erase("progress");
  return entry;
}

TEST_F(DraftJobsTest, ManyJobsArePolledWhileTheyRun) {
  constexpr int COUNT = 8;
  std::vector<std::thread> clients;
  std::atomic<int> accepted = 0;
  for (int i = 0; i < COUNT; ++i) {
    clients.emplace_back([this, i, &accepted] {
      if (post("job" + std::to_string(i), "RIFF-" + std::to_string(i)).status == 202) ++accepted;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(accepted, COUNT);
  ASSERT_TRUE(gate_.wait_arrived(COUNT));

  // Pollers read every entry (and write it out, as the status route's caller does) while the
  // jobs are let go one by one and store their outcomes.
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> pollers;
  for (int p = 0; p < 3; ++p) {
    pollers.emplace_back([this, &done, &wrong] {
      while (!done) {
        for (int i = 0; i < COUNT; ++i) {
          const Response answer = status("job" + std::to_string(i));
          const Json& entry = answer.body;
          if (answer.status != 200 || (without_progress(entry) != PROCESSING &&
                                       entry != held_run_entry("RIFF-" + std::to_string(i)))) {
            ++wrong;
          }
          (void)write_json(entry);
        }
      }
    });
  }
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(without_progress(status("job" + std::to_string(i)).body), PROCESSING) << i;
    gate_.release("RIFF-" + std::to_string(i));
  }
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(finished("job" + std::to_string(i)), held_run_entry("RIFF-" + std::to_string(i)))
        << i;
  }
  done = true;
  for (std::thread& poller : pollers) poller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(request_folders().empty());
}

TEST_F(DraftJobsTest, ReusedIdKeepsTheOutcomeOfTheRunThatFinishesLast) {
  struct Case {
    std::string_view name;
    const char* first_to_finish;
    const char* last_to_finish;
  };
  const Case cases[] = {{"earlier run finishes last", "later", "earlier"},
                        {"later run finishes last", "earlier", "later"}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string id = "same-" + std::to_string(round);
    const std::string earlier = std::string("earlier-") + std::to_string(round);
    const std::string later = std::string("later-") + std::to_string(round);
    const std::string first = std::string(c.first_to_finish) + "-" + std::to_string(round);
    const std::string last = std::string(c.last_to_finish) + "-" + std::to_string(round);
    ++round;

    ASSERT_EQ(post(id, earlier).status, 202) << c.name;
    ASSERT_TRUE(gate_.wait_arrived(2 * round - 1)) << c.name;
    ASSERT_EQ(post(id, later).status, 202) << c.name;
    ASSERT_TRUE(gate_.wait_arrived(2 * round)) << c.name;
    EXPECT_EQ(without_progress(status(id).body), PROCESSING) << c.name;

    gate_.release(first);
    EXPECT_EQ(wait_for_entry(id, held_run_entry(first)), held_run_entry(first)) << c.name;
    gate_.release(last);
    EXPECT_EQ(wait_for_entry(id, held_run_entry(last)), held_run_entry(last)) << c.name;
    ASSERT_TRUE(jobs_ended()) << c.name;
    EXPECT_EQ(status(id).body, held_run_entry(last)) << c.name;
    EXPECT_TRUE(request_folders().empty()) << c.name;
  }
}

TEST_F(DraftJobsTest, ServerStoppedAndDestroyedWhileJobsRun) {
  constexpr int COUNT = 3;
  // The server holds the only reference: once it is gone, the running jobs alone keep what they
  // use alive.
  std::unique_ptr<Server> server = Server::start(std::exchange(context_, nullptr));
  for (int i = 0; i < COUNT; ++i) {
    // Over a socket of its own that the client closes once it has the answer's head, so that no
    // pooled connection keeps the server's connection thread (and what it holds) alive.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
    const std::string body = release_body("RIFF-run" + std::to_string(i));
    boost::asio::write(
        socket,
        boost::asio::buffer("POST /drafts?requestId=run" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                            "\r\n"
                            "Content-Type: " +
                            test::form_content_type() + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string answer;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(answer), "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 202 ")) << answer;
    socket.close();
  }
  ASSERT_TRUE(gate_.wait_arrived(COUNT));
  EXPECT_EQ(request_folders().size(), static_cast<std::size_t>(COUNT));

  server.reset();
  for (int i = 0; i < COUNT; ++i) gate_.release("RIFF-run" + std::to_string(i));
  ASSERT_TRUE(context_gone_.wait());
  EXPECT_TRUE(request_folders().empty());
}

TEST_F(DraftJobsTest, OutcomeIsStoredOnlyOnceTheFolderIsGone) {
  // A removal that waits, as on a machine whose scanner looks at every new file.
  test::Gate removing("folder removal");
  test::Gate let_removal_go("let the removal go");
  context_->remove_folder_attempt = [&](const fs::path& path, std::error_code& error) {
    removing.open();
    (void)let_removal_go.wait();
    fs::remove_all(path, error);
  };
  ASSERT_EQ(post("slow", "RIFF-slow").status, 202);
  ASSERT_TRUE(gate_.wait_arrived(1));
  gate_.release("RIFF-slow");
  ASSERT_TRUE(removing.wait());
  EXPECT_EQ(without_progress(status("slow").body), PROCESSING);
  EXPECT_EQ(request_folders().size(), 1u);
  let_removal_go.open();
  EXPECT_EQ(finished("slow"), held_run_entry("RIFF-slow"));
  EXPECT_TRUE(request_folders().empty());
}

TEST_F(DraftJobsTest, FolderThatKeepsItsFilesFailsTheJob) {
  struct Case {
    std::string_view name;
    int failed_attempts;    // attempts that fail before the folder goes (-1: every one)
    bool files_removed;     // a failed attempt still removes the files, leaving empty folders
    bool job_fails_for_it;  // the entry reports the folder
  };
  const Case cases[] = {
      {"removed at the third attempt", 2, false, false},
      {"files stay", -1, false, true},
      {"only an empty folder stays", -1, true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string id = "stuck-" + std::to_string(round);
    const std::string bytes = "RIFF-stuck-" + std::to_string(round);
    ++round;
    auto attempts = std::make_shared<std::atomic<int>>(0);
    context_->remove_folder_attempt = [c, attempts](const fs::path& path, std::error_code& error) {
      if (c.failed_attempts >= 0 && (*attempts)++ >= c.failed_attempts) {
        fs::remove_all(path, error);
        return;
      }
      if (c.files_removed) {
        for (const auto& entry : fs::directory_iterator(path)) fs::remove(entry.path());
      }
      error = std::make_error_code(std::errc::device_or_resource_busy);
    };
    ASSERT_EQ(post(id, bytes).status, 202) << c.name;
    ASSERT_TRUE(gate_.wait_arrived(round)) << c.name;
    gate_.release(bytes);
    const Json entry = finished(id);
    ASSERT_TRUE(jobs_ended()) << c.name;
    EXPECT_EQ(entry["status"], "error") << c.name;
    const std::string message = entry.value("message", "");
    if (c.job_fails_for_it) {
      EXPECT_THAT(message, HasSubstr("停在 " + bytes + "；请求的临时文件夹未能删除：")) << c.name;
      EXPECT_THAT(message,
                  HasSubstr(std::make_error_code(std::errc::device_or_resource_busy).message()))
          << c.name;
      EXPECT_EQ(entry["error"]["message"], message.substr(message.find("停在 "))) << c.name;
      ASSERT_EQ(request_folders().size(), 1u) << c.name;
      fs::remove_all(tmp_.path() / request_folders().front());
    } else {
      EXPECT_EQ(entry, held_run_entry(bytes)) << c.name;
    }
    context_->remove_folder_attempt = {};
    for (const std::string& name : request_folders()) fs::remove_all(tmp_.path() / name);
  }
}

TEST_F(DraftJobsTest, FileHeldOpenByAScannerFailsTheJob) {
  if (!ScopedOpenFile::blocks_replacement_and_removal())
    GTEST_SKIP() << "an open file does not keep its folder here";
  std::optional<ScopedOpenFile> scanner;
  context_->place_file = [&scanner](const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
    scanner.emplace(to);
    throw std::runtime_error("扫描中");
  };
  ASSERT_EQ(post("held", "RIFF-held").status, 202);
  const Json entry = finished("held");
  ASSERT_TRUE(jobs_ended());
  EXPECT_THAT(entry.value("message", ""), AllOf(HasSubstr("扫描中；请求的临时文件夹未能删除："),
                                                HasSubstr("cannot remove temporary folder")));
  EXPECT_EQ(request_folders().size(), 1u);
  scanner.reset();
  for (const std::string& name : request_folders()) fs::remove_all(tmp_.path() / name);
}

TEST_F(DraftJobsTest, JobThatThrowsAnythingEndsWithAnErrorEntry) {
  context_->place_file = [](const fs::path&, const fs::path&) { throw 42; };
  ASSERT_EQ(post("odd", "RIFF-odd").status, 202);
  EXPECT_EQ(finished("odd"), Json::parse(R"({"status": "error", "ok": false,
      "message": "POST /drafts 失败（HTTP 400）：unknown failure",
      "error": {"interface": "POST /drafts", "httpStatus": 400, "message": "unknown failure"},
      "draftSaved": false})"));
  EXPECT_TRUE(request_folders().empty());
}

}  // namespace
}  // namespace norta
