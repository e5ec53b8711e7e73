/*
 * Makes folder links and changes owners through the system's own calls, with one implementation
 * for Windows and one for POSIX. On Windows a link is first tried as a junction and, where that
 * fails, as a symbolic link made by wine's host. Both helpers report what could be done, so a test
 * can skip itself when the answer is no.
 */
#include "support/planted_entries.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#else
#include <unistd.h>
#endif

namespace norta::test {

#ifdef _WIN32
namespace {

// Frees what the security calls below allocate with LocalAlloc, on every return path.
struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(static_cast<HLOCAL>(memory)); }
};

// Builds the reparse data by hand, creates an empty folder and turns it into the junction. On
// failure nothing is left at `link`.
bool set_mount_point(const std::filesystem::path& link, const std::filesystem::path& target) {
  // The layout of a mount point's REPARSE_DATA_BUFFER (ntifs.h).
  struct MountPoint {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    wchar_t names[1];
  };
  const std::wstring print = std::filesystem::absolute(target).native();
  // The substitute name is the one the system follows and needs the NT prefix; the print name is
  // only for display.
  const std::wstring substitute = L"\\??\\" + print;
  const std::size_t names_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // The vector starts zeroed, which supplies both terminators, the reserved field and a substitute
  // offset of 0.
  std::vector<unsigned char> buffer(offsetof(MountPoint, names) + names_bytes);
  auto* point = reinterpret_cast<MountPoint*>(buffer.data());
  point->tag = IO_REPARSE_TAG_MOUNT_POINT;
  // The length counts from substitute_offset on, without the 8 bytes before it. For the target
  // C:\t the names take (8 + 1 + 4 + 1) * 2 = 28 bytes, the buffer 44 and data_length is 36; the
  // print name starts at byte 18 of the names.
  point->data_length = static_cast<WORD>(buffer.size() - offsetof(MountPoint, substitute_offset));
  point->substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  point->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  point->print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::copy(substitute.begin(), substitute.end(), point->names);
  std::copy(print.begin(), print.end(), point->names + substitute.size() + 1);
  // Fails when `link` already exists, so an existing folder is never converted or removed below.
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Backup semantics are required to open a folder at all; the reparse flag opens the folder
  // itself rather than what it leads to.
  const HANDLE folder =
      ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD returned = 0;
  const bool made =
      folder != INVALID_HANDLE_VALUE &&
      ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  // The handle shares nothing, so it must be closed before the folder can be removed.
  if (folder != INVALID_HANDLE_VALUE) ::CloseHandle(folder);
  // The name must be free again for the wine attempt: `ln -s` onto an existing folder would put
  // the link inside it.
  if (!made) ::RemoveDirectoryW(link.c_str());
  return made;
}

// Under wine: the host's `ln -s` between the host paths of both, run as a host program.
bool link_on_wine_host(const std::filesystem::path& link, const std::filesystem::path& target) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  // Only wine's kernel32 exports this function, so finding it also tells wine from Windows.
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return false;  // not wine
  const auto host_path = [unix_name](const std::filesystem::path& path) {
    char* name = unix_name(std::filesystem::absolute(path).c_str());
    std::string text = name != nullptr ? name : "";
    // wine allocates the name on the process heap and leaves it to the caller to free.
    if (name != nullptr) ::HeapFree(::GetProcessHeap(), 0, name);
    return text;
  };
  const std::string from = host_path(target);
  const std::string to = host_path(link);
  if (from.empty() || to.empty()) return false;
  std::string command = "/bin/ln -s \"" + from + "\" \"" + to + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return false;
  }
  ::WaitForSingleObject(process.hProcess, 30000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // wine's handle of a host program does not wait for its end: the link shows up when made.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Up to 500 looks 10 ms apart, about 5 s. Whatever appears counts only if it is a reparse
    // point.
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
      return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    ::Sleep(10);
  }
  return false;
}

}  // namespace

FolderLink make_folder_link(const std::filesystem::path& link,
                            const std::filesystem::path& target) {
  if (set_mount_point(link, target)) return FolderLink::removable;
  return link_on_wine_host(link, target) ? FolderLink::wine_host_link : FolderLink::none;
}

bool give_to_another_owner(const std::filesystem::path& path) {
  PSID administrators = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-32-544", &administrators)) return false;
  const std::unique_ptr<void, LocalFreeDeleter> owner(administrators);
  if (::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION, administrators, nullptr, nullptr,
                              nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // wine answers success and keeps the owner it had.
  PSID now = nullptr;
  // `now` will point into this descriptor, so only the descriptor is freed, and not before the
  // comparison.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &now,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreeDeleter> descriptor_owner(descriptor);
  return now != nullptr && ::EqualSid(now, administrators);
}

#else

FolderLink make_folder_link(const std::filesystem::path& link,
                            const std::filesystem::path& target) {
  // Fails when `link` exists. The target is stored as given, so a relative one is resolved from
  // the link's own folder.
  return ::symlink(target.c_str(), link.c_str()) == 0 ? FolderLink::removable : FolderLink::none;
}

bool give_to_another_owner(const std::filesystem::path& path) {
  constexpr uid_t NOBODY = 65534;
  // A process already running as this user would gain no other owner, hence the first check.
  // lchown changes a link itself, not what it leads to.
  return ::geteuid() != NOBODY && ::lchown(path.c_str(), NOBODY, NOBODY) == 0;
}

#endif

}  // namespace norta::test
