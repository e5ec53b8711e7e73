#include "hikoon/mime_types.h"

#include <array>
#include <utility>

#include "common/ascii.h"

namespace norta {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 40> MIME_TYPES = {{
    // audio
    {"wav", "audio/x-wav"},
    {"mp3", "audio/mpeg"},
    {"flac", "audio/flac"},
    {"aac", "audio/aac"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"wma", "audio/x-ms-wma"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"ape", "audio/x-ape"},
    // images
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    // text
    {"txt", "text/plain"},
    {"lrc", "text/plain"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    // documents
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"wps", "application/vnd.ms-works"},
    // archives
    {"zip", "application/zip"},
    {"rar", "application/vnd.rar"},
    {"7z", "application/x-7z-compressed"},
    {"gz", "application/gzip"},
}};

}  // namespace

std::optional<std::string> mime_type_for_extension(std::string_view extension) {
  const std::string lower = ascii_lower(extension);
  for (const auto& [known, type] : MIME_TYPES) {
    if (known == lower) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace norta
