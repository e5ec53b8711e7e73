// The cookie file: where the Hikoon login cookie is kept between runs.
//
// Writers replace the whole content at once (a temporary file renamed over the old one in the
// same folder), so a reader sees the old or the new cookie, never a part. The file has owner-only
// rights and is protected at rest through the data-protection seam; a plain file is read as is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norta {

// HIKOON_COOKIE_FILE when set, else ".norta-hikoon-cookie" in the home directory. Looked up again
// at every call.
std::filesystem::path cookie_file_path();

// Reads the cookie: decoded as UTF-8 with replacement and trimmed. Throws with the file system's
// own description when the file is missing or unreadable.
std::string read_cookie_file(const std::filesystem::path& path);

// Reads the file's text as the launcher shows it: unprotected, decoded, not trimmed.
std::string read_cookie_file_untrimmed(const std::filesystem::path& path);

// Creates missing parent folders and replaces the content with `cookie` (UTF-8, no line end).
// Throws with the file system's own description on failure.
void write_cookie_file(const std::filesystem::path& path, std::string_view cookie);

}  // namespace norta
