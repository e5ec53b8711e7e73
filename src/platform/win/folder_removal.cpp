#include "platform/folder_removal.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/folder_in_use.h"
#include "platform/win/win_support.h"

namespace norta {
namespace {

// Deeper trees than this are not made by the program.
constexpr int MAX_DEPTH = 64;

bool gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

void note(std::error_code& first, DWORD code) {
  if (!first && code != ERROR_SUCCESS && !gone(code)) first = win::error_code_of(code);
}

// Removes one entry that is no folder of its own (a file, a link, a junction) as itself.
void remove_entry(const std::wstring& path, DWORD attributes, std::error_code& first) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // Acts on the entry itself, also for a link.
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  // A junction or a folder link is removed by RemoveDirectoryW, a file link by DeleteFileW; both
  // remove the link, never what it leads to.
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                               : ::DeleteFileW(path.c_str());
  if (!removed) note(first, ::GetLastError());
}

void remove_entries(const std::wstring& folder, int depth, std::error_code& first) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    note(first, ::GetLastError());
    return;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    const DWORD attributes = found.dwFileAttributes;
    const bool plain_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!plain_folder) {
      remove_entry(path, attributes, first);
    } else if (depth >= MAX_DEPTH) {
      note(first, ERROR_CANT_RESOLVE_FILENAME);
    } else {
      remove_entries(path, depth + 1, first);
      remove_entry(path, attributes, first);
    }
  } while (::FindNextFileW(search, &found));
  const DWORD end = ::GetLastError();
  ::FindClose(search);
  if (end != ERROR_NO_MORE_FILES) note(first, end);
}

bool folder_owned_by_current_user(HANDLE folder, std::error_code& error) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = ::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) {
    note(error, result);
    return false;
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> descriptor_owner(descriptor);
  wchar_t* text = nullptr;
  if (owner == nullptr || !::ConvertSidToStringSidW(owner, &text)) {
    error = std::make_error_code(std::errc::permission_denied);
    return false;
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> text_owner(text);
  if (win::current_user_sid() != text) {
    error = std::make_error_code(std::errc::permission_denied);
    return false;
  }
  return true;
}

// Opens the folder as itself (a reparse point is not followed) with `access`, not sharing
// deletion, and checks that it is a plain folder of the current user's. Invalid with `error` set
// when it is not; invalid with no error when nothing is there.
win::Handle open_own_folder(const std::wstring& path, DWORD access, std::error_code& error) {
  win::Handle handle(::CreateFileW(path.c_str(), access | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
  if (!handle.valid()) {
    note(error, ::GetLastError());
    return handle;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    note(error, ::GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
             (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = std::make_error_code(std::errc::not_a_directory);
  } else if (folder_owned_by_current_user(handle.get(), error)) {
    return handle;
  }
  if (!error) error = std::make_error_code(std::errc::permission_denied);
  return win::Handle();
}

}  // namespace

void remove_own_folder(const std::filesystem::path& folder, std::error_code& error) noexcept {
  error.clear();
  try {
    const std::wstring path = folder.native();
    {
      // Held while the walk runs: reading the listing without sharing deletion keeps the name
      // from being moved to something else meanwhile.
      const win::Handle pinned = open_own_folder(path, FILE_LIST_DIRECTORY, error);
      if (!pinned.valid()) return;
      remove_entries(path, 0, error);
    }
    if (!error && !::RemoveDirectoryW(path.c_str())) note(error, ::GetLastError());
  } catch (...) {
    // Out of memory, or the current user cannot be read.
    if (!error) error = std::make_error_code(std::errc::not_enough_memory);
  }
}

namespace detail {

bool remove_unless_in_use(const std::filesystem::path& folder) noexcept {
  try {
    const std::wstring path = folder.native();
    std::error_code error;
    // Opening for deleting fails while the owner's lock handle lives (it does not share
    // deletion), and makes the owner's own lock fail while this handle lives.
    const win::Handle claim = open_own_folder(path, DELETE | FILE_LIST_DIRECTORY, error);
    if (!claim.valid()) return !error;
    remove_entries(path, 0, error);
    if (error) return false;
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;  // the folder goes when the claim closes
    return ::SetFileInformationByHandle(claim.get(), FileDispositionInfo, &dispose,
                                        sizeof dispose) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace detail
}  // namespace norta
