/*
 * Works in two passes: a difference array collects where occurrences start and end, then one copy
 * keeps the bytes no occurrence covers.
 */
#include "common/secrets.h"

namespace norta {

std::string without_secrets(std::string_view text, const std::vector<std::string_view>& secrets) {
  // +1 where an occurrence starts, -1 where it ends: the running sum is positive inside one.
  std::vector<int> edges(text.size() + 1, 0);
  bool found = false;
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // Advances one byte, not the secret's length, to catch overlaps: "aa" in "aaa" gives running
    // sums 1, 2, 1 and one mark.
    for (std::size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      ++edges[at];
      --edges[at + secret.size()];
      found = true;
    }
  }
  if (!found) return std::string(text);

  std::string out;
  out.reserve(text.size());
  int covering = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool was_covered = covering > 0;
    covering += edges[i];
    if (covering == 0) {
      out += text[i];
    } else if (!was_covered) {
      out += SECRET_REPLACEMENT;
    }
  }
  return out;
}

}  // namespace norta
