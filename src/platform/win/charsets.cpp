// The Windows converter behind decode_charset: the tables generated from glibc iconv, so text
// decodes as on Linux; UTF-7, ISO-2022-JP and CP1258, which are stateful (shifts, composition)
// and have no table, go through MultiByteToWideChar (valid input gives the same text; invalid
// input may be replaced otherwise).
#include <windows.h>

#include <stdexcept>

#include "platform/charset_tables.h"
#include "platform/win/win_support.h"

namespace norta::charset_detail {
namespace {

std::string decode_with_code_page(std::string_view bytes, UINT code_page,
                                  std::string_view converter) {
  if (bytes.empty()) return {};
  const int size =
      ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) throw std::runtime_error("cannot decode " + std::string(converter));
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                        size);
  return win::to_utf8(wide);
}

}  // namespace

std::string decode_with_converter(std::string_view bytes, std::string_view converter) {
  if (auto text = decode_with_table(bytes, converter)) return std::move(*text);
  if (converter == "UTF-7") return decode_with_code_page(bytes, CP_UTF7, converter);
  if (converter == "ISO-2022-JP") return decode_with_code_page(bytes, 50220, converter);
  if (converter == "CP1258") return decode_with_code_page(bytes, 1258, converter);
  throw std::runtime_error("unknown encoding: " + std::string(converter));
}

}  // namespace norta::charset_detail
