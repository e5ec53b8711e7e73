// Keeping secrets (cookies, storage credentials) out of failure texts.
//
// A failing layer may quote what it was given; before such a text leaves the code that holds the
// secrets, every byte that belongs to an occurrence of one of them is replaced. Each run of
// replaced bytes becomes one "***", also where occurrences overlap or touch, and the replacement
// is never searched again, so a secret made of "*" ends like any other.
//
//   throw std::runtime_error("upload failed: " + without_secrets(error.what(), {id, key}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norta {

inline constexpr std::string_view SECRET_REPLACEMENT = "***";

// `text` with every occurrence of each non-empty secret replaced as above.
std::string without_secrets(std::string_view text, const std::vector<std::string_view>& secrets);

}  // namespace norta
