// libFuzzer target: the part header parser and the parameter rules, plus the charset decoders
// they call. The input is a header block.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "common/text.h"
#include "platform/charsets.h"
#include "service/mime_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& header : norta::parse_part_headers(input)) {
    if (!norta::is_valid_utf8(header.value)) {
      __builtin_trap();
    }
    const norta::HeaderValue value = norta::parse_header_value(header.value);
    for (const auto& parameter : value.parameters) {
      if (!norta::is_valid_utf8(parameter.value)) {
        __builtin_trap();
      }
    }
  }
  // The first byte picks a charset for the rest, so the converter loop sees every kind of input.
  static constexpr std::string_view CHARSETS[] = {"gb18030", "cp949",     "big5",  "shift_jis",
                                                  "euc-jp",  "utf-16",    "utf-8", "iso-2022-jp",
                                                  "gbk",     "big5hkscs", "utf-7", "latin-1"};
  if (size > 0) {
    const std::string_view charset = CHARSETS[data[0] % std::size(CHARSETS)];
    try {
      if (!norta::is_valid_utf8(norta::decode_charset(input.substr(1), charset))) {
        __builtin_trap();
      }
    } catch (const std::exception&) {
      __builtin_trap();  // every name in the list is known
    }
  }
  return 0;
}
