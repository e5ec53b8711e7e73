#include "sim/web_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/percent_encoding.h"

namespace norta::sim {
namespace {

namespace fs = std::filesystem;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
};

// The page may load only its own files and talk only to its own origin and to loopback
// services (the connector listens on 127.0.0.1).
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' http://127.0.0.1:*; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// True when `path` is `root` or lies below it (both canonical).
bool inside(const fs::path& root, const fs::path& path) {
  const auto [root_end, ignored] =
      std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

std::string_view content_type_for(const fs::path& file) {
  const std::string extension = file.extension().string();
  for (const ContentType& entry : kContentTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

SimResponse text_response(int status, std::string body) {
  SimResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

}  // namespace

fs::path web_root_folder(const fs::path& folder) {
  const fs::path root = fs::canonical(folder);
  if (!fs::is_directory(root)) throw std::invalid_argument("web root is not a folder");
  return root;
}

std::optional<fs::path> resolve_web_file(const fs::path& root, std::string_view target) {
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.starts_with('/')) return std::nullopt;  // absolute form or "*"
  std::optional<std::string> decoded = percent_decode_strict(path);
  if (!decoded || decoded->find_first_of(std::string_view("\\\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  if (decoded->ends_with('/')) decoded->append("index.html");

  fs::path file = root;
  std::istringstream segments(*decoded);
  std::string segment;
  while (std::getline(segments, segment, '/')) {
    if (segment.empty()) continue;
    // No "..", no ".", no hidden files: nothing but plain names walks down from the root.
    if (segment.front() == '.') return std::nullopt;
    file /= segment;
  }

  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error || !inside(root, resolved) || !fs::is_regular_file(resolved, error)) {
    return std::nullopt;
  }
  return resolved;
}

SimResponse web_file_response(const SimRequest& request, const fs::path& root) {
  if (request.method != "GET") {
    SimResponse refused = text_response(405, "只支持 GET");
    refused.headers.emplace_back("Allow", "GET");
    return refused;
  }
  const std::optional<fs::path> file = resolve_web_file(root, request.target);
  if (!file) return text_response(404, "未找到");
  std::ifstream in(*file, std::ios::binary);
  if (!in) return text_response(404, "未找到");

  SimResponse response;
  response.content_type = std::string(content_type_for(*file));
  response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  response.headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
  };
  return response;
}

}  // namespace norta::sim
