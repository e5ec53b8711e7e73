#include "platform/folder_removal.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) return;
  const DWORD error = ::GetLastError();
  // wine shows a link of its host as a folder reparse point that only DeleteFileW removes; on
  // Windows DeleteFileW fails on a folder, and removes a link as itself.
  if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && ::DeleteFileW(path.c_str())) return;
  note(first, error);
}

struct Entry {
  std::wstring name;
  DWORD attributes;
};

// The entries of the folder open as `folder` ("." and ".." left out), read through the handle
// whose checks passed rather than by name.
std::vector<Entry> entries_of(HANDLE folder, std::error_code& first) {
  std::vector<Entry> entries;
  std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned for the records
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (::GetFileInformationByHandleEx(folder, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
    kind = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back({std::move(name), info->FileAttributes});
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
  if (::GetLastError() != ERROR_NO_MORE_FILES) note(first, ::GetLastError());
  return entries;
}

// Removes everything inside the folder open as `handle`, named `folder`.
void remove_entries(HANDLE handle, const std::wstring& folder, int depth, std::error_code& first) {
  for (const Entry& entry : entries_of(handle, first)) {
    const std::wstring path = folder + L"\\" + entry.name;
    DWORD attributes = entry.attributes;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (depth >= MAX_DEPTH) {
        note(first, ERROR_CANT_RESOLVE_FILENAME);
        continue;
      }
      const win::Handle child(::CreateFileW(
          path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      BY_HANDLE_FILE_INFORMATION info{};
      if (!child.valid() || !::GetFileInformationByHandle(child.get(), &info)) {
        note(first, ::GetLastError());
        continue;
      }
      attributes = info.dwFileAttributes;
      // Entered only when it is still a plain folder, not a link put in its place meanwhile.
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        remove_entries(child.get(), path, depth + 1, first);
      }
    }
    remove_entry(path, attributes, first);
  }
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

// Opens the folder as itself (a reparse point is not followed) for reading its listing, not
// sharing deletion, and checks that it is a plain folder of the current user's. Invalid with
// `error` set when it is not; invalid with no error when nothing is there.
win::Handle open_own_folder(const std::wstring& path, std::error_code& error) {
  // By name as well: wine follows a link of its host even when asked to open the reparse point,
  // while it does show the link's attributes by name.
  const DWORD named = ::GetFileAttributesW(path.c_str());
  if (named == INVALID_FILE_ATTRIBUTES) {
    note(error, ::GetLastError());
    return win::Handle();
  }
  if ((named & FILE_ATTRIBUTE_DIRECTORY) == 0 || (named & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = std::make_error_code(std::errc::not_a_directory);
    return win::Handle();
  }
  win::Handle handle(
      ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
      const win::Handle pinned = open_own_folder(path, error);
      if (!pinned.valid()) return;
      remove_entries(pinned.get(), path, 0, error);
    }
    if (!error && !::RemoveDirectoryW(path.c_str())) note(error, ::GetLastError());
  } catch (...) {
    // Out of memory, or the current user cannot be read.
    if (!error) error = std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace norta
