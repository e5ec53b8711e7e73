#include "platform/temp_folder.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norta
