#include "platform/access_rights.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/temp_folder.h"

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
  const fs::path inner = folder.path() / "inner";
  fs::create_directory(inner);
  fs::permissions(inner, fs::perms::owner_all);
  ASSERT_TRUE(only_current_user_can_access(inner));
  if (!give_to_another_owner(inner)) GTEST_SKIP() << "no other owner can be set here";
  EXPECT_FALSE(only_current_user_can_access(inner));
}

}  // namespace
}  // namespace norta
