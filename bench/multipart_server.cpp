// A loopback server that reads release forms the way POST "/drafts" does (parse_multipart) and
// answers how much arrived; built for Linux and Windows, so scripts/upload-bench.sh can time the
// same 1 GiB upload into both. Prints "listening on PORT", then serves until its standard input
// closes.
#include <iostream>
#include <string>

#include "common/json.h"
#include "common/settings.h"
#include "service/multipart_reader.h"
#include "service/server.h"

int main() {
  norta::Settings settings;
  settings.port = 0;
  const auto server = norta::Server::start(settings, [](const norta::Request& request) {
    const norta::MultipartForm form = norta::parse_multipart(request);
    std::size_t files = 0;
    for (const auto& [name, list] : form.files()) files += list.size();
    norta::Json answer = norta::Json::object();
    answer["bytes"] = form.body().size();
    answer["files"] = files;
    return norta::Response{200, answer};
  });
  std::cout << "listening on " << server->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
