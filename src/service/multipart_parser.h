// The release form's splitter, fed the body block by block: it finds the delimiters wherever the
// blocks cut them, reads each part's header block, keeps text parts in memory and hands file
// payloads to a sink as they arrive, so a file never has to be held whole.
//
// The result does not depend on how the body is cut into blocks: one block or one byte at a time
// gives the same fields, the same file bytes and the same failure. A piece counts as a part only
// once the next delimiter is found: the piece after the last delimiter is what follows the closing
// delimiter, so a file begun there is dropped at finish().
//
// Failures are reported by finish(), never by feed(), so the whole body is read before a
// malformed one is answered: first a failure of the sink (the file system's, as thrown), then a
// broken delimiter structure, then the first failing part (a text part in a charset no decoder
// knows, form text over MAX_FORM_TEXT_BYTES). After a sink failure the sink is called no more;
// after a part failure the parts that follow are not read.
//
//   FolderFormSink sink(folder, part_size);
//   MultipartParser parser(boundary, sink);
//   while (std::size_t got = body.read_some(block, sizeof block)) parser.feed({block, got});
//   parser.finish();  // throws
//   use(parser.fields(), parser.files());
//
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/form_data.h"
#include "common/units.h"

namespace norta {

// The form's text held in memory: every part's header block and every text part's payload
// together. A form over it fails with 413 "表单文字字段与分段头总大小超过 4 MB 限制".
inline constexpr std::uint64_t MAX_FORM_TEXT_BYTES = 4 * MIB;

// Where file payloads go. Calls come in body order: file_begun, any number of file_bytes, then
// file_ended (the part counts) or file_dropped (it does not). A call that throws makes the form
// fail with that failure.
class FormPartSink {
 public:
  virtual ~FormPartSink() = default;
  virtual void file_begun(std::string_view field_name, std::string_view file_name) = 0;
  virtual void file_bytes(std::string_view bytes) = 0;
  // The file as stored: its name, where it is, its size and digests.
  virtual FormFile file_ended() = 0;
  virtual void file_dropped() = 0;
};

class MultipartParser {
 public:
  // `boundary` is not empty; the sink must outlive the parser.
  MultipartParser(std::string_view boundary, FormPartSink& sink);

  void feed(std::string_view block);
  // The body has ended: throws the form's failure (see above), else fields() and files() are the
  // form.
  void finish();

  // True once the sink failed: the rest of the body need not be fed.
  bool sink_failed() const { return sink_failure_ != nullptr; }

  FormFields& fields() { return fields_; }
  FormFiles& files() { return files_; }

 private:
  enum class Stage {
    kLead,         // dropping the part's leading CR and LF bytes
    kHeaders,      // reading its header block
    kHeadersOver,  // looking for the end of a header block past the text limit
    kFile,         // a file's payload
    kText,         // a text part's payload
    kSkip,         // a part that does not count
    kFailing,      // a part that fails once it ends
    kIgnored,      // a part after a failed one
  };

  void delimiter_found();
  void piece_bytes(std::string_view bytes);
  void part_bytes(std::string_view bytes);
  void headers_ended();
  void part_ended();
  bool take_text(std::size_t bytes);
  void fail_piece(std::exception_ptr failure);
  void emit(std::string_view bytes);
  template <class Call>
  void call_sink(Call&& call);

  std::string delimiter_;
  FormPartSink& sink_;
  std::string carry_;  // the stream's last bytes, which may begin a delimiter
  std::size_t delimiters_ = 0;

  // The piece since the last delimiter.
  std::string lead_;  // its first two bytes after leading ASCII white space
  Stage stage_ = Stage::kIgnored;
  std::string buffer_;       // the header block so far, then a text part's payload
  std::string header_tail_;  // kHeadersOver: the last three bytes looked at
  std::string held_;         // a file's last payload bytes (two at most), kept for the part end
  std::string field_name_;
  std::string charset_;
  std::exception_ptr piece_failure_;

  std::uint64_t text_bytes_ = 0;
  std::exception_ptr part_failure_;
  std::exception_ptr sink_failure_;
  FormFields fields_;
  FormFiles files_;
};

}  // namespace norta
