#include "platform/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "platform/access_rights.h"
#include "platform/files.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, IsNewPrivateAndRemovedWithItsContent) {
  TempFolder first = TempFolder::create("norta-hikoon-");
  const TempFolder second = TempFolder::create("norta-hikoon-");
  const fs::path path = first.path();
  EXPECT_NE(path, second.path());
  EXPECT_EQ(fs::temp_directory_path() / path.filename(), path);
  EXPECT_TRUE(path_to_utf8(path.filename()).starts_with("norta-hikoon-"));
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
      TempFolder made = TempFolder::create("norta-hikoon-");
      path = made.path();
      owner = std::move(made);
    }
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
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
    TempFolder folder = TempFolder::create("norta-hikoon-");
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
  if (!ScopedFileHold::supported()) GTEST_SKIP() << "an open file does not keep its folder here";
  {
    TempFolder folder = TempFolder::create("norta-hikoon-");
    const fs::path path = folder.path();
    replace_file_atomically(path / "a.wav", "RIFF");
    ScopedFileHold hold(path / "a.wav");
    std::thread scanner([&hold] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      hold.release();
    });
    EXPECT_NO_THROW(folder.remove());
    scanner.join();
    EXPECT_FALSE(fs::exists(path));
  }
  TempFolder folder = TempFolder::create("norta-hikoon-");
  const fs::path path = folder.path();
  replace_file_atomically(path / "a.wav", "RIFF");
  {
    ScopedFileHold hold(path / "a.wav");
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

TEST(AccessRights, OwnerOnlyCheckFailsOnceOthersMayRead) {
  TempFolder folder = TempFolder::create("norta-hikoon-");
  const fs::path file = folder.path() / "cookie.txt";
  write_file_bytes(file, "a=b");
  for (const fs::path& path : {file, folder.path()}) {
    SCOPED_TRACE(path_to_utf8(path));
    EXPECT_TRUE(only_current_user_can_access(path));
    allow_everyone_to_read(path);
    EXPECT_FALSE(only_current_user_can_access(path));
  }
  EXPECT_FALSE(only_current_user_can_access(folder.path() / "missing"));
}

}  // namespace
}  // namespace norta
