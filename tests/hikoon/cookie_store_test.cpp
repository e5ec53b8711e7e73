#include "hikoon/cookie_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/access_rights.h"
#include "platform/files.h"
#include "platform/user_paths.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

class CookieStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.save("HIKOON_COOKIE_FILE");
    environment_.save(HOME_VARIABLE);
  }
  void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  test::ScopedEnvironment environment_;
  test::TempDir temp_;
  const fs::path& folder_ = temp_.path();
};

TEST_F(CookieStoreTest, PathFollowsTheVariableAtEveryCall) {
  set_environment(HOME_VARIABLE, path_to_utf8(folder_));
  set_environment("HIKOON_COOKIE_FILE", path_to_utf8(folder_ / "first"));
  EXPECT_EQ(cookie_file_path(), folder_ / "first");
  set_environment("HIKOON_COOKIE_FILE", path_to_utf8(folder_ / path_from_utf8("第二")));
  EXPECT_EQ(cookie_file_path(), folder_ / path_from_utf8("第二"));
  unset_environment("HIKOON_COOKIE_FILE");
  EXPECT_EQ(cookie_file_path(), folder_ / ".norta-hikoon-cookie");
  set_environment("HIKOON_COOKIE_FILE", "");
  EXPECT_EQ(cookie_file_path(), folder_ / ".norta-hikoon-cookie");
}

TEST_F(CookieStoreTest, ReadDecodesWithReplacementAndTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string trimmed;
  };
  const Case cases[] = {
      {"plain", "a=b; c=d", "a=b; c=d"},
      {"line ends and blanks", " \t a=b \r\n", "a=b"},
      {"unicode spaces", "\u3000\u00a0a=b\u2028\u0085", "a=b"},
      {"only white space", " \n\t ", ""},
      {"empty", "", ""},
      {"invalid utf-8", "a=\xff\xc3", "a=\uFFFD\uFFFD"},
      {"byte-order mark kept", "\uFEFFa=b", "\uFEFFa=b"},
      {"inner line break kept", " a=b\nc=d ", "a=b\nc=d"},
  };
  const fs::path path = folder_ / "cookie";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path, c.bytes);
    EXPECT_EQ(read_cookie_file(path), c.trimmed);
  }
  put(path, " a=\xff\n");
  EXPECT_EQ(read_cookie_file_untrimmed(path), " a=\uFFFD\n");
}

TEST_F(CookieStoreTest, ReadFailsWithTheFileSystemsDescription) {
  fs::create_directories(folder_ / "a-folder");
  for (const fs::path& path : {folder_ / "missing", folder_ / "a-folder"}) {
    SCOPED_TRACE(path_to_utf8(path));
    try {
      read_cookie_file(path);
      ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& error) {
      EXPECT_NE(std::string(error.what()).find(path_to_utf8(path)), std::string::npos)
          << error.what();
    }
  }
}

TEST_F(CookieStoreTest, WriteReplacesTheWholeContentOwnerOnly) {
  const fs::path path = folder_ / "NortaHikoon" / "cookie.txt";
  write_cookie_file(path, "old=1; longer=value");
  write_cookie_file(path, "new=2");
  EXPECT_EQ(read_cookie_file_untrimmed(path), "new=2");
  EXPECT_TRUE(only_current_user_can_access(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(CookieStoreTest, WrittenCookieReadsBackExactlyOverAnyEarlierContent) {
  const fs::path path = folder_ / "cookie.txt";
  put(path, "hand-placed=plain");
  for (std::string_view cookie : {"a=b; c=d", "含中文=值", "line\nbreak=1", " kept blanks ", "",
                                  "\xEF\xBB\xBF"
                                  "bom=1"}) {
    SCOPED_TRACE(cookie);
    write_cookie_file(path, cookie);
    EXPECT_EQ(read_cookie_file_untrimmed(path), cookie);
  }
}

TEST_F(CookieStoreTest, WriteFailureNamesThePathNotTheCookie) {
  const fs::path blocker = folder_ / "blocker";
  put(blocker, "a file where a folder should be");
  try {
    write_cookie_file(blocker / "cookie.txt", "sid=very-secret");
    ADD_FAILURE() << "no failure";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(std::string(error.what()).find("very-secret"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace norta
