// The real text behind the masked cookie area.
//
// The area's document only ever holds the masked form of the text: one mask unit per document
// unit, so a position in the document names one place in the real text. Every line break shows
// as one '\n' in the document while the real text keeps it as it came in ("\r\n", "\r", "\n" or
// U+2029), so a cookie read from a file is written back byte for byte. A character outside the
// Basic Multilingual Plane is masked by a surrogate pair, so the cursor steps over it as one and
// an edit never splits it.
//
// Two ways in: replace() for text whose real form is known (a paste, a drop, a move inside the
// area), and apply() after the toolkit has edited the document itself (typing, deleting, an
// input method), which splices the newly typed characters into the real text and tells which
// part of the document must be masked.
//
//   MaskedText text;
//   text.assign(u"a=1\r\nb=2");                // shown() is u"•••\n•••"
//   std::u16string mask = text.replace(3, 0, u"; c");  // put `mask` into the document at 3
//   // the document changed from text.shown() to `now`; the toolkit reported `change`
//   if (auto fresh = text.apply(now, change, std::nullopt)) { /* overwrite *fresh in the doc */ }
//
// Not thread-safe; one instance per area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norta {

inline constexpr char16_t MASK_CHAR = u'\u2022';  // "•"
// U+1F311 as a surrogate pair: the mask of one character outside the BMP.
inline constexpr char16_t MASK_HIGH_SURROGATE = 0xD83C;
inline constexpr char16_t MASK_LOW_SURROGATE = 0xDF11;

// The masked form: every line break ("\r\n", "\r", "\n", U+2029) becomes '\n', U+2028 is kept,
// a surrogate pair becomes the mask pair, every other unit (a lone surrogate included) becomes
// MASK_CHAR.
std::u16string mask_text(std::u16string_view real);

// True when `text` holds at least one mask and otherwise only masks and line breaks: what the
// area hands out when its text is copied. Such text is never taken in as real text.
bool holds_only_masks(std::u16string_view text);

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
  // The real text, line breaks spelled as they came in.
  std::u16string real() const { return real_range(0, plain_.size()); }
  // The real text behind `length` document units from `pos` (clamped to the text).
  std::u16string real_range(std::size_t pos, std::size_t length) const;
  // What the document holds, line breaks as '\n'.
  const std::u16string& shown() const { return shown_; }

  // Replaces the whole real text.
  void assign(std::u16string_view text);

  // Replaces `removed` document units at `pos` (clamped to the text) by the real text `text`.
  // Returns what the document must hold in their place: the masked form of `text`.
  std::u16string replace(std::size_t pos, std::size_t removed, std::u16string_view text);

  // The document went from shown() to `now` (line breaks as '\n'). `reported` is the range the
  // toolkit reported; it is trusted when it agrees with the two texts and widened to the actual
  // difference when not. An input-method commit reports its whole block: pass the cursor
  // position after the edit as `input_method_cursor`, and the range is shrunk by its unchanged
  // ends (the end first, never to before the cursor). A change that leaves the text as it was
  // (a format-only or pre-edit change, or one already made through replace()) is ignored.
  // Returns the new characters to mask, if any. A line break typed into the document is "\n".
  std::optional<MaskPatch> apply(std::u16string_view now, TextChange reported,
                                 std::optional<std::size_t> input_method_cursor);

 private:
  enum class LineBreak : std::uint8_t { lf, crlf, cr, paragraph };

  // Splices `text` (real) over `removed` units of plain_ at `pos`; both already clamped.
  void splice(std::size_t pos, std::size_t removed, std::u16string_view text);

  std::u16string plain_;           // the real text with every line break as '\n'
  std::vector<LineBreak> breaks_;  // how each '\n' of plain_ is spelled, in order
  std::u16string shown_;           // mask_text(plain_)
};

}  // namespace norta
