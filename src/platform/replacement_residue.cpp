#include <string>
#include <string_view>
#include <system_error>

#include "platform/access_rights.h"
#include "platform/files.h"

namespace norta {
namespace {

bool is_residue_suffix(std::string_view suffix) {
  if (suffix.size() != 6 && suffix.size() != 8) return false;
  for (const char c : suffix) {
    const bool letter_or_digit =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter_or_digit) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_stale_replacement_files(const std::filesystem::path& path) {
  if (path.empty() || !path.has_filename()) return 0;
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string prefix;
  try {
    prefix = "." + path_to_utf8(path.filename()) + ".tmp-";
  } catch (const std::exception&) {
    return 0;
  }
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name;
    try {
      name = path_to_utf8(it->path().filename());
    } catch (const std::exception&) {
      continue;  // not a name replace_file_atomically makes
    }
    if (!name.starts_with(prefix) ||
        !is_residue_suffix(std::string_view(name).substr(prefix.size())))
      continue;
    std::error_code status_error;
    if (std::filesystem::symlink_status(it->path(), status_error).type() !=
            std::filesystem::file_type::regular ||
        status_error || !only_current_user_can_access(it->path())) {
      continue;
    }
    std::error_code ignored;
    if (std::filesystem::remove(it->path(), ignored) && !ignored) ++removed;
  }
  return removed;
}

}  // namespace norta
