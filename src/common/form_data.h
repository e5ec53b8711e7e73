// The release form as the multipart reader hands it over and the draft workflow reads it: text
// fields, and files already written into the request's folder with the digests their upload
// needs (computed while they were written, so nobody reads them again to hash them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/digests.h"

namespace norta {

struct FormFile {
  std::string file_name;       // the final component of the sender's file name; may be empty
  std::filesystem::path path;  // the file's bytes, in the request's folder
  std::uint64_t size = 0;      // bytes in the file
  FileDigests digests;         // MD5 of the content, and of each part of digests.part_size
};

// Field name → text; when a name repeats, the last part wins.
using FormFields = std::map<std::string, std::string, std::less<>>;
// Field name → files in the order their parts arrived.
using FormFiles = std::map<std::string, std::vector<FormFile>, std::less<>>;

}  // namespace norta
