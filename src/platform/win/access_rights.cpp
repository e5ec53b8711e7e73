#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <stdexcept>

#include "platform/access_rights.h"
#include "platform/win/win_support.h"

namespace norta {

bool only_current_user_can_access(const std::filesystem::path& path) {
  PSID owner_sid = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner_sid,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> owner(descriptor);
  const std::wstring user = win::current_user_sid();
  // The owner may always rewrite the DACL, so another owner can reach it whatever the DACL says.
  wchar_t* owner_text = nullptr;
  if (owner_sid == nullptr || !::ConvertSidToStringSidW(owner_sid, &owner_text)) return false;
  const std::unique_ptr<void, win::LocalFreeDeleter> owner_text_owner(owner_text);
  if (user != owner_text) return false;
  if (dacl == nullptr) return false;  // no DACL grants everyone everything
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation) || size.AceCount == 0) {
    return false;
  }
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return false;
    const std::unique_ptr<void, win::LocalFreeDeleter> text_owner(text);
    // The operating system itself (LocalSystem) may hold an entry too.
    if (user != text && std::wstring_view(text) != L"S-1-5-18") return false;
  }
  return true;
}

bool is_plain_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

void allow_everyone_to_read(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) win::throw_filesystem_error("cannot read access rights", path, error);
  const std::unique_ptr<void, win::LocalFreeDeleter> owner(descriptor);
  PSID everyone = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-1-0", &everyone)) {
    win::throw_filesystem_error("cannot change access rights", path, ::GetLastError());
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> everyone_owner(everyone);
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = GENERIC_READ;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL widened = nullptr;
  error = ::SetEntriesInAclW(1, &entry, dacl, &widened);
  if (error != ERROR_SUCCESS) {
    win::throw_filesystem_error("cannot change access rights", path, error);
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> widened_owner(widened);
  error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, widened, nullptr);
  if (error != ERROR_SUCCESS) {
    win::throw_filesystem_error("cannot change access rights", path, error);
  }
}

bool ScopedFileSizeLimit::supported() { return false; }

ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t) {
  throw std::logic_error("Windows has no per-process file size limit");
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() = default;

bool ScopedOpenFile::blocks_replacement_and_removal() { return true; }

ScopedOpenFile::ScopedOpenFile(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the file to hold");
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

ScopedOpenFile::~ScopedOpenFile() { release(); }

void ScopedOpenFile::release() noexcept {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace norta
