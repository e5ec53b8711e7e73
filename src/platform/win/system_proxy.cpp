#include <windows.h>

#include <winhttp.h>

#include <stdexcept>

#include "platform/system_proxy.h"
#include "platform/win/win_support.h"

namespace norta {

struct ScopedSystemProxy::Saved {
  DWORD access_type = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy;
  std::wstring bypass;
};

namespace {

std::wstring take(LPWSTR text) {
  if (text == nullptr) return {};
  std::wstring copy(text);
  ::GlobalFree(text);
  return copy;
}

void set_configuration(DWORD access_type, const std::wstring& proxy, const std::wstring& bypass) {
  WINHTTP_PROXY_INFO info{access_type, proxy.empty() ? nullptr : const_cast<LPWSTR>(proxy.c_str()),
                          bypass.empty() ? nullptr : const_cast<LPWSTR>(bypass.c_str())};
  if (!::WinHttpSetDefaultProxyConfiguration(&info)) {
    throw std::runtime_error("cannot set the WinHTTP proxy: " + win::describe(::GetLastError()));
  }
}

}  // namespace

ScopedSystemProxy::ScopedSystemProxy(const std::string& host_and_port)
    : saved_(std::make_unique<Saved>()) {
  WINHTTP_PROXY_INFO before{};
  if (::WinHttpGetDefaultProxyConfiguration(&before)) {
    saved_->access_type = before.dwAccessType;
    saved_->proxy = take(before.lpszProxy);
    saved_->bypass = take(before.lpszProxyBypass);
  }
  set_configuration(WINHTTP_ACCESS_TYPE_NAMED_PROXY, win::to_wide(host_and_port), L"");
}

ScopedSystemProxy::~ScopedSystemProxy() {
  try {
    set_configuration(saved_->access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY
                          ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                          : WINHTTP_ACCESS_TYPE_NO_PROXY,
                      saved_->proxy, saved_->bypass);
  } catch (const std::exception&) {
    // Nothing better to do in a destructor of a test seam.
  }
}

const char* ScopedSystemProxy::where() {
  return "the machine's WinHTTP proxy (as `netsh winhttp set proxy` sets it)";
}

}  // namespace norta
