// Text decoders for the charsets that form parts and lyrics files use. UTF-8 is decoded by our
// own strict decoder (decode_utf8_replace); other charsets go through the platform's converter
// (iconv on Linux; on Windows tables generated from the build machine's iconv, so both systems
// give the same text) with names normalised and checked against a whitelist.
#pragma once

#include <string>
#include <string_view>

namespace norta {

// Decodes `bytes` in the charset `name` (any case and common aliases, such as "utf-8", "utf8",
// "gb18030", "gbk", "latin-1"), replacing invalid sequences with U+FFFD, and returns UTF-8.
// Throws std::runtime_error with a description naming the charset when no decoder knows it.
std::string decode_charset(std::string_view bytes, std::string_view name);

// True when decode_charset knows `name`.
bool is_known_charset(std::string_view name);

}  // namespace norta
