#include "platform/win/win_support.h"

#include <sddl.h>

#include <cerrno>
#include <vector>

namespace norta::win {

std::error_code error_code_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return std::make_error_code(std::errc::invalid_argument);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    default:
      return std::error_code(static_cast<int>(error), std::system_category());
  }
}

std::string describe(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&text),
      0, nullptr);
  if (size == 0 || text == nullptr) return "Windows error " + std::to_string(error);
  const std::unique_ptr<void, LocalFreeDeleter> owner(text);
  std::wstring_view wide(text, size);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
    wide.remove_suffix(1);
  }
  return to_utf8(wide);
}

void throw_filesystem_error(const std::string& what, const std::filesystem::path& path,
                            DWORD error) {
  throw std::filesystem::filesystem_error(what, path, error_code_of(error));
}

std::wstring current_user_sid() {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    throw std::system_error(error_code_of(::GetLastError()), "cannot read the current user");
  }
  const Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    throw std::system_error(error_code_of(::GetLastError()), "cannot read the current user");
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    throw std::system_error(error_code_of(::GetLastError()), "cannot read the current user");
  }
  const std::unique_ptr<void, LocalFreeDeleter> owner(text);
  return text;
}

OwnerOnlySecurity::OwnerOnlySecurity() {
  // O: the current user owns it (an elevated process would otherwise make the Administrators
  // group its owner); P: protected (nothing inherited from the parent); OICI: inherited by files
  // and folders inside; FA: full access; one entry, for the current user only.
  const std::wstring sid = current_user_sid();
  const std::wstring sddl = L"O:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    throw std::system_error(error_code_of(::GetLastError()), "cannot build owner-only rights");
  }
  descriptor_.reset(descriptor);
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor;
  attributes_.bInheritHandle = FALSE;
}

}  // namespace norta::win
