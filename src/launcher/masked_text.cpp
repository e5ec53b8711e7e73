#include "launcher/masked_text.h"

#include <algorithm>

namespace norta {
namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string mask_text(std::u16string_view real) {
  std::u16string shown;
  shown.reserve(real.size());
  for (std::size_t i = 0; i < real.size(); ++i) {
    const char16_t unit = real[i];
    if (unit == u'\n' || unit == u'\u2028') {
      shown += unit;
    } else if (is_high_surrogate(unit) && i + 1 < real.size() && is_low_surrogate(real[i + 1])) {
      shown += MASK_HIGH_SURROGATE;
      shown += MASK_LOW_SURROGATE;
      ++i;
    } else {
      shown += MASK_CHAR;
    }
  }
  return shown;
}

std::u16string normalize_line_breaks(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == u'\r') {
      out += u'\n';
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else if (unit == u'\u2029') {
      out += u'\n';
    } else {
      out += unit;
    }
  }
  return out;
}

void MaskedText::assign(std::u16string_view text) {
  real_ = normalize_line_breaks(text);
  shown_ = mask_text(real_);
}

std::optional<MaskPatch> MaskedText::apply(std::u16string_view now, TextChange reported,
                                           std::optional<std::size_t> input_method_cursor) {
  const std::u16string_view old = shown_;
  if (now == old) return std::nullopt;

  // The toolkit may count the separator after the last line; clamp to the texts first.
  std::size_t pos = std::min({reported.pos, old.size(), now.size()});
  std::size_t removed = std::min(reported.removed, old.size() - pos);
  std::size_t added = std::min(reported.added, now.size() - pos);
  const bool agrees = old.size() - removed + added == now.size() &&
                      old.substr(0, pos) == now.substr(0, pos) &&
                      old.substr(pos + removed) == now.substr(pos + added);
  if (!agrees) {
    const std::size_t shorter = std::min(old.size(), now.size());
    std::size_t prefix = 0;
    while (prefix < shorter && old[prefix] == now[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < shorter - prefix &&
           old[old.size() - 1 - suffix] == now[now.size() - 1 - suffix]) {
      ++suffix;
    }
    pos = prefix;
    removed = old.size() - prefix - suffix;
    added = now.size() - prefix - suffix;
  } else if (input_method_cursor) {
    // A typed mask character makes the unchanged ends ambiguous; the inserted text ends at the
    // cursor, so the end is shrunk first and never to before the cursor.
    const std::size_t end = pos + added;
    const std::size_t max_suffix = end > *input_method_cursor ? end - *input_method_cursor : 0;
    std::size_t suffix = 0;
    while (suffix < std::min({removed, added, max_suffix}) &&
           old[pos + removed - 1 - suffix] == now[pos + added - 1 - suffix]) {
      ++suffix;
    }
    removed -= suffix;
    added -= suffix;
    std::size_t prefix = 0;
    while (prefix < std::min(removed, added) && old[pos + prefix] == now[pos + prefix]) ++prefix;
    pos += prefix;
    removed -= prefix;
    added -= prefix;
  }

  // Never split a surrogate pair at either end of the range.
  if (pos > 0 && is_high_surrogate(now[pos - 1])) {
    --pos;
    ++removed;
    ++added;
  }
  if (pos + added < now.size() && is_low_surrogate(now[pos + added])) {
    ++removed;
    ++added;
  }

  real_.replace(pos, removed, now.substr(pos, added));
  shown_ = mask_text(real_);
  if (added == 0) return std::nullopt;
  MaskPatch patch{pos, shown_.substr(pos, added)};
  if (now.substr(pos, added) == patch.mask) return std::nullopt;
  return patch;
}

}  // namespace norta
