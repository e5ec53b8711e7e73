// The input of the form targets: its first line is the Content-Type value, the rest the body of a
// POST "/drafts" whose Content-Length is the body's size. The form's files go to a folder of the
// process's own, emptied after each input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/hashing.h"
#include "platform/temp_folder.h"
#include "service/multipart_reader.h"

namespace norta::fuzz {

// Part digests for slices this small, so that short inputs have several parts.
inline constexpr std::uint64_t FUZZ_PART_SIZE = 64;

// Serves the body in blocks whose sizes `next_size` chooses (0: as much as asked).
class MemoryBodyReader final : public BodyReader {
 public:
  explicit MemoryBodyReader(std::string_view body, std::uint64_t seed = 0)
      : body_(body), state_(seed) {}
  std::size_t read_some(char* destination, std::size_t size) override {
    const std::size_t count = std::min({size, next_size(), body_.size()});
    std::memcpy(destination, body_.data(), count);
    body_.remove_prefix(count);
    return count;
  }

 private:
  // 1 byte up to 1 MiB, small sizes as likely as large ones; as asked when the seed is 0.
  std::size_t next_size() {
    if (state_ == 0) return body_.size();
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return (std::size_t{1} << (state_ % 21)) + (state_ >> 32) % 7;
  }

  std::string_view body_;
  std::uint64_t state_;
};

// Holds the body reader that its request reads from: neither copied nor moved.
class FormInput {
 public:
  FormInput(const std::uint8_t* data, std::size_t size, std::uint64_t seed = 0)
      : FormInput(std::string_view(reinterpret_cast<const char*>(data), size), seed) {}
  FormInput(const FormInput&) = delete;
  FormInput& operator=(const FormInput&) = delete;

  Request& request() { return request_; }

 private:
  FormInput(std::string_view input, std::uint64_t seed)
      : line_end_(input.find('\n')),
        reader_(
            line_end_ == std::string_view::npos ? std::string_view() : input.substr(line_end_ + 1),
            seed) {
    const std::string_view content_type = input.substr(0, line_end_);
    const std::size_t body_size =
        line_end_ == std::string_view::npos ? 0 : input.size() - line_end_ - 1;
    request_.method = "POST";
    request_.target = "/drafts";
    request_.headers = {{"Content-Type", std::string(content_type)},
                        {"Content-Length", std::to_string(body_size)}};
    request_.body = &reader_;
  }

  std::size_t line_end_;
  MemoryBodyReader reader_;
  Request request_;
};

// A folder for one input's files, emptied when it goes.
class InputFolder {
 public:
  InputFolder() { std::filesystem::create_directories(path()); }
  ~InputFolder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path(), ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
  InputFolder(const InputFolder&) = delete;
  InputFolder& operator=(const InputFolder&) = delete;

  static const std::filesystem::path& path() {
    static const TempFolder folder = TempFolder::create("norta-fuzz-form-");
    return folder.path();
  }
  bool empty() const { return std::filesystem::is_empty(path()); }
};

// What one parse came to: the failure's text, or the fields and every file (field, name, bytes,
// digests). Traps when a file is not what the reader says it is.
inline std::vector<std::string> parse_outcome(Request& request, const std::filesystem::path& folder,
                                              bool& failed) {
  std::vector<std::string> outcome;
  failed = false;
  try {
    const MultipartForm form = parse_multipart(request, {folder, FUZZ_PART_SIZE, {}});
    for (const auto& [name, text] : form.fields()) outcome.push_back("field " + name + "=" + text);
    for (const auto& [name, files] : form.files()) {
      for (const FormFile& file : files) {
        const std::string bytes = read_file_bytes(file.path);
        if (file.path.parent_path() != folder || bytes.size() != file.size ||
            file.digests.content != md5(bytes) || file.digests.part_size != FUZZ_PART_SIZE ||
            file.digests.parts.size() != (bytes.size() + FUZZ_PART_SIZE - 1) / FUZZ_PART_SIZE) {
          __builtin_trap();
        }
        std::string described = "file " + name + "|" + file.file_name + "|" + bytes;
        for (const Md5Digest& part : file.digests.parts) described += "|" + to_hex(part);
        outcome.push_back(std::move(described));
      }
    }
  } catch (const std::exception& error) {
    failed = true;
    outcome.assign(1, std::string("failure ") + error.what());
  }
  return outcome;
}

}  // namespace norta::fuzz
