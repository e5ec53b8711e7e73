#include "hikoon/material_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/clock.h"
#include "platform/hashing.h"
#include "sim/hikoon_sim.h"
#include "sim/sim_state.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* HELLO_MD5 = "5d41402abc4b2a76b9719d911017c592";

TEST(MaterialUploadRules, StorageFolderUsesTheDate) {
  std::tm date{};
  date.tm_year = 2025 - 1900;
  date.tm_mon = 2;
  date.tm_mday = 7;
  EXPECT_EQ(storage_folder(date), "albums/material/2025-03-07/x");
}

TEST(MaterialUploadRules, ExtensionAndMime) {
  struct Case {
    std::string_view name, extension, mime;
  };
  const Case cases[] = {
      {"Take 1.wav", "wav", "audio/x-wav"},
      {"a.b.MP3", "MP3", "audio/mpeg"},
      {"cover.JPG", "JPG", "image/jpeg"},
      {"lyrics.lrc", "lrc", "text/plain"},
      {"合同.pdf", "pdf", "application/pdf"},
      {"deal.docx", "docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"README", "", "file"},
      {".hidden", "", "file"},
      {"archive.", "", "file"},
      {"data.xyz", "xyz", "file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
    EXPECT_EQ(registration_mime(c.name), c.mime) << c.name;
  }
}

TEST(MaterialUploadRules, ObjectKeyHashesTheDotlessNameWithTheContentDigest) {
  const std::string folder = "albums/material/2025-03-07/x";
  EXPECT_EQ(object_key(folder, "Take 1.wav", HELLO_MD5),
            folder + "/7289ab3ab5313527bc5253a3ad6189d2.wav");
  EXPECT_EQ(object_key(folder, "a.b.wav", HELLO_MD5),
            folder + "/a4b66ecac511e81c7906ee288286ca59.wav");
  EXPECT_EQ(object_key(folder, "README", HELLO_MD5), folder + "/029c814856dc71d05cd146519fc7d42b.");
  // Same name, other content: another key, so a later file never overwrites an earlier one.
  EXPECT_NE(object_key(folder, "Take 1.wav", md5_hex("other")),
            object_key(folder, "Take 1.wav", HELLO_MD5));
}

TEST(MaterialUploadRules, RegistrationRecordKeepsItsOrderAndEscapesNonAscii) {
  StoredMaterial material{"中 1.wav",
                          "albums/material/2025-03-07/x",
                          "albums/material/2025-03-07/x/k.wav",
                          "legal-1305250541.cos.ap-shanghai.myqcloud.com/albums/material/"
                          "2025-03-07/x/k.wav",
                          1234,
                          HELLO_MD5};
  EXPECT_EQ(
      write_json(registration_record(MaterialKind::audio(), material), JsonEscape::kAllNonAscii),
      R"({"type": 1, "name": "\u4e2d 1.wav", "kind": 11, )"
      R"("dir": "albums/material/2025-03-07/x", "url": "albums/material/2025-03-07/x/k.wav", )"
      R"("location": "legal-1305250541.cos.ap-shanghai.myqcloud.com/albums/material/)"
      R"(2025-03-07/x/k.wav", "mime": "audio/x-wav", "size": 1234, )"
      R"("md5": "5d41402abc4b2a76b9719d911017c592"})");
}

TEST(MaterialUploadRules, FileIdConversion) {
  struct Case {
    std::string_view json;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"42", 42},
      {"42.9", 42},
      {"-3.5", -3},
      {"\" 0042 \"", 42},
      {"\"+7\"", 7},
      {"\"1_000\"", 1000},
      {"\"１２\"", 12},
      {"\"12a\"", std::nullopt},
      {"\"4.2\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = parse_json(c.json);
    if (c.id) {
      EXPECT_EQ(file_id_of(value), *c.id);
    } else {
      EXPECT_THROW(file_id_of(value), std::runtime_error);
    }
  }
}

class MaterialUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.base_url = sim_.base_url();
    settings_.storage_domain = "localhost:" + std::to_string(sim_.port());
    settings_.storage_scheme = "http";
  }

  std::filesystem::path file(const std::string& name, const std::string& content) {
    return cookie_.folder().write(name, content);
  }
  std::int64_t upload(const std::filesystem::path& path, const MaterialKind& kind,
                      const UploadOptions& options = {}) {
    HikoonSession session = api_session(settings_);
    return upload_and_register(session, path, kind, options);
  }
  std::string upload_failure(const std::filesystem::path& path,
                             const MaterialKind& kind = MaterialKind::audio()) {
    try {
      upload(path, kind);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no failure)";
  }
  std::vector<sim::RecordedRequest> requests_to(std::string_view path) {
    std::vector<sim::RecordedRequest> found;
    for (const sim::RecordedRequest& request : sim_.requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }
  void answer(std::string_view path, std::string body) {
    sim::Fault fault;
    fault.path = std::string(path);
    fault.body = std::move(body);
    fault.times = 1;
    sim_.add_fault(fault);
  }

  sim::HikoonSim sim_;
  Settings settings_;
  test::ScopedCookieFile cookie_{sim::DEMO_COOKIE};
};

TEST_F(MaterialUploadTest, CoverWithChineseNameIsStoredAndRegistered) {
  const auto path = file("封面 图.png", "hello");
  const std::int64_t id = upload(path, MaterialKind::cover());

  const auto tokens = requests_to("/file/getCosToken");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].query("type"), "material");
  const std::string folder = *tokens[0].query("dir");
  EXPECT_THAT(folder, ::testing::MatchesRegex("albums/material/[0-9]{4}-[0-9]{2}-[0-9]{2}/x"));

  const auto saves = requests_to("/legal/upload/saveFile");
  ASSERT_EQ(saves.size(), 1u);
  const std::string key = object_key(folder, "封面 图.png", HELLO_MD5);
  const std::string host =
      "legal-1305250541.cos.ap-shanghai.localhost:" + std::to_string(sim_.port());
  EXPECT_EQ(saves[0].body, R"({"type": 0, "name": "\u5c01\u9762 \u56fe.png", "kind": 4, "dir": ")" +
                               folder + R"(", "url": ")" + key + R"(", "location": ")" + host +
                               "/" + key + R"(", "mime": "image/png", "size": 5, "md5": ")" +
                               HELLO_MD5 + R"("})");
  std::lock_guard lock(sim_.state().mutex);
  ASSERT_EQ(sim_.state().registrations.size(), 1u);
  EXPECT_EQ(id, 90001);
  EXPECT_TRUE(sim_.state().stored_objects.contains("legal-1305250541/" + key));
}

TEST_F(MaterialUploadTest, EachKindAsksForItsCredentialTypeAndLandsInItsBucket) {
  struct Case {
    std::string_view name;
    MaterialKind kind;
    std::string file_name;
    std::string credential_type;  // what getCosToken is asked for
    std::string bucket;           // where the object is stored
  };
  const Case cases[] = {
      {"audio", MaterialKind::audio(), "a.wav", "material", "legal-1305250541"},
      {"cover", MaterialKind::cover(), "c.png", "material", "legal-1305250541"},
      {"lyrics", MaterialKind::lyrics(), "l.txt", "material", "legal-1305250541"},
      {"contract", MaterialKind::contract(), "k.pdf", "abc", "legal-online-1305250541"},
  };
  for (const Case& c : cases) {
    sim_.clear_requests();
    {
      std::lock_guard lock(sim_.state().mutex);
      sim_.state().stored_objects.clear();
    }
    upload(file(c.file_name, std::string(c.name)), c.kind);
    const auto tokens = requests_to("/file/getCosToken");
    ASSERT_EQ(tokens.size(), 1u) << c.name;
    EXPECT_EQ(tokens[0].query("type"), c.credential_type) << c.name;
    std::lock_guard lock(sim_.state().mutex);
    ASSERT_EQ(sim_.state().stored_objects.size(), 1u) << c.name;
    EXPECT_TRUE(sim_.state().stored_objects.begin()->first.starts_with(c.bucket + "/"))
        << c.name << ": " << sim_.state().stored_objects.begin()->first;
  }
}

