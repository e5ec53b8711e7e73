#include "service/target.h"

#include "common/ascii.h"
#include "common/percent_encoding.h"
#include "common/text.h"

namespace norta {
namespace {

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Length of "scheme://host" at the start of an absolute-form target, or 0.
std::size_t authority_prefix_length(std::string_view target) {
  const std::size_t marker = target.find("://");
  if (marker == std::string_view::npos || marker == 0) return 0;
  const char first = target.front();
  if (!is_ascii_alpha(first)) return 0;
  for (std::size_t i = 0; i < marker; ++i) {
    if (!is_scheme_char(target[i])) return 0;
  }
  const std::size_t host_end = target.find_first_of("/?#", marker + 3);
  return host_end == std::string_view::npos ? target.size() : host_end;
}

}  // namespace

std::string route_path(std::string_view target) {
  if (target.starts_with("//")) {
    const std::size_t first_other = target.find_first_not_of('/');
    target.remove_prefix((first_other == std::string_view::npos ? target.size() : first_other) - 1);
  }
  target.remove_prefix(authority_prefix_length(target));
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  const std::size_t last_slash = path.rfind('/');
  const std::size_t semicolon =
      path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  return std::string(path.substr(0, semicolon));
}

std::string_view query_string(std::string_view target) {
  const std::size_t question = target.find_first_of("?#");
  if (question == std::string_view::npos || target[question] == '#') return {};
  std::string_view query = target.substr(question + 1);
  return query.substr(0, query.find('#'));
}

std::string form_decode(std::string_view text) {
  return decode_utf8_replace(form_decode_bytes(text));
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && equals + 1 < pair.size()) {
      pairs.emplace_back(form_decode(pair.substr(0, equals)), form_decode(pair.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  for (auto& [key, value] : parse_query(query_string(target))) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace norta
