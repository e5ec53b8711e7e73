// Helpers shared by the Windows implementations of the platform seams. Internal to src/platform.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/win/utf16.h"

namespace norta::win {

// A Win32 error as an error code: the errors that have a POSIX twin (not found, access denied,
// exists, …) as std::generic_category codes, so callers and tests see the same codes on every
// system; others in std::system_category.
std::error_code error_code_of(DWORD error);

// The system's description of a Win32 error, in English when available, without the line end.
std::string describe(DWORD error);

[[noreturn]] void throw_filesystem_error(const std::string& what, const std::filesystem::path& path,
                                         DWORD error);

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(static_cast<HLOCAL>(memory)); }
};

// A security descriptor whose owner is the current user and whose protected DACL has one entry:
// full control for the current user, inherited by files and folders created inside (the Windows
// form of modes 0600 and 0700).
// Throws std::system_error when the current user's SID cannot be read.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::unique_ptr<void, LocalFreeDeleter> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// The current user's SID in its text form ("S-1-5-21-…").
std::wstring current_user_sid();

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace norta::win
