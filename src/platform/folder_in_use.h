// The in-use lock of a private temporary folder (TempFolder), internal to src/platform.
//
// The process that owns a folder holds its lock for as long as the TempFolder lives, and nothing
// is added inside the folder: POSIX an exclusive flock(2) on the folder's descriptor; Windows a
// named mutex "Global\norta-request-<user SID>-<folder name>", made before the folder itself
// (a lock on the folder would keep it from being removed while the owner lives, which the end of
// the program needs). The system drops the lock with the process, however it ends, so a folder
// whose lock nobody holds is left over. Another copy of the program, in any session, removes a
// folder only when its lock is free (POSIX: while holding it itself; the owner, finding it taken
// right after making the folder, makes another one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace norta::detail {

struct FolderInUse {
  std::filesystem::path path;
  std::intptr_t lock = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

// Makes a new private folder `prefix` + a random suffix in the temporary location and takes its
// lock. Throws std::filesystem::filesystem_error with the system's description.
FolderInUse make_folder_in_use(std::string_view prefix);

// Lets go of a lock from make_folder_in_use; -1 is no lock.
void release_in_use_lock(std::intptr_t lock) noexcept;

// Removes `folder` with everything in it, as remove_own_folder does, when it is a folder that
// only the current user can reach and no process holds its lock. Returns true when the folder
// is gone.
bool remove_unless_in_use(const std::filesystem::path& folder) noexcept;

}  // namespace norta::detail
