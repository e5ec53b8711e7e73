// The release form reader: reads a "multipart/form-data" request body block by block and splits it
// as it arrives (MultipartParser), working on raw bytes at the boundary level so audio payloads are
// never read as text. Text fields stay in memory; each file is written into the request's folder
// as it arrives, hashed in the same pass (FolderFormSink), so memory stays a few blocks whatever
// the body's size.
//
// The header checks (media type, Content-Length, boundary) come before any body byte is read. A
// form that fails is answered only once the whole declared body has been read (an answer before
// it reaches a browser as a reset), and every file it wrote is removed by then.
//
//   MultipartForm form = parse_multipart(request, {tmp.path(), part_size});  // throws
//   for (const FormFile& file : form.files().at("audio")) upload(file.path, file.digests);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/form_data.h"
#include "service/multipart_parser.h"
#include "service/request.h"

namespace norta {

inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 1073741824;  // 1 GiB
inline constexpr std::size_t READ_BLOCK_BYTES = 1048576;

// The form's text fields and its files, written into the request's folder.
class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(FormFields fields, FormFiles files)
      : fields_(std::move(fields)), files_(std::move(files)) {}

  const FormFields& fields() const { return fields_; }
  const FormFiles& files() const { return files_; }

 private:
  FormFields fields_;
  FormFiles files_;
};

// Where the form's files go.
struct FormStorage {
  std::filesystem::path folder;  // the request's folder
  // The storage part size the files' part digests are made for; 0: none.
  std::uint64_t part_size = 0;
  // Told the bytes written into the folder as they go; may be empty.
  std::function<void(std::uint64_t bytes)> written;
};

// Reads and splits the body of POST "/drafts": check_form_head, then read_multipart. Failures it
// names are ConnectorError with interface "POST /drafts"; a non-ASCII boundary and a text part in
// a charset no decoder knows are plain std::runtime_error with the codec's description.
MultipartForm parse_multipart(const Request& request, const FormStorage& storage);

// What the request's headers say of its form, checked before any byte of the body is read: the
// media type, Content-Length (1 to MAX_UPLOAD_BYTES) and an ASCII boundary. `boundary` views the
// request's Content-Type value.
struct FormHead {
  std::uint64_t length = 0;
  std::string_view boundary;
};
FormHead check_form_head(const Request& request);

// Reads `head.length` bytes of body (less when the client stops early) in blocks of at most
// READ_BLOCK_BYTES and splits them as they arrive.
MultipartForm read_multipart(const Request& request, const FormHead& head,
                             const FormStorage& storage);

// The boundary parameter of a Content-Type value: the first match of
// (?:^|;)\s*boundary=(?:"([^"]+)"|([^;\s]+)) ignoring case; empty when none matches.
std::string_view find_boundary(std::string_view content_type);

// The final component of a file name by Windows path rules: a leading drive or network prefix
// goes, "/" and "\" separate, empty and "." components are ignored, ".." stays.
std::string final_path_component(std::string_view file_name);

}  // namespace norta
