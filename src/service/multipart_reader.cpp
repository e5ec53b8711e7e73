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
#include "service/mime_header.h"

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
  if (length->sign() < 1) {
    throw ConnectorError(std::string(INTERFACE), "请求体为空", 400);
  }
  if (length->greater_than(MAX_UPLOAD_BYTES)) {
    throw ConnectorError(std::string(INTERFACE), "上传文件总大小超过 1 GB 限制", 413);
  }
  return static_cast<std::uint64_t>(*length->to_int64());
}

// The charset a text part names, lower-cased; UTF-8 when it names none or a non-ASCII one.
std::string text_charset(const std::optional<HeaderValue>& content_type) {
  if (!content_type) {
    return "utf-8";
  }
  const auto charset = content_type->parameter("charset");
  if (!charset || charset->empty() || std::any_of(charset->begin(), charset->end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80;
      })) {
    return "utf-8";
  }
  return ascii_lower(*charset);
}

void read_part(std::string_view part, FormFields& fields, FormFiles& files) {
  const std::size_t start = part.find_first_not_of("\r\n");
  if (start == std::string_view::npos) {
    return;
  }
  part.remove_prefix(start);
  const std::size_t split = part.find("\r\n\r\n");
  if (split == std::string_view::npos) {
    return;
  }
  std::string_view payload = part.substr(split + 4);
  if (payload.size() >= 2 && payload.substr(payload.size() - 2) == "\r\n") {
    payload.remove_suffix(2);
  } else if (!payload.empty() && payload.back() == '\n') {
    payload.remove_suffix(1);
  }

  const std::vector<PartHeader> headers = parse_part_headers(part.substr(0, split));
  const auto disposition_text = find_header(headers, "content-disposition");
  if (!disposition_text) {
    return;
  }
  const HeaderValue disposition = parse_header_value(*disposition_text);
  const auto name = disposition.parameter("name");
  if (disposition.type != "form-data" || !name || name->empty()) {
    return;
  }
  std::optional<HeaderValue> content_type;
  if (const auto text = find_header(headers, "content-type")) {
    content_type = parse_header_value(*text);
  }

  std::optional<std::string_view> file_name = disposition.parameter("filename");
  if (!file_name && content_type) {
    file_name = content_type->parameter("name");
  }
  const std::string_view trimmed = file_name ? trim(*file_name) : std::string_view();
  if (!trimmed.empty()) {
    auto& list = files[std::string(*name)];
    list.push_back({final_path_component(trimmed), payload});
    return;
  }
  const std::string text = decode_charset(payload, text_charset(content_type));
  fields.insert_or_assign(std::string(*name), std::string(trim(text)));
}

}  // namespace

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

void split_multipart_body(std::string_view body, std::string_view boundary, FormFields& fields,
                          FormFiles& files) {
  const std::string delimiter = "--" + std::string(boundary);
  // Parts are read as the delimiters are found, in one pass. A failure of a part (an unknown
  // charset) waits until the whole body has been split, so a broken boundary is reported first.
  std::exception_ptr part_failure;
  std::size_t delimiters = 0;
  std::size_t piece_start = 0;
  while (true) {
    const std::size_t at = find_bytes(body, delimiter, piece_start);
    if (at == std::string_view::npos) {
      break;
    }
    if (delimiters > 0 && !part_failure) {
      try {
        read_part(body.substr(piece_start, at - piece_start), fields, files);
      } catch (...) {
        part_failure = std::current_exception();
      }
    }
    ++delimiters;
    piece_start = at + delimiter.size();
  }
  std::string_view last = body.substr(std::min(piece_start, body.size()));
  while (!last.empty() && is_ascii_space(last.front())) {
    last.remove_prefix(1);
  }
  if (delimiters < 2 || last.substr(0, 2) != "--") {
    throw ConnectorError(std::string(INTERFACE), "multipart/form-data boundary 不完整", 400);
  }
  if (part_failure) {
    std::rethrow_exception(part_failure);
  }
}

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

MultipartForm parse_multipart(const Request& request) {
  return read_multipart(request, check_form_head(request));
}

MultipartForm read_multipart(const Request& request, const FormHead& head) {
  const std::uint64_t length = head.length;
  BodyBuffer body(static_cast<std::size_t>(length));
  std::size_t received = 0;
  while (request.body != nullptr && received < length) {
    const std::size_t wanted = std::min<std::size_t>(READ_BLOCK_BYTES, length - received);
    body.commit(received + wanted);
    const std::size_t got = request.body->read_some(body.data() + received, wanted);
    if (got == 0) {
      break;  // the client stopped early: go on with what arrived
    }
    received += got;
  }
  body.set_size(received);

  FormFields fields;
  FormFiles files;
  split_multipart_body(body.view(), head.boundary, fields, files);
  return MultipartForm(std::move(body), std::move(fields), std::move(files));
}

}  // namespace norta
