/*
 * Turns an upload request into a form in two stages: the header fields are judged first, without
 * touching the body, then the body is pulled block by block through a MultipartParser. The parser
 * passes file payloads to a FolderFormSink and keeps the text fields itself until they are moved
 * into the result. Refusals with a fixed answer are thrown as ConnectorError with an HTTP status.
 * Once the sink exists, a failure discards what it holds before the exception goes on.
 */
#include "service/multipart_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/text.h"
#include "platform/bytes.h"
#include "platform/charsets.h"
#include "service/form_folder.h"

namespace norta {
namespace {

constexpr std::string_view INTERFACE = "POST /drafts";

// \s of the boundary pattern, for the ASCII characters a header value normally holds.
bool is_pattern_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The ASCII encoder's refusal of a boundary; the header's bytes count as ISO-8859-1 characters
// here, as the HTTP layer hands them over.
[[noreturn]] void fail_non_ascii(std::string_view boundary, std::size_t first) {
  // Only the first unbroken run of non-ASCII bytes is reported. With first = 2, a lone 0xe9 gives
  // "0x e9"-style text for position 2, while two such bytes in a row give "positions 2-3";
  // positions count bytes from 0.
  std::size_t end = first;
  while (end < boundary.size() && static_cast<unsigned char>(boundary[end]) >= 0x80) {
    ++end;
  }
  char text[160];
  if (end == first + 1) {
    std::snprintf(text, sizeof text,
                  "ASCII encoding cannot represent the character 0x%02x at position %zu of the "
                  "boundary",
                  static_cast<unsigned>(static_cast<unsigned char>(boundary[first])), first);
  } else {
    std::snprintf(text, sizeof text,
                  "ASCII encoding cannot represent the characters at positions %zu-%zu of the "
                  "boundary",
                  first, end - 1);
  }
  throw std::runtime_error(text);
}

std::uint64_t checked_content_length(const Request& request) {
  const auto text = request.header("Content-Length");
  const auto length = text ? parse_integer_text(*text) : std::nullopt;
  if (!length) {
    throw ConnectorError(std::string(INTERFACE), "Content-Length 无效", 400);
  }
  // Zero and negative lengths both end here; the session hands a value like "-5" through with its
  // headers as received, so this check does see it.
  if (length->sign() < 1) {
    throw ConnectorError(std::string(INTERFACE), "请求体为空", 400);
  }
  if (length->greater_than(MAX_UPLOAD_BYTES)) {
    throw ConnectorError(std::string(INTERFACE), "上传文件总大小超过 1 GB 限制", 413);
  }
  // The value is now between 1 and MAX_UPLOAD_BYTES, so neither the dereference nor the cast to
  // unsigned can go wrong. Keep both range checks ahead of it.
  return static_cast<std::uint64_t>(*length->to_int64());
}

}  // namespace

// Tries the start of the value and then the text after each semicolon, returning the first
// non-empty boundary as a view into `content_type`, or an empty view.
std::string_view find_boundary(std::string_view content_type) {
  static constexpr std::string_view KEY = "boundary=";
  const std::size_t n = content_type.size();
  for (std::size_t start = 0; start <= n;) {
    std::size_t pos = start;
    while (pos < n && is_pattern_space(content_type[pos])) {
      ++pos;
    }
    if (starts_with_ignoring_ascii_case(content_type.substr(pos), KEY)) {
      pos += KEY.size();
      if (pos < n && content_type[pos] == '"') {
        const std::size_t close = content_type.find('"', pos + 1);
        // An empty or unclosed quoted value falls through to the unquoted rule, where the quote is
        // an ordinary character: boundary="ab; x yields "ab with its leading quote.
        if (close != std::string_view::npos && close > pos + 1) {
          return content_type.substr(pos + 1, close - pos - 1);
        }
      }
      std::size_t end = pos;
      while (end < n && content_type[end] != ';' && !is_pattern_space(content_type[end])) {
        ++end;
      }
      if (end > pos) {
        return content_type.substr(pos, end - pos);
      }
    }
    const std::size_t semicolon = content_type.find(';', start);
    if (semicolon == std::string_view::npos) {
      break;
    }
    start = semicolon + 1;
  }
  return {};
}

// Drops a share or drive prefix, then keeps the last component that is neither empty nor ".":
// "C:\dir\a.txt" gives "a.txt" and "dir/a/." gives "a". The result is empty when nothing remains,
// as for "\\server\share".
std::string final_path_component(std::string_view file_name) {
  std::string_view rest = file_name;
  if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    // \\server\share
    std::size_t server_end = 2;
    while (server_end < rest.size() && !is_separator(rest[server_end])) {
      ++server_end;
    }
    if (server_end > 2 && server_end < rest.size()) {
      std::size_t share_end = server_end + 1;
      while (share_end < rest.size() && !is_separator(rest[share_end])) {
        ++share_end;
      }
      if (share_end > server_end + 1) {
        rest.remove_prefix(share_end);
      }
    }
  } else if (!rest.empty()) {
    // The drive mark is one whole code point before the colon, so a multi-byte character is not
    // cut.
    std::size_t after_first = 0;
    next_code_point(rest, after_first);
    if (after_first < rest.size() && rest[after_first] == ':') {
      rest.remove_prefix(after_first + 1);
    }
  }
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = pos;
    while (end < rest.size() && !is_separator(rest[end])) {
      ++end;
    }
    const std::string_view component = rest.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      last = component;
    }
    pos = end + 1;
  }
  return std::string(last);
}

