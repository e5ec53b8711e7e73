// Percent-encoding and form encoding of bytes, the same in every locale.
//
// Every byte is encoded on its own: UTF-8 text comes out as one "%XX" per byte, and bytes from
// 0x80 up are always escaped. Decoding gives raw bytes; callers that want text decide how to read
// them (form_decode in the service replaces invalid UTF-8).
//
//   percent_encode("a b/c", "/");  // "a%20b/c"
//   form_encode("a b&c");          // "a+b%26c"
//   form_decode_bytes("a+b%26c");  // "a b&c"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"

namespace norta {

// The unreserved bytes of URIs: A–Z a–z 0–9 "-" "_" "." "~".
constexpr bool is_unreserved(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Every byte but the unreserved ones and those listed in `keep` as "%XX" with upper-case hex.
std::string percent_encode(std::string_view bytes, std::string_view keep = {});

// The query form: space as "+", every other byte as percent_encode does it.
std::string form_encode(std::string_view bytes);

// "%XX" (hex in either case) as that byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// "+" as space, then as percent_decode.
std::string form_decode_bytes(std::string_view text);

// "%XX" as that byte, "+" kept; std::nullopt when a "%" is not followed by two hex digits (for
// paths, where a broken escape is refused rather than guessed at).
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace norta
