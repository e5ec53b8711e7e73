#include "platform/temp_folder.h"

#include <thread>
#include <utility>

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

void TempFolder::remove(const RemoveAttempt& attempt) {
  if (path_.empty()) return;
  const std::filesystem::path path = std::exchange(path_, {});
  const auto remove_once = [&](std::error_code& error) {
    error.clear();
    if (attempt) {
      attempt(path, error);
    } else {
      std::filesystem::remove_all(path, error);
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
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace norta
