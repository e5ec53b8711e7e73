#include <windows.h>

#include <string>
#include <system_error>

#include "platform/instance_lock.h"
#include "platform/win/win_support.h"

namespace norta {

InstanceLock::InstanceLock(std::string_view name, const std::function<void()>& when_first) {
  const std::wstring full = L"Local\\" + win::to_wide(name) + L"-" + win::current_user_sid();
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, full.c_str());
  if (mutex == nullptr) {
    throw std::system_error(win::error_code_of(::GetLastError()), "cannot take the instance lock");
  }
  first_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  if (first_) {
    try {
      when_first();
    } catch (...) {
      ::CloseHandle(mutex);
      throw;
    }
  }
  handle_ = mutex;
}

InstanceLock::~InstanceLock() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace norta
