// The release form as the multipart reader hands it over and the draft workflow reads it: text
// fields and files. File bytes are views into the form's body buffer, which the reader's result
// owns; whoever keeps a FormFiles value keeps that result alive too.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norta {

struct FormFile {
  std::string file_name;   // the final component of the sender's file name; may be empty
  std::string_view bytes;  // a slice of the form's body buffer
};

// Field name → text; when a name repeats, the last part wins.
using FormFields = std::map<std::string, std::string, std::less<>>;
// Field name → files in the order their parts arrived.
using FormFiles = std::map<std::string, std::vector<FormFile>, std::less<>>;

}  // namespace norta