// The order of checks decides which failure a request with several faults gets: media type,
// length, missing boundary, then non-ASCII boundary.
FormHead check_form_head(const Request& request) {
  const std::string_view content_type = request.header("Content-Type").value_or("");
  if (!starts_with_ignoring_ascii_case(content_type, "multipart/form-data")) {
    throw ConnectorError(std::string(INTERFACE), "请求必须是 multipart/form-data", 415);
  }
  const std::uint64_t length = checked_content_length(request);
  const std::string_view boundary = find_boundary(content_type);
  if (boundary.empty()) {
    throw ConnectorError(std::string(INTERFACE), "multipart/form-data 缺少有效 boundary", 400);
  }
  if (const auto bad = std::find_if(boundary.begin(), boundary.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      bad != boundary.end()) {
    fail_non_ascii(boundary, static_cast<std::size_t>(bad - boundary.begin()));
  }
  return {length, boundary};
}

MultipartForm parse_multipart(const Request& request, const FormStorage& storage) {
  // The head is checked before read_multipart is entered, so a refused request creates no sink and
  // reads no body.
  return read_multipart(request, check_form_head(request), storage);
}

MultipartForm read_multipart(const Request& request, const FormHead& head,
                             const FormStorage& storage) {
  // Declared before the parser, which keeps a reference to it and must be destroyed first.
  FolderFormSink sink(storage.folder, storage.part_size, storage.written);
  MultipartParser parser(head.boundary, sink);
  try {
    std::string block(
        static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK_BYTES, head.length)), '\0');
    std::uint64_t received = 0;
    while (request.body != nullptr && received < head.length) {
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), head.length - received));
      const std::size_t got = request.body->read_some(block.data(), wanted);
      if (got == 0) break;  // the client stopped early: go on with what arrived
      received += got;
      // After a failure of the folder the rest is read only to be dropped.
      if (!parser.sink_failed()) parser.feed(std::string_view(block.data(), got));
    }
    // Sink and form failures surface here, after the read loop, so a body cut short is also judged
    // by the parser.
    parser.finish();
  } catch (...) {
    sink.discard();
    throw;
  }
  return MultipartForm(std::move(parser.fields()), std::move(parser.files()));
}

}  // namespace norta
