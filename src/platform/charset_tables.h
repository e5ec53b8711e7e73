// Table-driven decoders that give the same text as the Linux build's glibc iconv, for systems
// without it (Windows). The tables are generated at build time by scripts/gen_charset_tables.py
// from the build machine's glibc (the converter the Linux build uses) and compiled into every
// build, so the Linux tests compare them with iconv. UTF-16 and UTF-32 are decoded by hand with
// glibc's rules. Internal to src/platform.
//
//   std::optional<std::string> text = decode_with_table(bytes, "GB18030");  // nullopt: no table
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norta::charset_detail {

// Decodes `bytes` with the table for the converter name (as the whitelist spells it, "GB18030",
// "CP949", "UTF-16LE", …), replacing invalid input with U+FFFD exactly where glibc's decoder and
// the replacement loop of posix/charsets_iconv.cpp do. nullopt when no table exists for the name.
std::optional<std::string> decode_with_table(std::string_view bytes, std::string_view converter);

// The converter names the tables cover.
bool has_table(std::string_view converter);

// Decodes with the system's converter for a whitelisted name other than UTF-8: iconv on Linux
// (posix/charsets_iconv.cpp); the tables on Windows, and MultiByteToWideChar for the stateful
// charsets the tables leave out, UTF-7, ISO-2022-JP and CP1258 (win/charsets.cpp).
std::string decode_with_converter(std::string_view bytes, std::string_view converter);

}  // namespace norta::charset_detail
