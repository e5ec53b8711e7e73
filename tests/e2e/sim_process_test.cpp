// The service, the session and the storage upload against a hikoon-sim process over loopback
// sockets, with TLS verified against the test authority: what the Windows build checks under
// wine, where the simulator cannot run in-process. Skipped when no driver started a simulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "hikoon/material_upload.h"
#include "hikoon/retry_policy.h"
#include "hikoon/session.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_rules.h"
#include "service/draft_runs.h"
#include "service/server.h"
#include "support/leaving_page.h"
#include "support/release_form.h"
#include "support/scoped_cookie_file.h"
#include "support/sim_control.h"
#include "support/sim_process.h"
#include "support/tls_cases.h"
#include "support/wine.h"

namespace norta {
namespace {

using namespace std::chrono_literals;

class SimProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = test::sim_process();
    if (!found) GTEST_SKIP() << test::SIM_PROCESS_MISSING;
    sim_ = *found;
    settings_.base_url = sim_.base_url;
    settings_.ca_file = sim_.ca_file;
    settings_.storage_domain = "localhost:" + std::to_string(sim_.port);
    settings_.storage_scheme = "https";
    settings_.web_origins = {"https://norta.example"};
    settings_.port = 0;
    cookie_.emplace(sim_.cookie);
  }

  static HttpResponse get(const std::string& url, HttpHeaders headers = {}) {
    auto client = make_http_client({});
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    request.timeout = 20s;
    return client->perform(request);
  }

  // The "norta-hikoon-" folders in the system's temporary location (the prefix's TEMP under wine).
  static std::vector<std::string> request_folders() {
    return test::entries_starting_with(std::filesystem::temp_directory_path(), DRAFT_FOLDER_PREFIX);
  }

  // POSTs a release as job `id` and answers its status once the job has left "processing".
  static Json run_job(const std::string& base, const std::string& id, const std::string& body) {
    HttpRequest post;
    post.method = "POST";
    post.url = base + "/drafts?requestId=" + id;
    post.headers = {{"Content-Type", test::form_content_type()}};
    post.body = body;
    post.timeout = 60s;
    const HttpResponse accepted = make_http_client({})->perform(post);
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    Json status;
    for (int i = 0; i < 600; ++i) {
      status = parse_json(get(base + "/draft-status?requestId=" + id).body);
      if (status.value("status", "") != "processing") break;
      std::this_thread::sleep_for(50ms);
    }
    return status;
  }

  test::SimProcess sim_;
  Settings settings_;
  std::optional<test::ScopedCookieFile> cookie_;
};

// Run in a process of its own under wine (see tests/CMakeLists.txt): wine pools TLS connections
// per process and host, whatever the trust of the client that opened them, so clients with
// different trust in one process can see each other's connections. (The connector itself uses one
// trust setting per process: the CA file is fixed when the program is built.)
TEST_F(SimProcessTest, SystemStoreDoesNotTrustTheTestAuthority) {
  HttpRequest request;
  request.url = sim_.base_url + "/legal/index";
  request.timeout = 20s;
  try {
    make_http_client({})->perform(request);
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    if (test::running_under_wine()) {
      // wine's WinHTTP ends the handshake with a bare secure channel error (12157): no
      // secure-failure callback, no server certificate to query. That is what a handshake cut
      // short looks like, so the client reports a connect failure; Windows reports an unknown
      // authority as ERROR_WINHTTP_SECURE_FAILURE with WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA.
      EXPECT_EQ(error.kind(), TransportError::Kind::kConnect) << error.what();
    } else {
      EXPECT_EQ(error.kind(), TransportError::Kind::kTls) << error.what();
      EXPECT_EQ(error.tls_cause(), TlsCause::kUntrusted) << error.what();
    }
  }
}

// The driver started one simulator per certificate case (NORTA_TLS_CASE_…); the client trusts the
// test authority, so this is the client's own chain check (WinHTTP's verdict is set aside).
TEST_F(SimProcessTest, TlsFailuresNameTheirCauseAndAreNotRetried) {
  for (const test::TlsCase& c : test::TLS_CASES) {
    SCOPED_TRACE(c.name);
    const auto url = sim_.tls_case_urls.find(c.name);
    ASSERT_NE(url, sim_.tls_case_urls.end()) << "the driver started no simulator for this case";
    const auto parts = http_rules::split_url(url->second);
    ASSERT_TRUE(parts) << url->second;
    const test::TlsOutcome outcome =
        test::tls_outcome(test::tls_case_url(c, parts->port), sim_.ca_file);
    test::expect_tls_case(c, outcome);
    if (outcome.error) {
      EXPECT_FALSE(should_retry(RetryPolicy{}, {.transport = outcome.error->kind()}, 1));
    }
  }
}

TEST_F(SimProcessTest, ServiceAnswersTheLoginProbeOverARealSocket) {
  const auto server = Server::start(settings_);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  const HttpResponse health = get(base + "/health", {{"Origin", "https://norta.example"}});
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(parse_json(health.body),
            parse_json(R"({"ok": true, "hikoonConnected": true, )"
                       R"("mode": "new-issue-draft-only-v9-login-sync"})"));
  EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "https://norta.example");

  const HttpResponse search = get(base + "/artist-search?name=%E6%9E%97%E5%A4%95");
  EXPECT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(parse_json(search.body).value("ok", false), true) << search.body;
}

