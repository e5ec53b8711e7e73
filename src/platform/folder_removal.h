// Removing a folder tree of the current user's without ever leaving it through a link.
//
// remove_own_folder removes `folder` with everything in it only when `folder` itself is a folder
// (not a symbolic link, junction or other reparse point) whose owner is the current user (POSIX:
// the st_uid of the folder opened without following links; Windows: the owner SID of the
// security descriptor of the folder opened as a reparse point). Links, junctions and other
// reparse points inside are removed as entries of their own; what they lead to is never entered
// or changed. POSIX walks the tree through descriptors (openat/unlinkat with O_NOFOLLOW), so a
// folder swapped for a link under way is not followed either.
//
// Failures are reported through `error` as std::filesystem::remove_all reports them: the first
// failure, after removing what could be removed; a folder that is not there is no failure. A link
// in the folder's own place fails with not_a_directory, another owner's folder with
// permission_denied, and nothing of either is touched. Any thread; never throws.
//
//   std::error_code error;
//   remove_own_folder(folder, error);
#pragma once

#include <filesystem>
#include <system_error>

namespace norta {

void remove_own_folder(const std::filesystem::path& folder, std::error_code& error) noexcept;

}  // namespace norta
