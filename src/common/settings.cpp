/*
 * Copies the build constants into a Settings value, turning the two comma-separated origin lists
 * into vectors with split_setting_list.
 */
#include "common/settings.h"

#include "common/text.h"
#include "norta/build_settings.h"

namespace norta {

std::vector<std::string> split_setting_list(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const auto item = trim(std::string_view(list).substr(start, comma - start));
    if (!item.empty()) items.emplace_back(item);
    // After the last item this is size + 1, which ends the loop. "a, ,b" gives "a" and "b".
    start = comma + 1;
  }
  return items;
}

Settings build_settings() {
  // listen_host and port keep the defaults declared in Settings.
  Settings settings;
  settings.base_url = build::BASE_URL;
  settings.web_origins = split_setting_list(build::WEB_ORIGINS);
  settings.extension_origins = split_setting_list(build::EXTENSION_ORIGINS);
  settings.stamper = build::STAMPER;
  settings.storage_domain = build::STORAGE_DOMAIN;
  settings.storage_scheme = build::STORAGE_SCHEME;
  settings.ca_file = build::CA_FILE;
  return settings;
}

}  // namespace norta
