#include "service/multipart_parser.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/text.h"
#include "platform/bytes.h"
#include "platform/charsets.h"
#include "service/mime_header.h"
#include "service/multipart_reader.h"

namespace norta {
namespace {

constexpr std::string_view PARSER_INTERFACE = "POST /drafts";
constexpr std::string_view HEADER_END = "\r\n\r\n";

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

std::string_view last_bytes(std::string_view text, std::size_t count) {
  return text.substr(text.size() - std::min(count, text.size()));
}

// The number of bytes of `bytes` up to and including the first header end that finishes in it,
// `tail` being the (at most three) bytes before it; npos when none finishes in it.
std::size_t header_end_in(std::string_view tail, std::string_view bytes) {
  std::string joint(tail);
  joint.append(bytes.substr(0, HEADER_END.size() - 1));
  if (const std::size_t at = joint.find(HEADER_END); at != std::string::npos) {
    return at + HEADER_END.size() - tail.size();
  }
  const std::size_t at = find_bytes(bytes, HEADER_END);
  return at == std::string_view::npos ? at : at + HEADER_END.size();
}

}  // namespace

MultipartParser::MultipartParser(std::string_view boundary, FormPartSink& sink)
    : delimiter_("--" + std::string(boundary)), sink_(sink) {}

template <class Call>
void MultipartParser::call_sink(Call&& call) {
  if (sink_failure_) return;
  try {
    call();
  } catch (...) {
    sink_failure_ = std::current_exception();
  }
}

void MultipartParser::feed(std::string_view block) {
  if (sink_failure_ || block.empty()) return;
  // A delimiter that begins in the carry ends within its first `keep` bytes of the block.
  const std::size_t keep = delimiter_.size() - 1;
  std::size_t pos = 0;
  if (!carry_.empty()) {
    const std::size_t carried = carry_.size();
    const std::size_t take = std::min(block.size(), keep);
    std::string joint = std::exchange(carry_, {});
    joint.append(block.substr(0, take));
    const std::size_t at = find_bytes(joint, delimiter_);
    if (at != std::string::npos && at < carried) {
      piece_bytes(std::string_view(joint).substr(0, at));
      delimiter_found();
      pos = at + delimiter_.size() - carried;
    } else if (take == keep) {
      piece_bytes(std::string_view(joint).substr(0, carried));
    } else {
      // The block is shorter than a delimiter: only the last `keep` bytes may still begin one.
      const std::size_t decided = joint.size() > keep ? joint.size() - keep : 0;
      piece_bytes(std::string_view(joint).substr(0, decided));
      carry_ = joint.substr(decided);
      return;
    }
  }
  while (!sink_failure_) {
    const std::size_t at = find_bytes(block, delimiter_, pos);
    if (at == std::string_view::npos) break;
    piece_bytes(block.substr(pos, at - pos));
    delimiter_found();
    pos = at + delimiter_.size();
  }
  if (sink_failure_) return;
  const std::size_t rest = block.size() - pos;
  const std::size_t held = std::min(rest, keep);
  piece_bytes(block.substr(pos, rest - held));
  carry_.assign(block.substr(block.size() - held));
}

void MultipartParser::finish() {
  piece_bytes(std::exchange(carry_, {}));
  // The last piece follows the closing delimiter: a file begun in it does not count.
  if (stage_ == Stage::kFile) call_sink([&] { sink_.file_dropped(); });
  stage_ = Stage::kIgnored;
  if (sink_failure_) std::rethrow_exception(sink_failure_);
  if (delimiters_ < 2 || lead_ != "--") {
    throw ConnectorError(std::string(PARSER_INTERFACE), "multipart/form-data boundary 不完整", 400);
  }
  if (part_failure_) std::rethrow_exception(part_failure_);
}

void MultipartParser::delimiter_found() {
  if (delimiters_ > 0) part_ended();
  ++delimiters_;
  lead_.clear();
  buffer_.clear();
  header_tail_.clear();
  held_.clear();
  piece_failure_ = nullptr;
  stage_ = part_failure_ || sink_failure_ ? Stage::kIgnored : Stage::kLead;
}

void MultipartParser::piece_bytes(std::string_view bytes) {
  for (std::size_t i = 0; lead_.size() < 2 && i < bytes.size(); ++i) {
    if (lead_.empty() && is_ascii_space(bytes[i])) continue;
    lead_ += bytes[i];
  }
  if (delimiters_ > 0 && !bytes.empty()) part_bytes(bytes);
}

bool MultipartParser::take_text(std::size_t bytes) {
  if (bytes > MAX_FORM_TEXT_BYTES - text_bytes_) return false;
  text_bytes_ += bytes;
  return true;
}

void MultipartParser::fail_piece(std::exception_ptr failure) {
  piece_failure_ = std::move(failure);
  stage_ = Stage::kFailing;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void MultipartParser::emit(std::string_view bytes) {
  if (!bytes.empty()) call_sink([&] { sink_.file_bytes(bytes); });
}

void MultipartParser::part_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (stage_) {
      case Stage::kLead: {
        const std::size_t start = bytes.find_first_not_of("\r\n");
        if (start == std::string_view::npos) return;
        bytes.remove_prefix(start);
        stage_ = Stage::kHeaders;
        break;
      }
      case Stage::kHeaders:
      case Stage::kHeadersOver: {
        const bool over = stage_ == Stage::kHeadersOver;
        const std::size_t end =
            header_end_in(over ? std::string_view(header_tail_) : last_bytes(buffer_, 3), bytes);
        const std::size_t used = end == std::string_view::npos ? bytes.size() : end;
        if (!over && take_text(used)) {
          buffer_.append(bytes.substr(0, used));
        } else {
          std::string tail = over ? header_tail_ : std::string(last_bytes(buffer_, 3));
          tail.append(bytes.substr(0, used));
          header_tail_ = std::string(last_bytes(tail, 3));
          stage_ = Stage::kHeadersOver;
          buffer_.clear();
          buffer_.shrink_to_fit();
        }
        bytes.remove_prefix(used);
        if (end == std::string_view::npos) return;
        if (stage_ == Stage::kHeadersOver) {
          fail_piece(std::make_exception_ptr(ConnectorError(
              std::string(PARSER_INTERFACE), "表单文字字段与分段头总大小超过 4 MB 限制", 413)));
        } else {
          buffer_.resize(buffer_.size() - HEADER_END.size());
          try {
            headers_ended();
          } catch (...) {
            fail_piece(std::current_exception());
          }
        }
        break;
      }
      case Stage::kFile: {
        // The last two bytes wait for the part's end, which may cut a line end from them.
        if (held_.size() + bytes.size() <= 2) {
          held_.append(bytes);
          return;
        }
        if (bytes.size() >= 2) {
          emit(held_);
          emit(bytes.substr(0, bytes.size() - 2));
          held_.assign(bytes.substr(bytes.size() - 2));
        } else {
          emit(std::string_view(held_).substr(0, 1));
          held_ = held_.substr(1) + std::string(bytes);
        }
        return;
      }
      case Stage::kText:
        if (take_text(bytes.size())) {
          buffer_.append(bytes);
        } else {
          fail_piece(std::make_exception_ptr(ConnectorError(
              std::string(PARSER_INTERFACE), "表单文字字段与分段头总大小超过 4 MB 限制", 413)));
        }
        return;
      case Stage::kSkip:
      case Stage::kFailing:
      case Stage::kIgnored:
        return;
    }
  }
}

