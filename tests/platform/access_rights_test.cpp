#include "platform/access_rights.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/temp_folder.h"
#include "support/planted_entries.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

TEST(AccessRights, OwnerOnlyCheckFailsOnceOthersMayRead) {
  TempFolder folder = TempFolder::create("norta-rights-test-");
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

// Rights that name only the current user do not make another owner's folder private: its owner
// may change them at any time.
TEST(AccessRights, OwnerOnlyCheckFailsForAnotherOwner) {
  TempFolder folder = TempFolder::create("norta-rights-test-");
  const fs::path mine = folder.path() / "mine";
  const fs::path theirs = folder.path() / "theirs";
  for (const fs::path& path : {mine, theirs}) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
  }
  if (!test::give_to_another_owner(theirs)) GTEST_SKIP() << "no other owner can be set here";
  EXPECT_TRUE(only_current_user_can_access(mine));
  EXPECT_FALSE(only_current_user_can_access(theirs));
}

}  // namespace
}  // namespace norta
