// The JSON reader: parse_json (common/json.h), which keeps the numbers the writer would change as
// number literals (common/json_number_literal.h).
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_number_literal.h"

namespace norta {
namespace {

// A number whose text the writer would not give back: its place among the numbers of the text
// (0 for the first), where it stands, and whether it lies beyond the double range.
struct LiteralToken {
  std::size_t ordinal = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
  bool beyond_range = false;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// "line 2, column 5" of the byte at `offset`, both counted from 1.
std::string place_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// One linear pass over the text: throws JsonTooDeep when brackets outside strings nest deeper
// than MAX_JSON_DEPTH, throws std::runtime_error at a run of number characters outside strings
// that is no JSON number ("01", "1e999e9"), and returns the numbers the writer would change. In
// JSON text a digit or a minus sign outside a string always begins a number, so the numbers
// counted here are the parser's, one for one. Other malformed text is left to the parser.
std::vector<LiteralToken> scan_text(std::string_view text) {
  std::vector<LiteralToken> literals;
  std::size_t depth = 0;
  std::size_t ordinal = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) {
        throw JsonTooDeep("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                          " levels at byte " + std::to_string(i));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < text.size() && is_number_char(text[end])) ++end;
      const std::string_view number = text.substr(i, end - i);
      if (!is_json_number_text(number)) {
        // The run holds only number characters, so it may be quoted; a long one is cut.
        const std::string_view shown = number.substr(0, 40);
        throw std::runtime_error("JSON syntax error at " + place_of(text, i) + ": not a number: '" +
                                 std::string(shown) +
                                 (shown.size() < number.size() ? "...'" : "'"));
      }
      if (const NumberForm form = number_form(number); form != NumberForm::kAsWritten) {
        literals.push_back({ordinal, i, number.size(), form == NumberForm::kBeyondRange});
      }
      ++ordinal;
      i = end - 1;
    }
  }
  return literals;
}

// Builds the tree from nlohmann's parser through its public SAX interface, with the numbers that
// scan_text found the writer would change added as number literals in place of the parser's
// values. A member repeated inside one object keeps its first place and takes its last value.
class LiteralKeepingBuilder final : public nlohmann::json_sax<Json> {
 public:
  LiteralKeepingBuilder(Json& result, std::string_view text, std::vector<LiteralToken> literals)
      : result_(result), text_(text), literals_(std::move(literals)) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return as_literal() || add(value); }
  bool number_unsigned(number_unsigned_t value) override { return as_literal() || add(value); }
  bool number_float(number_float_t value, const string_t&) override {
    return as_literal() || add(value);
  }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override {
    Json bytes = Json::binary(binary_t::container_type(value));
    if (value.has_subtype()) bytes.get_binary().set_subtype(value.subtype());
    return add(std::move(bytes));
  }
  bool start_object(std::size_t) override {
    containers_.push_back(&place(Json::object()));
    return true;
  }
  bool key(string_t& value) override {
    member_ = &(*containers_.back())[value];
    return true;
  }
  bool end_object() override {
    containers_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    containers_.push_back(&place(Json::array()));
    return true;
  }
  bool end_array() override {
    containers_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    throw std::runtime_error(error.what());
  }

 private:
  // Puts `value` where the text has it: the whole result, the next element of the open array, or
  // the member whose key came last.
  Json& place(Json value) {
    if (containers_.empty()) {
      result_ = std::move(value);
      return result_;
    }
    Json& container = *containers_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return container.back();
    }
    *member_ = std::move(value);
    return *member_;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  // Counts one number; adds it as a literal when it is the next one scan_text kept.
  bool as_literal() {
    const std::size_t ordinal = ordinal_++;
    if (next_ >= literals_.size() || literals_[next_].ordinal != ordinal) return false;
    const LiteralToken token = literals_[next_++];
    return add(number_literal(text_.substr(token.offset, token.length)));
  }

  Json& result_;
  std::string_view text_;
  std::vector<LiteralToken> literals_;
  std::size_t next_ = 0;
  std::size_t ordinal_ = 0;
  std::vector<Json*> containers_;  // the open arrays and objects, innermost last
  Json* member_ = nullptr;         // where the value of the last key goes
};

}  // namespace

Json parse_json(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    throw JsonTooLarge("JSON 文本超过 " + std::to_string(max_bytes / (1024 * 1024)) + " MiB（" +
                       std::to_string(text.size()) + " 字节）");
  }
  std::vector<LiteralToken> literals = scan_text(text);
  // Numbers beyond the double range would stop the parser: it reads a same-length "0" instead
  // (offsets in its messages stay right), and the literal's text comes from `text`.
  std::string readable;
  for (const LiteralToken& token : literals) {
    if (!token.beyond_range) continue;
    if (readable.empty()) readable.assign(text);
    std::string zero(token.length, ' ');
    zero.front() = '0';
    readable.replace(token.offset, token.length, zero);
  }
  const std::string_view input = readable.empty() ? text : std::string_view(readable);
  Json result;
  LiteralKeepingBuilder builder(result, text, std::move(literals));
  try {
    Json::sax_parse(input.begin(), input.end(), &builder);
  } catch (const Json::exception& error) {
    throw std::runtime_error(error.what());
  }
  return result;
}

}  // namespace norta