void MultipartParser::headers_ended() {
  const std::vector<PartHeader> headers = parse_part_headers(buffer_);
  buffer_.clear();
  stage_ = Stage::kSkip;
  const auto disposition_text = find_header(headers, "content-disposition");
  if (!disposition_text) return;
  const HeaderValue disposition = parse_header_value(*disposition_text);
  const auto name = disposition.parameter("name");
  if (disposition.type != "form-data" || !name || name->empty()) return;
  std::optional<HeaderValue> content_type;
  if (const auto text = find_header(headers, "content-type")) {
    content_type = parse_header_value(*text);
  }
  std::optional<std::string_view> file_name = disposition.parameter("filename");
  if (!file_name && content_type) {
    file_name = content_type->parameter("name");
  }
  field_name_ = std::string(*name);
  const std::string_view trimmed = file_name ? trim(*file_name) : std::string_view();
  if (!trimmed.empty()) {
    const std::string final_name = final_path_component(trimmed);
    stage_ = Stage::kFile;
    call_sink([&] { sink_.file_begun(field_name_, final_name); });
    return;
  }
  charset_ = text_charset(content_type);
  stage_ = Stage::kText;
}

void MultipartParser::part_ended() {
  switch (stage_) {
    case Stage::kFile: {
      std::string_view tail = held_;
      if (tail == "\r\n") {
        tail = {};
      } else if (!tail.empty() && tail.back() == '\n') {
        tail.remove_suffix(1);
      }
      emit(tail);
      call_sink([&] { files_[field_name_].push_back(sink_.file_ended()); });
      break;
    }
    case Stage::kText: {
      std::string_view payload = buffer_;
      if (payload.size() >= 2 && payload.substr(payload.size() - 2) == "\r\n") {
        payload.remove_suffix(2);
      } else if (!payload.empty() && payload.back() == '\n') {
        payload.remove_suffix(1);
      }
      try {
        const std::string text = decode_charset(payload, charset_);
        fields_.insert_or_assign(field_name_, std::string(trim(text)));
      } catch (...) {
        part_failure_ = std::current_exception();
      }
      break;
    }
    case Stage::kFailing:
      part_failure_ = piece_failure_;
      break;
    case Stage::kLead:
    case Stage::kHeaders:
    case Stage::kHeadersOver:
    case Stage::kSkip:
    case Stage::kIgnored:
      break;
  }
}

}  // namespace norta
