#include "hikoon/cookie_store.h"

#include "common/text.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/user_paths.h"

namespace norta {

std::filesystem::path cookie_file_path() {
  // An empty value names no file, so it counts as unset.
  if (auto path = get_environment("HIKOON_COOKIE_FILE"); path && !path->empty()) {
    return path_from_utf8(*path);
  }
  return home_directory() / ".norta-hikoon-cookie";
}

std::string read_cookie_file_untrimmed(const std::filesystem::path& path) {
  return decode_utf8_replace(unprotect_for_user(read_file_bytes(path)));
}

std::string read_cookie_file(const std::filesystem::path& path) {
  return std::string(trim(read_cookie_file_untrimmed(path)));
}

void write_cookie_file(const std::filesystem::path& path, std::string_view cookie) {
  replace_file_atomically(path, protect_for_user(cookie));
}

}  // namespace norta
