/*
 * Keeps the real text of an edit area while the area shows only mask characters. `plain_` holds
 * the text with each line break as one '\n', `breaks_` holds how each of those breaks was spelled,
 * and `shown_` is the mask of `plain_`, unit for unit, so one position serves both. Edits reach
 * these through splice(), which keeps the three in step. apply() works out what the user changed
 * from the area's new text, stores it and returns the patch that hides it; real_range() restores
 * the original breaks.
 */
#include "launcher/masked_text.h"

#include <algorithm>
#include <cstddef>

namespace norta {
namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The count before a position is also the index in `breaks_` of the next break.
std::ptrdiff_t count_breaks(std::u16string_view plain) {
  return std::count(plain.begin(), plain.end(), u'\n');
}

}  // namespace

// Each UTF-16 unit gives one unit, except that "\r\n" shrinks to one '\n': "ab\r\nc" has five
// units and its mask four. `plain_` holds no '\r', so its mask has the same length.
std::u16string mask_text(std::u16string_view real) {
  std::u16string shown;
  shown.reserve(real.size());
  for (std::size_t i = 0; i < real.size(); ++i) {
    const char16_t unit = real[i];
    if (unit == u'\r') {
      shown += u'\n';
      if (i + 1 < real.size() && real[i + 1] == u'\n') ++i;
    } else if (unit == u'\n' || unit == u'\u2029') {
      shown += u'\n';
    } else if (unit == u'\u2028') {
      shown += unit;
    } else if (is_high_surrogate(unit) && i + 1 < real.size() && is_low_surrogate(real[i + 1])) {
      // A pair is masked by a pair, which keeps the length; a lone surrogate falls through to the
      // single mask character.
      shown += MASK_HIGH_SURROGATE;
      shown += MASK_LOW_SURROGATE;
      ++i;
    } else {
      shown += MASK_CHAR;
    }
  }
  return shown;
}

bool holds_only_masks(std::u16string_view text) {
  bool masked = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == MASK_CHAR) {
      masked = true;
    } else if (unit == MASK_HIGH_SURROGATE && i + 1 < text.size() &&
               text[i + 1] == MASK_LOW_SURROGATE) {
      masked = true;
      ++i;
    } else if (unit != u'\n' && unit != u'\r' && unit != u'\u2028' && unit != u'\u2029') {
      return false;
    }
  }
  // Empty text, or text of line breaks alone, gives false because no mask was met.
  return masked;
}

std::u16string MaskedText::real_range(std::size_t pos, std::size_t length) const {
  // `pos` is clamped first so that the subtraction below cannot wrap around.
  pos = std::min(pos, plain_.size());
  length = std::min(length, plain_.size() - pos);
  const std::u16string_view plain(plain_);
  // Skips the spellings of the breaks before the range. With "a\nb\nc" and spellings crlf, cr, the
  // range (2, 2) starts at the second spelling and gives "b\r".
  auto spelling = breaks_.begin() + count_breaks(plain.substr(0, pos));
  std::u16string real;
  real.reserve(length);
  for (const char16_t unit : plain.substr(pos, length)) {
    if (unit != u'\n') {
      real += unit;
      continue;
    }
    switch (*spelling++) {
      case LineBreak::lf:
        real += u'\n';
        break;
      case LineBreak::crlf:
        real += u"\r\n";
        break;
      case LineBreak::cr:
        real += u'\r';
        break;
      case LineBreak::paragraph:
        real += u'\u2029';
        break;
    }
  }
  return real;
}

void MaskedText::assign(std::u16string_view text) {
  plain_.clear();
  breaks_.clear();
  splice(0, 0, text);
}

