#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/temp_folder.h"

namespace norta {

TempFolder TempFolder::create(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create temporary folder", base,
                                            std::error_code(errno, std::generic_category()));
  }
  return TempFolder(std::filesystem::path(pattern));
}

}  // namespace norta
