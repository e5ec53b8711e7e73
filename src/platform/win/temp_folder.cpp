#include <windows.h>

#include <bcrypt.h>

#include <string>

#include "platform/folder_in_use.h"
#include "platform/win/win_support.h"

namespace norta::detail {

std::filesystem::path make_private_folder(std::string_view prefix) {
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
    if (::CreateDirectoryW(path.c_str(), security.attributes())) return path;
    error = ::GetLastError();
  }
  win::throw_filesystem_error("cannot create temporary folder", base, error);
}

std::intptr_t take_in_use_lock(const std::filesystem::path& folder) {
  // Reading the listing takes part in sharing; not sharing deletion makes every open for
  // deleting fail while this handle lives, and fails itself while a clean-up holds one.
  const HANDLE handle = ::CreateFileW(
      folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return reinterpret_cast<std::intptr_t>(handle);
  const DWORD error = ::GetLastError();
  // A clean-up holds it (sharing violation), has marked it for deletion (access denied) or has
  // removed it.
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
      error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return -1;
  }
  win::throw_filesystem_error("cannot create temporary folder", folder, error);
}

void release_in_use_lock(std::intptr_t lock) noexcept {
  if (lock != -1) ::CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace norta::detail
