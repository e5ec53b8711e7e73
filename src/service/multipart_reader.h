// The release form reader: splits a "multipart/form-data" request body into text fields and
// files, working on raw bytes at the boundary level so audio payloads are never read as text.
//
// The header checks (media type, Content-Length, boundary) come before any body byte is read.
// The body is then read in blocks of at most READ_BLOCK_BYTES into one buffer sized once from
// Content-Length, and the result owns that buffer: files are views into it, not copies, so a
// 1 GiB form costs about 1 GiB. The result is move-only; moving it keeps the views valid.
//
//   MultipartForm form = parse_multipart(request);  // throws ConnectorError ("POST /drafts")
//   for (const FormFile& file : form.files().at("audio")) write(file.file_name, file.bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/form_data.h"
#include "platform/large_buffer.h"
#include "service/body_budget.h"
#include "service/request.h"

namespace norta {

inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 1073741824;  // 1 GiB
inline constexpr std::size_t READ_BLOCK_BYTES = 1048576;

// The request body, held whole in one platform LargeBuffer: reserved for the declared length,
// its memory taken as blocks arrive (commit before writing).
class BodyBuffer {
 public:
  BodyBuffer() = default;
  explicit BodyBuffer(std::size_t capacity) : memory_(capacity) {}

  char* data() { return memory_.data(); }
  std::string_view view() const { return {memory_.data(), size_}; }
  std::size_t capacity() const { return memory_.capacity(); }
  // Makes the first `size` bytes writable (see LargeBuffer::commit).
  void commit(std::size_t size) { memory_.commit(size); }
  void set_size(std::size_t size) { size_ = size; }

 private:
  LargeBuffer memory_;
  std::size_t size_ = 0;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(BodyBuffer body, FormFields fields, FormFiles files)
      : body_(std::move(body)), fields_(std::move(fields)), files_(std::move(files)) {}
  MultipartForm(MultipartForm&&) noexcept = default;
  MultipartForm& operator=(MultipartForm&&) noexcept = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  const FormFields& fields() const { return fields_; }
  const FormFiles& files() const { return files_; }
  std::string_view body() const { return body_.view(); }

  // Keeps the budget reservation of the body until the body's memory is freed.
  void hold(BodyReservation reservation) { reservation_ = std::move(reservation); }

 private:
  BodyReservation reservation_;  // declared first: released after the body is freed
  BodyBuffer body_;
  FormFields fields_;
  FormFiles files_;
};

// Reads and splits the body of POST "/drafts": check_form_head, then read_multipart. Failures it
// names are ConnectorError with interface "POST /drafts"; a non-ASCII boundary and a text part in
// a charset no decoder knows are plain std::runtime_error with the codec's description.
MultipartForm parse_multipart(const Request& request);

// What the request's headers say of its form, checked before any byte of the body is read: the
// media type, Content-Length (1 to MAX_UPLOAD_BYTES) and an ASCII boundary. `boundary` views the
// request's Content-Type value.
struct FormHead {
  std::uint64_t length = 0;
  std::string_view boundary;
};
FormHead check_form_head(const Request& request);

// Reads `head.length` bytes of body (less when the client stops early) and splits them.
MultipartForm read_multipart(const Request& request, const FormHead& head);

// Splits a body already in memory (the steps after reading). `body` must outlive the result's
// views; parse_multipart passes its own buffer.
void split_multipart_body(std::string_view body, std::string_view boundary, FormFields& fields,
                          FormFiles& files);

// The boundary parameter of a Content-Type value: the first match of
// (?:^|;)\s*boundary=(?:"([^"]+)"|([^;\s]+)) ignoring case; empty when none matches.
std::string_view find_boundary(std::string_view content_type);

// The final component of a file name by Windows path rules: a leading drive or network prefix
// goes, "/" and "\" separate, empty and "." components are ignored, ".." stays.
std::string final_path_component(std::string_view file_name);

}  // namespace norta
