// The in-use lock of a private temporary folder (TempFolder), internal to src/platform.
//
// The process that owns a folder holds a lock on the folder itself for as long as the TempFolder
// lives, so nothing is added inside: POSIX an exclusive flock(2) on the folder's descriptor;
// Windows a handle on the folder that reads its listing and does not share deletion, so no other
// handle may open it for deleting. The system drops the lock with the process, however it ends,
// so a folder whose lock nobody holds is left over. Another copy of the program removes a folder
// only while it holds the lock itself; the owner, finding its lock taken right after making the
// folder, makes another one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace norta::detail {

// Makes a new private folder `prefix` + a random suffix in the temporary location. Throws
// std::filesystem::filesystem_error with the system's description.
std::filesystem::path make_private_folder(std::string_view prefix);

// Takes the lock of the folder just made. Returns -1 when another process took it first (its
// clean-up is removing the folder); throws std::filesystem::filesystem_error on other failures.
std::intptr_t take_in_use_lock(const std::filesystem::path& folder);

// Lets go of a lock from take_in_use_lock; -1 is no lock.
void release_in_use_lock(std::intptr_t lock) noexcept;

// Removes `folder` with everything in it, as remove_own_folder does, when it is a folder that
// only the current user can reach and its lock can be taken, that is, when no process holds it.
// Returns true when the folder is gone.
bool remove_unless_in_use(const std::filesystem::path& folder) noexcept;

}  // namespace norta::detail
