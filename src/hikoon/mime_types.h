// The built-in table of MIME types by file extension, for the kinds of files releases carry:
// audio, images, lyrics and other text, PDF and office documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norta {

// The MIME type for `extension` (without its dot, any case), or std::nullopt when the table
// has none.
std::optional<std::string> mime_type_for_extension(std::string_view extension);

}  // namespace norta
