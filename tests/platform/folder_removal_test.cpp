/*
 * Checks remove_own_folder on real folders: it deletes a whole tree, removes links without
 * following them, and reports an error when the path is a link, a file or another owner's folder.
 * The fixture builds small trees below a temporary folder, and the tests judge by what is left on
 * disk as well as by the error code. Setups that the platform cannot provide are skipped.
 */
#include "platform/folder_removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/temp_folder.h"
#include "support/planted_entries.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

class FolderRemoval : public ::testing::Test {
 protected:
  // A folder tree of the user's, outside the test's temporary folder's own lock.
  fs::path tree(const std::string& name) {
    const fs::path root = base_.path() / name;
    // replace_file_atomically creates the missing parent folders, so the tree needs no separate
    // step to make them.
    replace_file_atomically(root / "sub" / "deeper" / "a.wav", "RIFF");
    replace_file_atomically(root / "b.txt", "b");
    return root;
  }

  // gtest makes a new fixture object for each test, so the tests do not see each other's trees.
  const TempFolder base_ = TempFolder::create("norta-removal-test-");
};

TEST_F(FolderRemoval, RemovesTheTreeButOnlyTheLinksInsideNotWhatTheyLeadTo) {
  const fs::path outside = base_.path() / "outside";
  replace_file_atomically(outside / "keep", "1");
  const fs::path root = tree("root");
  const test::FolderLink link = test::make_folder_link(root / "sub" / "link", outside);
  if (link == test::FolderLink::none) GTEST_SKIP() << "no folder link can be made here";
#ifndef _WIN32
  fs::create_symlink(outside / "keep", root / "file-link");
#endif
  fs::permissions(root / "b.txt", fs::perms::owner_read);  // read-only files go too

  std::error_code error;
  remove_own_folder(root, error);
  // Under wine the link cannot be removed, and so neither can its folder.
  if (link == test::FolderLink::removable) {
    EXPECT_FALSE(error) << error.message();
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  } else {
    EXPECT_TRUE(error);
    // The link that stays must not shield its neighbours: sub/deeper has to go although sub itself
    // cannot.
    EXPECT_FALSE(fs::exists(root / "sub" / "deeper"));
  }
  EXPECT_EQ(read_file_bytes(outside / "keep"), "1");
}

TEST_F(FolderRemoval, RefusesWhatIsNotTheUsersOwnFolder) {
  const fs::path outside = tree("outside");
  const fs::path link = base_.path() / "link";
  const bool link_made = test::make_folder_link(link, outside) != test::FolderLink::none;
  const fs::path foreign = tree("foreign");
  const bool foreign_made = test::give_to_another_owner(foreign);
  struct Case {
    std::string_view name;
    fs::path path;
    bool applies;
    std::errc expected;  // std::errc{} for no failure
  };
  // The link leads to `outside` and the file lies in it, so the checks after the loop show whether
  // a refusal came too late. A missing folder counts as success, since nothing is left to remove.
  const Case cases[] = {
      {"a link in the folder's place", link, link_made, std::errc::not_a_directory},
      {"another owner's folder", foreign, foreign_made, std::errc::permission_denied},
      {"a file", outside / "b.txt", true, std::errc::not_a_directory},
      {"nothing there", base_.path() / "missing", true, std::errc{}},
  };
  for (const Case& c : cases) {
    if (!c.applies) continue;
    std::error_code error;
    remove_own_folder(c.path, error);
    if (c.expected == std::errc{}) {
      EXPECT_FALSE(error) << c.name << ": " << error.message();
    } else {
      // Comparing with std::errc goes through the portable error condition, so a system-specific
      // code that maps to it matches as well.
      EXPECT_EQ(error, c.expected) << c.name << ": " << error.message();
    }
  }
  EXPECT_TRUE(fs::exists(outside / "sub" / "deeper" / "a.wav"));
  EXPECT_TRUE(fs::exists(outside / "b.txt"));
  if (foreign_made) {
    EXPECT_TRUE(fs::exists(foreign / "b.txt"));
  }
}

}  // namespace
}  // namespace norta
