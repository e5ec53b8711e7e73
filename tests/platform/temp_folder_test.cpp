#include "platform/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/access_rights.h"
#include "platform/files.h"
#include "platform/user_paths.h"
#include "support/planted_entries.h"
#include "support/test_environment.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

// Not the service's own prefix: the end-to-end tests, which may run beside these, check that no
// folder of theirs is left over.
constexpr const char* FOLDER_PREFIX = "norta-folder-test-";

TEST(TempFolder, IsNewPrivateAndRemovedWithItsContent) {
  TempFolder first = TempFolder::create(FOLDER_PREFIX);
  const TempFolder second = TempFolder::create(FOLDER_PREFIX);
  const fs::path path = first.path();
  EXPECT_NE(path, second.path());
  EXPECT_EQ(fs::temp_directory_path() / path.filename(), path);
  EXPECT_TRUE(path_to_utf8(path.filename()).starts_with(FOLDER_PREFIX));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(only_current_user_can_access(path));

  replace_file_atomically(path / path_from_utf8("子目录") / "a.wav", "RIFF");
  first.remove();
  EXPECT_TRUE(first.path().empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempFolder, MovedFolderIsRemovedOnceByItsLastOwner) {
  fs::path path;
  {
    TempFolder owner;
    {
      TempFolder made = TempFolder::create(FOLDER_PREFIX);
      path = made.path();
      owner = std::move(made);
    }
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

// The temporary location pointed at a folder of the test's own, on every system.
class StaleFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      environment_.set(name, path_to_utf8(base_.path()));
    }
    // Compared as names: mingw's fs::equivalent fails on folders under wine.
    ASSERT_EQ((fs::temp_directory_path() / "").lexically_normal(),
              (base_.path() / "").lexically_normal());
  }

  // A private folder as a request makes it, left behind as a crash leaves it.
  fs::path left_behind(const std::string& prefix) {
    return TempFolder::create(prefix).leave_behind();
  }

  const TempFolder base_ = TempFolder::create("norta-stale-base-");
  test::ScopedEnvironment environment_;
};

TEST_F(StaleFolders, RemovesOnlyTheUsersOwnPrivateFoldersOfThePrefix) {
  const std::string prefix = "norta-stale-";
  const fs::path empty = left_behind(prefix);
  const fs::path full = left_behind(prefix);
  replace_file_atomically(full / path_from_utf8("子目录") / "a.wav", "RIFF");
  const fs::path other_prefix = left_behind("norta-other-");
  replace_file_atomically(base_.path() / (prefix + "file"), "x");
  const fs::path bare_prefix = base_.path() / prefix;  // the prefix alone is no request's name
  fs::create_directory(bare_prefix);
  fs::permissions(bare_prefix, fs::perms::owner_all);
  // A folder that others may reach is not one this program made.
  const fs::path shared = base_.path() / (prefix + "shared");
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const bool shared_is_public = !only_current_user_can_access(shared);
  // Another user's folder, private to this user by its rights (where a test may make one).
  const fs::path foreign = left_behind(prefix);
  replace_file_atomically(foreign / "a.wav", "RIFF");
  const bool foreign_made = test::give_to_another_owner(foreign);
  // A folder of the prefix that is itself a link to a private folder elsewhere.
  const fs::path target = left_behind("norta-target-");
  replace_file_atomically(target / "keep", "1");
  const bool link_made =
      test::make_folder_link(base_.path() / (prefix + "link"), target) != test::FolderLink::none;
#ifndef _WIN32
  EXPECT_TRUE(shared_is_public);
  EXPECT_TRUE(link_made);
#endif

  // Where the system cannot make them, the shared and the foreign folder are plain private ones.
  EXPECT_EQ(remove_stale_temp_folders(prefix), 2u + !shared_is_public + !foreign_made);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(full));
  EXPECT_TRUE(fs::exists(other_prefix));
  EXPECT_TRUE(fs::exists(base_.path() / (prefix + "file")));
  EXPECT_TRUE(fs::exists(bare_prefix));
  EXPECT_EQ(fs::exists(shared), shared_is_public);
  if (foreign_made) {
    EXPECT_TRUE(fs::exists(foreign / "a.wav"));
  }
  EXPECT_TRUE(fs::exists(target / "keep"));
  // The link stays (a link is no private folder of the user's) and still leads to the target.
  if (link_made) {
    EXPECT_TRUE(fs::exists(base_.path() / (prefix + "link") / "keep"));
  }
}

// A copy of the program that believes itself alone (in another session, or with its own lock
// refused) cleans up beside a copy that works on a request.
TEST_F(StaleFolders, FolderInUseByARunningCopyIsLeftAlone) {
  const std::string prefix = "norta-live-";
  const fs::path crashed = left_behind(prefix);
  TempFolder live = TempFolder::create(prefix);
  replace_file_atomically(live.path() / "0.wav", "RIFF");

  EXPECT_EQ(remove_stale_temp_folders(prefix), 1u);
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(live.path() / "0.wav"));

  // Once its copy is done with it (or ends), the folder is left over like any other.
  const fs::path path = live.path();
  TempFolder moved = std::move(live);
  EXPECT_EQ(remove_stale_temp_folders(prefix), 0u);
  EXPECT_TRUE(fs::exists(path / "0.wav"));
  moved.remove();
  EXPECT_FALSE(fs::exists(path));
}

