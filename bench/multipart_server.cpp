// A loopback server that reads release forms the way POST "/drafts" does (parse_multipart, the
// files into a temporary folder, removed after the answer) and answers how many file bytes
// arrived; built for Linux and Windows, so scripts/upload-bench.sh can time the
// same 1 GiB upload into both. Prints "listening on PORT", then serves until its standard input
// closes.
#include <cstdint>
#include <iostream>
#include <string>

#include "common/json.h"
#include "common/settings.h"
#include "platform/temp_folder.h"
#include "service/multipart_reader.h"
#include "service/server.h"

int main() {
  norta::Settings settings;
  settings.port = 0;
  const auto server = norta::Server::start(settings, [](const norta::Request& request) {
    norta::TempFolder folder = norta::TempFolder::create("norta-multipart-server-");
    const norta::MultipartForm form =
        norta::parse_multipart(request, {folder.path(), std::uint64_t{8} << 20, {}});
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    for (const auto& [name, list] : form.files()) {
      files += list.size();
      for (const norta::FormFile& file : list) bytes += file.size;
    }
    norta::Json answer = norta::Json::object();
    answer["bytes"] = bytes;
    answer["files"] = files;
    return norta::Response{200, answer};
  });
  std::cout << "listening on " << server->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
