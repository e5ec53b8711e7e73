// Deployment settings, fixed when the program is built. Components take a Settings value, so
// tests can point them at local fakes on ephemeral ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norta {

struct Settings {
  std::string base_url;                        // Hikoon: scheme and host, no trailing slash
  std::vector<std::string> web_origins;        // ALLOWED_WEB_ORIGINS
  std::vector<std::string> extension_origins;  // LOGIN_SYNC_EXTENSION_ORIGINS
  std::string stamper;                         // STAMPER
  std::string storage_domain;                  // object storage public domain
  std::string storage_scheme;                  // "https" for the real service
  std::string ca_file;                         // when set, the only trusted authorities
  std::string listen_host = "127.0.0.1";
  std::uint16_t port = 8765;
};

// The settings compiled into this build.
Settings build_settings();

// Splits a comma-separated list, trimming each item and dropping empty ones.
std::vector<std::string> split_setting_list(const std::string& list);

}  // namespace norta
