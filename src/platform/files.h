// Whole-file reads and atomic whole-file replacement.
//
// replace_file_atomically writes a temporary file in the target's own folder and renames it over
// the target, so a concurrent reader sees the old content or the new, never a part of either. The
// new file is owner-only (0600 on POSIX). On Windows the same contract is met with a temporary
// file and ReplaceFileW/MoveFileExW(MOVEFILE_REPLACE_EXISTING) in this file's Windows twin.
//
// Failures throw std::filesystem::filesystem_error carrying the system's own description and the
// path; the content never appears in a failure text.
//
//   replace_file_atomically(folder / "cookie.txt", text);
//   std::string bytes = read_file_bytes(folder / "cookie.txt");
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/hashing.h"

namespace norta {

// Creates missing parent folders, then replaces the file's whole content with `content`. On
// failure the previous file is left as it was and no temporary file remains.
void replace_file_atomically(const std::filesystem::path& path, std::string_view content);

// Reads the whole file as bytes.
std::string read_file_bytes(const std::filesystem::path& path);

// Writes `bytes` to `path` (created owner-only, or truncated), computing the digests of
// FileDigests in the same pass over the bytes, so the content is hashed once and never read back
// from disk. `part_size` 0 computes no part digests. Throws with the system's description.
FileDigests write_file_hashing(const std::filesystem::path& path, std::string_view bytes,
                               std::uint64_t part_size);

}  // namespace norta
