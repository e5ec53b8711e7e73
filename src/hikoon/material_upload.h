// Material upload: puts one local file (audio, cover, lyrics, contract) into Hikoon's object
// storage and registers it, returning Hikoon's numeric file id.
//
// Three calls per file: ask Hikoon for temporary storage credentials (never cached: every file
// asks for its own), upload the file with a storage client made for it alone, and register the
// stored object. Every failure is a plain failure with a fixed text or the storage client's own
// description; no text ever holds the credentials.
//
//   HikoonSession session = api_session(settings);
//   std::int64_t id = upload_and_register(session, folder / "cover.png", MaterialKind::cover());
//
// Runs on the caller's thread (the storage client adds worker threads for a large file).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "hikoon/session.h"
#include "hikoon/storage_client.h"

namespace norta {

// The triple (kind, file type, save type) Hikoon expects for each material.
struct MaterialKind {
  int kind = 0;
  std::string file_type;
  int save_type = 0;

  static MaterialKind audio() { return {11, "other", 1}; }
  static MaterialKind cover() { return {4, "other", 0}; }
  static MaterialKind lyrics() { return {3, "other", 1}; }
  static MaterialKind contract() { return {0, "contract", 0}; }
};

inline constexpr const char* STORAGE_REGION = "ap-shanghai";
inline constexpr const char* CONTRACT_BUCKET = "legal-online-1305250541";
inline constexpr const char* MATERIAL_BUCKET = "legal-1305250541";

// "legal-online-1305250541" for file type "contract", "legal-1305250541" otherwise.
std::string bucket_for(std::string_view file_type);
// The credential request "type": "abc" for file type "contract", "material" otherwise.
std::string credential_type_for(std::string_view file_type);
// "albums/material/" + local date "%Y-%m-%d" + "/x".
std::string storage_folder(const std::tm& local_date);

// The text after the name's last "."; empty when there is no "." or only a leading one.
std::string file_extension(std::string_view name);
// The folder, "/", 32 lower-case hex digits, ".", the extension. The digits are the MD5 of the
// name with every "." removed followed by `content_md5` (the content's MD5 in hex), so the same
// file always gets the same key and different contents never share one.
std::string object_key(std::string_view folder, std::string_view name,
                       std::string_view content_md5);
// The MIME type for the name's extension, or "file".
std::string registration_mime(std::string_view name);

struct StoredMaterial {
  std::string name;
  std::string folder;
  std::string key;
  std::string location;  // bucket ".cos." region "." domain "/" key
  std::uint64_t size = 0;
  std::string md5;
};

// The registration record, members in Hikoon's order.
Json registration_record(const MaterialKind& kind, const StoredMaterial& material);

// The "file_id" of a registration answer's "data": a number by its whole part, a text by the
// integer text rule. Throws for anything else.
std::int64_t file_id_of(const Json& value);

// Uploads `source` and registers it as `name` (the name the user gave the file: the object key
// and the registration record are made from it, never from the local path); returns the file id.
// `upload_options` tunes the storage client (tests lower the multipart threshold). `digests`,
// when given (computed while the file was written, for storage_part_size of its size), spare
// reading the file to hash it. `local_date` is the date of the storage folder, today's local
// date when absent (tests pin it).
std::int64_t upload_and_register(HikoonSession& session, const std::filesystem::path& source,
                                 std::string_view name, const MaterialKind& kind,
                                 const UploadOptions& upload_options = {},
                                 const FileDigests* digests = nullptr,
                                 const std::optional<std::tm>& local_date = std::nullopt);
// The same, registered under the local file's own name.
std::int64_t upload_and_register(HikoonSession& session, const std::filesystem::path& source,
                                 const MaterialKind& kind, const UploadOptions& upload_options = {},
                                 const FileDigests* digests = nullptr,
                                 const std::optional<std::tm>& local_date = std::nullopt);

}  // namespace norta
