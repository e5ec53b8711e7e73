// Per-user protection of small secrets at rest (the cookie file).
//
// Linux has no per-user data-protection facility that works without a desktop session, so here
// protect_for_user returns its input unchanged and the file's owner-only rights are the protection.
// On Windows the twin of this file wraps CryptProtectData/CryptUnprotectData (DPAPI, current
// user scope) and marks protected content with a fixed leading tag; unprotect_for_user then
// unprotects tagged content and returns anything else unchanged, so a hand-placed plain file keeps
// working on every platform.
//
// Neither function ever puts the data into a failure text.
//
//   replace_file_atomically(path, protect_for_user(cookie));
//   std::string cookie = unprotect_for_user(read_file_bytes(path));
#pragma once

#include <string>
#include <string_view>

namespace norta {

// The bytes to store for `plain`.
std::string protect_for_user(std::string_view plain);

// The plain bytes of stored content: protected content is unprotected, a plain file is returned as
// is.
std::string unprotect_for_user(std::string_view stored);

}  // namespace norta