TEST_F(MaterialUploadTest, ContractGoesToTheContractBucketWithItsOwnCredentialType) {
  upload(file("合同.pdf", "%PDF-1.4"), MaterialKind::contract());
  EXPECT_EQ(requests_to("/file/getCosToken").at(0).query("type"), "abc");
  std::lock_guard lock(sim_.state().mutex);
  ASSERT_EQ(sim_.state().stored_objects.size(), 1u);
  EXPECT_TRUE(sim_.state().stored_objects.begin()->first.starts_with("legal-online-1305250541/"));
  EXPECT_EQ(sim_.state().registrations.at(0)["kind"], 0);
  EXPECT_EQ(sim_.state().registrations.at(0)["mime"], "application/pdf");
}

TEST_F(MaterialUploadTest, LargeAudioGoesMultipartAndRegistersItsWholeDigest) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 3);
  UploadOptions options;
  options.multipart_threshold = 1 << 20;
  options.part_size = 1 << 20;
  upload(file("take.wav", content), MaterialKind::audio(), options);
  std::lock_guard lock(sim_.state().mutex);
  ASSERT_EQ(sim_.state().stored_objects.size(), 1u);
  const sim::SimStoredObject& stored = sim_.state().stored_objects.begin()->second;
  EXPECT_EQ(stored.part_count, 4);
  EXPECT_EQ(stored.size, content.size());
  EXPECT_EQ(stored.md5, md5_hex(content));
  EXPECT_EQ(sim_.state().registrations.at(0)["md5"], md5_hex(content));
}

TEST_F(MaterialUploadTest, CredentialsAreAskedForEveryFileAndKeysFollowTheContent) {
  const auto first = file("a.wav", "hello");
  upload(first, MaterialKind::audio());
  upload(first, MaterialKind::audio());                   // same file: same key
  upload(file("a.wav", "other"), MaterialKind::audio());  // same name, new content: new key
  EXPECT_EQ(requests_to("/file/getCosToken").size(), 3u);
  std::lock_guard lock(sim_.state().mutex);
  EXPECT_EQ(sim_.state().storage_credentials.size(), 3u);
  EXPECT_NE(sim_.state().storage_credentials[0].secret_id,
            sim_.state().storage_credentials[1].secret_id);
  EXPECT_EQ(sim_.state().stored_objects.size(), 2u);
  const auto& records = sim_.state().registrations;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["url"], records[1]["url"]);
  EXPECT_NE(records[0]["url"], records[2]["url"]);
}

TEST_F(MaterialUploadTest, CredentialAnswersAndTheirFailures) {
  const auto path = file("a.wav", "hello");
  const std::string refused = "无法申请 Hikoon 上传凭证：";
  struct Case {
    std::string_view name;
    std::string body;
    std::string failure;  // a part of the failure text
  };
  const std::string fake =
      R"("data": {"credentials": {"tmpSecretId": "AKIDfake1", "tmpSecretKey": "fakekey2", )"
      R"("sessionToken": "faketoken3"}})";
  const Case cases[] = {
      {"code without message", R"({"code": 1})", refused + "未知错误"},
      {"null message", R"({"code": 1, "message": null})", refused + "None"},
      {"message", R"({"code": 500, "message": "目录无权限"})", refused + "目录无权限"},
      {"list message", R"({"code": 1, "message": ["a", 2]})", refused + "['a', 2]"},
      {"status 0 alone", R"({"status": 0, "message": "ok"})", refused + "ok"},
      {"code as text", R"({"code": "0"})", refused + "未知错误"},
      {"not an object", R"([0])", refused},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'),
       "Hikoon 获取上传授权失败（HTTP 200）：" + std::string(TOO_DEEP_ANSWER)},
      {"beyond the size bound", R"({"code": 0})" + std::string(MAX_JSON_BYTES, ' '),
       "Hikoon 获取上传授权失败（HTTP 200）：" + std::string(TOO_LARGE_ANSWER)},
      {"message quoting the credentials and the cookie",
       R"({"code": 1, "message": "AKIDfake1/fakekey2 of demo-session", )" + fake + "}",
       refused + "***/*** of ***"},
      {"no credentials", R"({"code": 0, "data": {}})", refused},
      {"credentials lacking the token",
       R"({"code": 0, "data": {"credentials": {"tmpSecretId": "a", "tmpSecretKey": "b"}}})",
       refused},
      // Accepted answers: the made-up credentials then fail at the store.
      {"code 0.0 accepted", R"({"code": 0.0, )" + fake + "}", "InvalidAccessKeyId"},
      {"code false accepted", R"({"code": false, )" + fake + "}", "InvalidAccessKeyId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/file/getCosToken", c.body);
    const std::string failure = upload_failure(path);
    EXPECT_THAT(failure, HasSubstr(c.failure));
    for (const char* secret : {"AKIDfake1", "fakekey2", "faketoken3"}) {
      EXPECT_THAT(failure, Not(HasSubstr(secret)));
    }
  }
  sim::Fault not_json;
  not_json.path = "/file/getCosToken";
  not_json.not_json = true;
  not_json.times = 1;
  sim_.add_fault(not_json);
  EXPECT_EQ(upload_failure(path),
            "Hikoon 获取上传授权失败（HTTP 200）：响应不是 JSON，请重新登录并更新 Cookie");
  sim::Fault status;
  status.path = "/file/getCosToken";
  status.status = 502;
  status.times = 1;
  sim_.add_fault(status);
  EXPECT_THAT(upload_failure(path), HasSubstr("502"));
  EXPECT_TRUE(requests_to("/legal/upload/saveFile").empty());
}

