#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/access_rights.h"
#include "platform/folder_in_use.h"
#include "platform/folder_removal.h"
#include "platform/win/win_support.h"

namespace norta::detail {
namespace {

// The global namespace spans the sessions, so a copy in another session finds the lock too.
std::wstring lock_name(const std::wstring& sid, const std::wstring& folder_name) {
  return L"Global\\norta-request-" + sid + L"-" + folder_name;
}

}  // namespace

FolderInUse make_folder_in_use(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  const std::wstring sid = win::current_user_sid();
  win::OwnerOnlySecurity security;
  // The lock's owner and only entry: the current user.
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    win::throw_filesystem_error("cannot create temporary folder", base, ::GetLastError());
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> descriptor_owner(descriptor);
  SECURITY_ATTRIBUTES lock_security{sizeof lock_security, descriptor, FALSE};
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
    // The lock first: a folder is never without it while its process lives.
    win::Handle lock(::CreateMutexW(&lock_security, FALSE, lock_name(sid, name).c_str()));
    if (!lock.valid()) {
      win::throw_filesystem_error("cannot create temporary folder", base, ::GetLastError());
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) continue;  // the name is taken
    const std::filesystem::path path = base / name;
    if (::CreateDirectoryW(path.c_str(), security.attributes())) {
      return {path, reinterpret_cast<std::intptr_t>(lock.release())};
    }
    error = ::GetLastError();
  }
  win::throw_filesystem_error("cannot create temporary folder", base, error);
}

void release_in_use_lock(std::intptr_t lock) noexcept {
  if (lock != -1) ::CloseHandle(reinterpret_cast<HANDLE>(lock));
}

bool remove_unless_in_use(const std::filesystem::path& folder) noexcept {
  try {
    const HANDLE lock = ::OpenMutexW(
        SYNCHRONIZE, FALSE, lock_name(win::current_user_sid(), folder.filename().native()).c_str());
    if (lock != nullptr) {
      ::CloseHandle(lock);
      return false;  // its process still runs
    }
    // Anything but "no such lock" (access denied: somebody else's mutex of that name) cannot be
    // told apart from a lock in use.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    // A folder whose lock is gone stays unlocked: a new folder never takes an existing name.
    std::error_code error;
    remove_own_folder(folder, error);
    return !error;
  } catch (...) {
    return false;
  }
}

}  // namespace norta::detail
