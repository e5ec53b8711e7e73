#include "platform/temp_folder.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/access_rights.h"
#include "platform/files.h"
#include "platform/folder_in_use.h"
#include "platform/folder_removal.h"

namespace norta {
namespace {

// True when a file (anything but a folder) is still inside `folder`, or when that cannot be
// told.
bool holds_files(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return !!error;
  std::filesystem::recursive_directory_iterator it(folder, error);
  for (const std::filesystem::recursive_directory_iterator end; !error && it != end;
       it.increment(error)) {
    if (!it->is_directory(error) || error) return true;
  }
  return !!error;
}

}  // namespace

TempFolder TempFolder::create(std::string_view prefix) {
  detail::FolderInUse made = detail::make_folder_in_use(prefix);
  return TempFolder(std::move(made.path), made.lock);
}

void TempFolder::release_in_use() noexcept {
  detail::release_in_use_lock(std::exchange(in_use_, -1));
}

void TempFolder::remove(const RemoveAttempt& attempt) {
  if (path_.empty()) return;
  release_in_use();
  const std::filesystem::path path = std::exchange(path_, {});
  const auto remove_once = [&](std::error_code& error) {
    error.clear();
    if (attempt) {
      attempt(path, error);
    } else {
      remove_own_folder(path, error);
    }
  };
  std::error_code error;
  remove_once(error);
  for (const std::chrono::milliseconds pause : REMOVE_RETRY_PAUSES) {
    if (!error) return;
    std::this_thread::sleep_for(pause);
    remove_once(error);
  }
  if (error && holds_files(path)) {
    throw std::filesystem::filesystem_error("cannot remove temporary folder", path, error);
  }
}

void TempFolder::discard() noexcept {
  if (path_.empty()) return;
  release_in_use();
  std::error_code ignored;
  remove_own_folder(path_, ignored);
  path_.clear();
}

std::filesystem::path TempFolder::leave_behind() noexcept {
  release_in_use();
  return std::exchange(path_, {});
}

std::size_t remove_stale_temp_folders(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return 0;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& path = it->path();
    std::string name;
    try {
      name = path_to_utf8(path.filename());
    } catch (const std::exception&) {
      continue;  // not a name this program makes
    }
    if (name.size() > prefix.size() && name.starts_with(prefix) && is_plain_folder(path) &&
        only_current_user_can_access(path)) {
      stale.push_back(path);
    }
  }
  std::size_t removed = 0;
  for (const auto& path : stale) {
    if (detail::remove_unless_in_use(path)) ++removed;
  }
  return removed;
}

}  // namespace norta
