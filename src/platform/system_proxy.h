// For tests of the client behind a proxy: sets the system's proxy the way a user or IT sets it,
// and restores the previous setting afterwards.
//
//   ScopedSystemProxy proxy("127.0.0.1:" + std::to_string(port));
//   ... every client made now sends non-loopback requests through that proxy ...
//
// Linux: "https_proxy" and "http_proxy" in this process's environment, read by libcurl at each
// request. Windows: the machine's WinHTTP proxy configuration, the registry value that
// `netsh winhttp set proxy` writes (WinHttpSetDefaultProxyConfiguration; administrators only on
// Windows). Not thread-safe; one at a time.
#pragma once

#include <memory>
#include <string>

namespace norta {

class ScopedSystemProxy {
 public:
  explicit ScopedSystemProxy(const std::string& host_and_port);
  ~ScopedSystemProxy();
  ScopedSystemProxy(const ScopedSystemProxy&) = delete;
  ScopedSystemProxy& operator=(const ScopedSystemProxy&) = delete;

  // How the proxy was set, for test messages.
  static const char* where();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace norta
