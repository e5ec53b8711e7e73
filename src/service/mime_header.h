// The header block of one multipart part and the parameters of its header values.
//
// Header names compare without regard to case and the first of a repeated header counts.
// Non-ASCII bytes in values are read as UTF-8 (invalid sequences become U+FFFD), so file names
// that browsers send as raw UTF-8 arrive intact. Parameter values are decoded: quoted strings
// lose their backslashes, RFC 2231 extended and continued parameters are joined and decoded, and
// RFC 2047 encoded words inside quoted values are decoded. Pure functions, no shared state.
//
//   auto headers = parse_part_headers("Content-Disposition: form-data; name=\"a\"\r\n");
//   HeaderValue disposition = parse_header_value(*find_header(headers, "content-disposition"));
//   disposition.type == "form-data"; *disposition.parameter("name") == "a"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norta {

struct PartHeader {
  std::string name;   // as written
  std::string value;  // UTF-8, folded lines joined, surrounding blanks removed
};

// Splits a header block (lines ending in CR LF, LF or CR; lines that begin with a blank continue
// the previous header) into headers in their order. Lines without ":" are ignored.
std::vector<PartHeader> parse_part_headers(std::string_view block);

// The value of the first header named `name` (compared without regard to case).
std::optional<std::string_view> find_header(const std::vector<PartHeader>& headers,
                                            std::string_view name);

struct HeaderParameter {
  std::string name;  // lower case, without the "*" and section marks of RFC 2231
  std::string value;
};

struct HeaderValue {
  std::string type;  // the text before the first ";", trimmed and lower-cased
  std::vector<HeaderParameter> parameters;  // each name once, in order of first appearance

  std::optional<std::string_view> parameter(std::string_view lower_case_name) const;
};

// Parses "type; name=value; name*=charset'lang'%xx; name*0=...; name*1*=..." (UTF-8 input).
// When a parameter repeats, the first counts; the plain and the extended form of one name are
// the same parameter.
HeaderValue parse_header_value(std::string_view value);

// Decodes the RFC 2047 encoded words ("=?charset?B|Q?text?=") in `text`; words whose charset no
// decoder knows, or that are malformed, stay as written. Blanks between two encoded words go.
std::string decode_encoded_words(std::string_view text);

}  // namespace norta
