#include <windows.h>

#include <bcrypt.h>

#include <string>

#include "platform/temp_folder.h"
#include "platform/win/win_support.h"

namespace norta {

TempFolder TempFolder::create(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  win::OwnerOnlySecurity security;
  static constexpr wchar_t DIGITS[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 32 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    unsigned char random[8];
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::filesystem::filesystem_error("cannot create temporary folder", base,
                                              std::make_error_code(std::errc::io_error));
    }
    std::wstring name = win::to_wide(prefix);
    for (unsigned char byte : random) name += DIGITS[byte % 36];
    const std::filesystem::path path = base / name;
    if (::CreateDirectoryW(path.c_str(), security.attributes())) return TempFolder(path);
    error = ::GetLastError();
  }
  win::throw_filesystem_error("cannot create temporary folder", base, error);
}

}  // namespace norta
