// The simulator's static web listener: serves the files of one folder (the Norta web
// application's demo page, web/) so that the page has an origin of its own next to Hikoon.
//
//   const std::filesystem::path root = web_root_folder("web");  // canonical; throws if no folder
//   SimResponse answer = web_file_response(request, root);
//
// Only regular files that resolve inside the root are served: the decoded path may not hold
// "..", hidden names ("." first), a backslash or a NUL, and the resolved file (symbolic links
// followed) must still lie inside the root. Everything else is a 404. The functions hold no
// state and may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "sim/routes.h"

namespace norta::sim {

// `folder` made absolute and canonical. Throws std::filesystem::filesystem_error or
// std::invalid_argument when it is no folder.
std::filesystem::path web_root_folder(const std::filesystem::path& folder);

// The file that `target` (a request target as received) names inside `root` (canonical), or
// std::nullopt when it names none or points outside. "/" and paths ending in "/" name the
// folder's "index.html"; the query is ignored.
std::optional<std::filesystem::path> resolve_web_file(const std::filesystem::path& root,
                                                      std::string_view target);

// The answer to one request on the web listener: GET of a file gives 200 with its bytes and a
// type by extension, a strict Content-Security-Policy and no caching; an unknown path 404;
// any other method 405.
SimResponse web_file_response(const SimRequest& request, const std::filesystem::path& root);

}  // namespace norta::sim