// Links inside a folder left over lead out of it: they go, what they lead to stays.
TEST_F(StaleFolders, LinksInsideAreRemovedAndNeverFollowed) {
  const std::string prefix = "norta-linked-";
  const fs::path target = left_behind("norta-target-");
  replace_file_atomically(target / "keep", "1");
  const fs::path crashed = left_behind(prefix);
  fs::create_directory(crashed / "sub");
  const test::FolderLink link = test::make_folder_link(crashed / "sub" / "junction", target);
  if (link == test::FolderLink::none) GTEST_SKIP() << "no folder link can be made here";
  ASSERT_TRUE(fs::exists(crashed / "sub" / "junction" / "keep"));

  // Under wine the link cannot be removed, and so neither can its folder.
  const bool removable = link == test::FolderLink::removable;
  EXPECT_EQ(remove_stale_temp_folders(prefix), removable ? 1u : 0u);
  EXPECT_NE(fs::exists(crashed), removable);
  EXPECT_TRUE(fs::exists(target / "keep"));
}

TEST(TempFolder, RemovalIsRetriedAndFailsOnlyWhileFilesStay) {
  struct Case {
    std::string_view name;
    int failing_attempts;  // attempts that fail before the folder goes; -1: every one
    bool files_go;         // a failing attempt still removes the files, leaving the folder
    bool fails;
  };
  constexpr int ATTEMPTS = 1 + static_cast<int>(std::size(TempFolder::REMOVE_RETRY_PAUSES));
  const Case cases[] = {
      {"gone at once", 0, false, false},
      {"gone at the last attempt", ATTEMPTS - 1, false, false},
      {"files stay", -1, false, true},
      {"only empty folders stay", -1, true, false},
  };
  for (const Case& c : cases) {
    TempFolder folder = TempFolder::create(FOLDER_PREFIX);
    const fs::path path = folder.path();
    replace_file_atomically(path / "sub" / "a.wav", "RIFF");
    int attempts = 0;
    const auto attempt = [&](const fs::path& target, std::error_code& error) {
      EXPECT_EQ(target, path) << c.name;
      const int number = attempts++;
      if (c.failing_attempts >= 0 && number >= c.failing_attempts) {
        fs::remove_all(target, error);
        return;
      }
      if (c.files_go) fs::remove(target / "sub" / "a.wav");
      error = std::make_error_code(std::errc::device_or_resource_busy);
    };
    if (c.fails) {
      try {
        folder.remove(attempt);
        ADD_FAILURE() << c.name << ": no failure";
      } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::device_or_resource_busy) << c.name;
        EXPECT_EQ(error.path1(), path) << c.name;
      }
      EXPECT_TRUE(fs::exists(path / "sub" / "a.wav")) << c.name;
    } else {
      EXPECT_NO_THROW(folder.remove(attempt)) << c.name;
    }
    EXPECT_EQ(attempts, c.failing_attempts >= 0 ? c.failing_attempts + 1 : ATTEMPTS) << c.name;
    EXPECT_TRUE(folder.path().empty()) << c.name;
    fs::remove_all(path);
  }
}

// A file held open as a virus scanner holds it (Windows; POSIX removes open files).
TEST(TempFolder, HeldFileKeepsTheFolderUntilLetGoWithinTheRetries) {
  if (!ScopedOpenFile::blocks_replacement_and_removal())
    GTEST_SKIP() << "an open file does not keep its folder here";
  {
    TempFolder folder = TempFolder::create(FOLDER_PREFIX);
    const fs::path path = folder.path();
    replace_file_atomically(path / "a.wav", "RIFF");
    ScopedOpenFile hold(path / "a.wav");
    // The scanner lets go once a removal has met its file; a later attempt then removes it.
    int met = 0;
    EXPECT_NO_THROW(folder.remove([&](const fs::path& target, std::error_code& error) {
      fs::remove_all(target, error);
      if (error && ++met == 1) hold.release();
    }));
    EXPECT_EQ(met, 1);
    EXPECT_FALSE(fs::exists(path));
  }
  TempFolder folder = TempFolder::create(FOLDER_PREFIX);
  const fs::path path = folder.path();
  replace_file_atomically(path / "a.wav", "RIFF");
  {
    ScopedOpenFile hold(path / "a.wav");
    try {
      folder.remove();
      ADD_FAILURE() << "a held file was removed";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.path1(), path);
      EXPECT_FALSE(std::string(error.code().message()).empty());
    }
    EXPECT_TRUE(fs::exists(path / "a.wav"));
  }
  fs::remove_all(path);
}

}  // namespace
}  // namespace norta
