// Entries that another program or another user could plant where the program removes or locks
// things: links that lead elsewhere and files of another owner.
//
//   if (test::make_folder_link(folder / "link", elsewhere) == test::FolderLink::none) GTEST_SKIP();
//   if (!test::give_to_another_owner(folder)) GTEST_SKIP();
#pragma once

#include <filesystem>

namespace norta::test {

// What make_folder_link made.
enum class FolderLink {
  none,       // nothing: no link can be made here
  removable,  // POSIX a symbolic link, Windows a junction (a mount-point reparse point)
  // Under wine, which makes no junctions: a symbolic link of the host, which wine shows as a
  // folder reparse point but cannot remove (RemoveDirectoryW follows it, DeleteFileW refuses).
  wine_host_link,
};

// Makes `link` lead to the folder `target`.
FolderLink make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Gives the file or folder to another owner: POSIX user and group 65534 ("nobody"); Windows the
// Administrators group (S-1-5-32-544). False when the system does not allow it here (not root;
// no privilege to name another owner; wine, which keeps the owner it had).
bool give_to_another_owner(const std::filesystem::path& path);

}  // namespace norta::test