TEST_F(SimProcessTest, SavesAReleaseAsAPolledDraftJob) {
  settings_.stamper = "张三-13800000000";
  const std::vector<std::string> folders_before = request_folders();
  const auto server = Server::start(settings_);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  const Json status = run_job(
      base, "wine-1", test::release_form({.audio = {{"晴天.wav", std::string(200000, 'R')}}}));
  EXPECT_EQ(status.value("status", ""), "success") << status.dump();
  EXPECT_GT(status.value("albumId", 0), 0) << status.dump();
  // The job's folder is gone once its outcome shows.
  EXPECT_EQ(request_folders(), folders_before);
}

// The create's answer lost after Hikoon stored the draft (the simulator closes the connection
// instead of answering), then the update refused: the create went out once, the draft was found
// in the list, and the job's error says it is saved, with its id.
TEST_F(SimProcessTest, LostCreateAnswerLeavesOneDraftReportedAsSaved) {
  test::SimControl control(sim_.base_url, HttpClientOptions{.ca_file = sim_.ca_file});
  control.clear_requests();
  sim::Fault lost_answer;
  lost_answer.path = "/legal/new-issue/create";
  lost_answer.handle_first = lost_answer.drop = true;
  lost_answer.times = 1;
  control.add_fault(lost_answer);
  sim::Fault refused_update;
  refused_update.path = "/legal/new-issue/update";
  refused_update.body = R"({"code": 500, "status": 500})";
  refused_update.times = 1;
  control.add_fault(refused_update);
  settings_.stamper = "张三-13800000000";
  const auto server = Server::start(settings_);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  const Json status =
      run_job(base, "wine-lost", test::release_form({.song_name = "晴天（答复丢失）"}));
  control.clear_faults();
  EXPECT_EQ(status.value("status", ""), "error") << status.dump();
  EXPECT_EQ(status.value("draftSaved", false), true) << status.dump();
  EXPECT_GT(status.value("albumId", 0), 0) << status.dump();
  // One create reached the simulator, so it holds one draft for this save.
  EXPECT_EQ(control.requests("/legal/new-issue/create").size(), 1u);
}

// A page that goes away without reading the answer, over the platform's own sockets: once the
// whole body has arrived the job runs and can be polled; a body cut short starts nothing and
// leaves no folder.
TEST_F(SimProcessTest, PageThatLeavesGetsItsJobOnlyWhenTheWholeBodyArrived) {
  struct Case {
    std::string_view name;
    bool whole;  // the body sent to its end
    bool reset;  // an abortive close (RST) instead of an orderly one (FIN)
  };
  // A whole body followed by a reset is left out here: whether the bytes that came before the
  // reset can still be read is the platform's choice (Windows drops them, and wine does at
  // times), so such a body may not have arrived at all.
  const Case cases[] = {
      {"whole body, then close", true, false},
      {"half the body, then reset", false, true},
  };
  const std::string body = test::release_form({.audio = {{"晴天.wav", std::string(200000, 'R')}}});
  const std::vector<std::string> folders_before = request_folders();
  const auto server = Server::start(settings_);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = "leaving-" + std::to_string(i);
    test::LeavingPage page(server->port(), "/drafts?requestId=" + id, body);
    // The route has taken the request (and made its folder) once it reads the body.
    for (int wait = 0; wait < 500 && request_folders().size() == folders_before.size(); ++wait) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(request_folders().size(), folders_before.size() + 1) << c.name;
    if (c.whole) page.send_rest();
    page.leave(c.reset);

    // Processing from the moment the route takes the request until the job or the refusal ends.
    HttpResponse answer;
    Json status;
    for (int poll = 0; poll < 600; ++poll) {
      answer = get(base + "/draft-status?requestId=" + id);
      status = parse_json(answer.body);
      if (status.value("status", "") != "processing") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer.status, 200) << c.name << " " << answer.body;
    if (c.whole) {
      EXPECT_EQ(status.value("status", ""), "success") << c.name << " " << answer.body;
    } else {
      EXPECT_EQ(status.value("status", ""), "error") << c.name << " " << answer.body;
      EXPECT_EQ(status.value("draftSaved", true), false) << c.name << " " << answer.body;
    }
    EXPECT_EQ(request_folders(), folders_before) << c.name;
  }
}

TEST_F(SimProcessTest, UploadsAMaterialWhoseSignatureTheSimulatorChecks) {
  const test::TempDir folder;
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  const auto file = folder.write("中文 take.wav", bytes);

  HikoonSession session = api_session(settings_);
  UploadOptions small_parts;
  small_parts.multipart_threshold = 1024 * 1024;
  small_parts.part_size = 1024 * 1024;
  EXPECT_GT(upload_and_register(session, file, MaterialKind::audio(), small_parts), 0);
  EXPECT_GT(upload_and_register(session, folder.write("cover.png", "png"), MaterialKind::cover()),
            0);
}

TEST_F(SimProcessTest, TrustsOnlyTheGivenAuthority) {
  HttpRequest request;
  request.url = sim_.base_url + "/legal/index";
  request.headers = {{"Cookie", sim_.cookie}, {"User-Agent", "Mozilla/5.0"}};
  request.timeout = 20s;
  EXPECT_EQ(make_http_client({.ca_file = sim_.ca_file})->perform(request).status, 200);

  try {
    make_http_client({.ca_file = sim_.other_ca_file})->perform(request);
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::kTls) << error.what();
  }
}

}  // namespace
}  // namespace norta
