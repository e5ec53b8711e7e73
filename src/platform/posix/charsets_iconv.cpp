// The Linux converter behind decode_charset: glibc iconv with a replacement loop.
#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "platform/charset_tables.h"

namespace norta::charset_detail {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

struct IconvCloser {
  void operator()(void* handle) const { iconv_close(static_cast<iconv_t>(handle)); }
};

// iconv has no replacement mode: invalid input is replaced here. glibc's CP949 reports EILSEQ for
// some pairs after it has already consumed them, so a first failure at a position only writes the
// replacement and retries; when the same position fails again, its byte is skipped.
std::string decode_with_iconv(std::string_view bytes, std::string_view converter_name) {
  const std::string from(converter_name);
  iconv_t handle = iconv_open("UTF-8", from.c_str());
  if (handle == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("unknown encoding: " + from);
  }
  const std::unique_ptr<void, IconvCloser> guard(handle);

  std::string out;
  out.reserve(bytes.size() * 2 + 16);
  std::array<char, 4096> block{};
  // iconv's interface takes a non-const input pointer but never writes through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  const char* last_failure = nullptr;
  bool flushing = false;
  while (true) {
    char* out_ptr = block.data();
    std::size_t out_left = block.size();
    const std::size_t result = flushing ? iconv(handle, nullptr, nullptr, &out_ptr, &out_left)
                                        : iconv(handle, &in, &in_left, &out_ptr, &out_left);
    const int error = errno;
    out.append(block.data(), static_cast<std::size_t>(out_ptr - block.data()));
    if (result != static_cast<std::size_t>(-1)) {
      if (flushing) {
        break;
      }
      flushing = true;  // all input taken: let stateful converters write their final shift
      continue;
    }
    if (error == E2BIG) {
      continue;
    }
    if (error == EINVAL) {  // a sequence cut short by the end of the input
      out += REPLACEMENT_CHARACTER;
      in_left = 0;
      flushing = true;
      iconv(handle, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (error != EILSEQ || flushing) {
      break;
    }
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    if (in == last_failure) {
      ++in;  // the same byte failed again: it is the one the replacement stands for
      --in_left;
      last_failure = nullptr;
    } else {
      out += REPLACEMENT_CHARACTER;
      last_failure = in;
    }
    if (in_left == 0) {
      flushing = true;
    }
  }
  return out;
}

}  // namespace

std::string decode_with_converter(std::string_view bytes, std::string_view converter) {
  return decode_with_iconv(bytes, converter);
}

}  // namespace norta::charset_detail