std::u16string MaskedText::replace(std::size_t pos, std::size_t removed, std::u16string_view text) {
  pos = std::min(pos, plain_.size());
  removed = std::min(removed, plain_.size() - pos);
  const std::size_t before = plain_.size();
  splice(pos, removed, text);
  // The inserted length comes from the sizes, since `text` may shrink when stored. Replacing 2 of
  // 5 units with "x\r\ny" leaves 6, and 6 + 2 - 5 = 3 units are returned.
  return shown_.substr(pos, plain_.size() + removed - before);
}

// Expects a range already clamped to `plain_`. The new text is split into units and spellings
// before any member changes.
void MaskedText::splice(std::size_t pos, std::size_t removed, std::u16string_view text) {
  std::u16string plain;
  std::vector<LineBreak> breaks;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    LineBreak spelling = LineBreak::lf;
    if (unit == u'\r') {
      const bool pair = i + 1 < text.size() && text[i + 1] == u'\n';
      spelling = pair ? LineBreak::crlf : LineBreak::cr;
      if (pair) ++i;
    } else if (unit == u'\u2029') {
      spelling = LineBreak::paragraph;
    } else if (unit != u'\n') {
      plain += unit;
      continue;
    }
    plain += u'\n';
    breaks.push_back(spelling);
  }

  // `old` views `plain_`, so both counts must be taken before the replace below changes that
  // string.
  const std::u16string_view old(plain_);
  const std::ptrdiff_t first = count_breaks(old.substr(0, pos));
  const std::ptrdiff_t gone = count_breaks(old.substr(pos, removed));
  breaks_.erase(breaks_.begin() + first, breaks_.begin() + first + gone);
  breaks_.insert(breaks_.begin() + first, breaks.begin(), breaks.end());
  plain_.replace(pos, removed, plain);
  shown_ = mask_text(plain_);
}

std::optional<MaskPatch> MaskedText::apply(std::u16string_view now, TextChange reported,
                                           std::optional<std::size_t> input_method_cursor) {
  const std::u16string_view old = shown_;
  if (now == old) return std::nullopt;

  // The toolkit may count the separator after the last line; clamp to the texts first.
  std::size_t pos = std::min({reported.pos, old.size(), now.size()});
  std::size_t removed = std::min(reported.removed, old.size() - pos);
  std::size_t added = std::min(reported.added, now.size() - pos);
  // The reported change is trusted only if the sizes add up and the text on both sides of it is
  // unchanged.
  const bool agrees = old.size() - removed + added == now.size() &&
                      old.substr(0, pos) == now.substr(0, pos) &&
                      old.substr(pos + removed) == now.substr(pos + added);
  if (!agrees) {
    // Otherwise the change is what lies between the common start and end. With M as the mask, MM
    // becoming MaM gives prefix 1 and suffix 1: one unit added at position 1. The suffix stops at
    // `shorter - prefix` so the two cannot overlap.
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
    // With the range ending at 5 and the cursor at 3, at most 2 units may be dropped from the end.
    const std::size_t max_suffix = end > *input_method_cursor ? end - *input_method_cursor : 0;
    std::size_t suffix = 0;
    while (suffix < std::min({removed, added, max_suffix}) &&
           old[pos + removed - 1 - suffix] == now[pos + added - 1 - suffix]) {
      ++suffix;
    }
    // Units left in the range are stored as real text, so unchanged masks must be trimmed off or
    // they would overwrite the characters they hide.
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
    // The unit before the range is the same in both texts, so both lengths grow by one.
    --pos;
    ++removed;
    ++added;
  }
  if (pos + added < now.size() && is_low_surrogate(now[pos + added])) {
    ++removed;
    ++added;
  }

  const std::u16string_view typed = now.substr(pos, added);
  // Rebuilds `shown_`, so `old` must not be read after this.
  splice(pos, removed, typed);
  // After a pure deletion the area has nothing new to hide.
  if (added == 0) return std::nullopt;
  MaskPatch patch{pos, shown_.substr(pos, added)};
  // A typed line break, for example, is its own mask and needs no patch.
  if (typed == patch.mask) return std::nullopt;
  return patch;
}

}  // namespace norta
