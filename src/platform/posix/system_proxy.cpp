#include "platform/system_proxy.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/user_paths.h"

namespace norta {

namespace {
constexpr const char* VARIABLES[] = {"https_proxy", "http_proxy", "HTTPS_PROXY", "no_proxy",
                                     "NO_PROXY"};
}  // namespace

struct ScopedSystemProxy::Saved {
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;
};

ScopedSystemProxy::ScopedSystemProxy(const std::string& host_and_port)
    : saved_(std::make_unique<Saved>()) {
  for (const char* name : VARIABLES) saved_->variables.emplace_back(name, get_environment(name));
  for (const char* name : VARIABLES) unset_environment(name);
  set_environment("https_proxy", "http://" + host_and_port);
  set_environment("http_proxy", "http://" + host_and_port);
}

ScopedSystemProxy::~ScopedSystemProxy() {
  for (const auto& [name, value] : saved_->variables) {
    if (value) {
      set_environment(name, *value);
    } else {
      unset_environment(name);
    }
  }
}

const char* ScopedSystemProxy::where() { return "https_proxy and http_proxy"; }

}  // namespace norta
