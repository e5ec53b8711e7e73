// The real text behind the masked cookie area.
//
// The area's document only ever holds the masked form of the text: one mask unit per UTF-16 unit
// of the real text, so a position in the document is the same position in the real text. Line
// breaks stay line breaks, so the area keeps its lines. A character outside the Basic
// Multilingual Plane is masked by a surrogate pair, so the cursor steps over it as one and an
// edit never splits it. After every edit of the document, apply() splices the newly typed or
// pasted characters into the real text and tells which part of the document must be masked.
//
//   MaskedText text;
//   // the document changed from text.shown() to `now`; the toolkit reported `change`
//   if (auto fresh = text.apply(now, change, std::nullopt)) { /* overwrite *fresh in the doc */ }
//
// Not thread-safe; one instance per area.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norta {

inline constexpr char16_t MASK_CHAR = u'\u2022';  // "•"
// U+1F311 as a surrogate pair: the mask of one character outside the BMP.
inline constexpr char16_t MASK_HIGH_SURROGATE = 0xD83C;
inline constexpr char16_t MASK_LOW_SURROGATE = 0xDF11;

// The masked form: '\n' and U+2028 kept, a surrogate pair becomes the mask pair, every other unit
// (a lone surrogate included) becomes MASK_CHAR.
std::u16string mask_text(std::u16string_view real);

// Line breaks as the document stores them: "\r\n", "\r" and U+2029 become '\n'.
std::u16string normalize_line_breaks(std::u16string_view text);

// A change of the document: `removed` units at `pos` replaced by `added` units.
struct TextChange {
  std::size_t pos = 0;
  std::size_t removed = 0;
  std::size_t added = 0;
};

// Units of the document to overwrite with `mask`, which has the same length.
struct MaskPatch {
  std::size_t pos = 0;
  std::u16string mask;
};

class MaskedText {
 public:
  const std::u16string& real() const { return real_; }
  const std::u16string& shown() const { return shown_; }

  // Replaces the real text (line breaks normalised).
  void assign(std::u16string_view text);

  // The document went from shown() to `now` (line breaks as '\n'). `reported` is the range the
  // toolkit reported; it is trusted when it agrees with the two texts and widened to the actual
  // difference when not. An input-method commit reports its whole block: pass the cursor
  // position after the edit as `input_method_cursor`, and the range is shrunk by its unchanged
  // ends (the end first, never to before the cursor). A change that leaves the text as it was
  // (a format-only or pre-edit change) is ignored. Returns the new characters to mask, if any.
  std::optional<MaskPatch> apply(std::u16string_view now, TextChange reported,
                                 std::optional<std::size_t> input_method_cursor);

 private:
  std::u16string real_;
  std::u16string shown_;
};

}  // namespace norta
