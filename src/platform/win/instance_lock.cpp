#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/instance_lock.h"
#include "platform/win/win_support.h"

namespace norta {
namespace {

std::wstring mutex_name(std::string_view name) {
  // Global\: one namespace for every session of the machine; the SID keeps the users apart.
  return L"Global\\" + win::to_wide(name) + L"-" + win::current_user_sid();
}

// Whether the mutex's owner is the current user. Somebody else may have made a mutex of this
// name before the user's first copy, to be taken for it.
bool mutex_owned_by_current_user(HANDLE mutex) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> descriptor_owner(descriptor);
  wchar_t* text = nullptr;
  if (owner == nullptr || !::ConvertSidToStringSidW(owner, &text)) return false;
  const std::unique_ptr<void, win::LocalFreeDeleter> text_owner(text);
  return win::current_user_sid() == text;
}

}  // namespace

std::string InstanceLock::place(std::string_view name) { return win::to_utf8(mutex_name(name)); }

InstanceLock::InstanceLock(std::string_view name, const std::function<void()>& when_started_alone) {
  // Owner and only entry: the current user (an elevated copy would otherwise give the mutex to
  // the Administrators group, which the user's other copies would refuse).
  const std::wstring sid = win::current_user_sid();
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    throw std::system_error(win::error_code_of(::GetLastError()), "cannot take the instance lock");
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> descriptor_owner(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE mutex = ::CreateMutexW(&attributes, FALSE, mutex_name(name).c_str());
  if (mutex == nullptr) {
    throw std::system_error(win::error_code_of(::GetLastError()), "cannot take the instance lock");
  }
  started_alone_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  if (!started_alone_ && !mutex_owned_by_current_user(mutex)) {
    ::CloseHandle(mutex);
    throw std::runtime_error("the instance lock belongs to another user");
  }
  if (started_alone_) {
    try {
      when_started_alone();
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