TEST_F(MaterialUploadTest, RegistrationAnswersAndTheirFailures) {
  const auto path = file("a.wav", "hello");
  const std::string refused = "Hikoon 文件登记失败（a.wav）：";
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::int64_t> id;
    std::string failure;
  };
  const Case cases[] = {
      {"code without message", R"({"code": 1})", {}, refused + "未知错误"},
      {"null message", R"({"code": 1, "message": null})", {}, refused + "None"},
      {"message", R"({"code": 2, "message": "重复文件"})", {}, refused + "重复文件"},
      {"status 0 alone", R"({"status": 0, "data": {"file_id": 5}})", {}, refused + "未知错误"},
      {"code 0.0", R"({"code": 0.0, "data": {"file_id": "0042"}})", 42, ""},
      {"code false", R"({"code": false, "data": {"file_id": 7.9}})", 7, ""},
      {"no file id", R"({"code": 0, "data": {}})", {}, refused},
      {"null data", R"({"code": 0, "data": null})", {}, refused},
      {"file id not a number", R"({"code": 0, "data": {"file_id": "abc"}})", {}, "file_id"},
      {"not an object", R"("ok")", {}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/legal/upload/saveFile", c.body);
    if (c.id) {
      EXPECT_EQ(upload(path, MaterialKind::audio()), *c.id);
    } else {
      EXPECT_THAT(upload_failure(path), HasSubstr(c.failure));
    }
  }
  sim::Fault not_json;
  not_json.path = "/legal/upload/saveFile";
  not_json.not_json = true;
  not_json.times = 1;
  sim_.add_fault(not_json);
  EXPECT_EQ(upload_failure(path),
            "Hikoon 文件登记失败（HTTP 200）：响应不是 JSON，请重新登录并更新 Cookie");
}

TEST_F(MaterialUploadTest, StorageFailureKeepsTheServiceTextWithoutCredentials) {
  std::tm date{};
  date.tm_year = 2025 - 1900;
  date.tm_mon = 2;
  date.tm_mday = 7;
  const std::string folder = "albums/material/2025-03-07/x";
  sim::Fault fault;
  fault.path = "/" + object_key(folder, "a.wav", HELLO_MD5);
  fault.status = 400;
  fault.body = "<Error><Code>InvalidArgument</Code><Message>bad part</Message></Error>";
  sim_.add_fault(fault);
  std::string failure = "(no failure)";
  try {
    HikoonSession session = api_session(settings_);
    upload_and_register(session, file("a.wav", "hello"), MaterialKind::audio(), {}, nullptr, date);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  EXPECT_EQ(requests_to("/file/getCosToken").at(0).query("dir"), folder);
  EXPECT_THAT(failure, HasSubstr("COS put object failed (HTTP 400 InvalidArgument): bad part"));
  std::lock_guard lock(sim_.state().mutex);
  const sim::SimStorageCredential& issued = sim_.state().storage_credentials.at(0);
  for (const std::string& secret : {issued.secret_id, issued.secret_key, issued.session_token}) {
    EXPECT_THAT(failure, Not(HasSubstr(secret)));
  }
  EXPECT_TRUE(sim_.state().registrations.empty());
}

}  // namespace
}  // namespace norta
