#include "hikoon/material_upload.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/json_number_literal.h"
#include "common/render_value.h"
#include "common/secrets.h"
#include "common/text.h"
#include "hikoon/envelope.h"
#include "hikoon/mime_types.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/hashing.h"

namespace norta {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view TOKEN_PATH = "/file/getCosToken";
constexpr std::string_view SAVE_PATH = "/legal/upload/saveFile";
const std::string UNKNOWN_ERROR = "未知错误";

std::tm local_today() { return local_calendar_time(std::chrono::system_clock::now()); }

// The answer's "message" for a failure text: render_value of it, or "未知错误" when absent; without
// `secrets`, since Hikoon may quote what it was sent or what it hands out.
std::string answer_message(const Json& answer, const std::vector<std::string_view>& secrets) {
  const Json* message = find_member(answer, "message");
  return message ? without_secrets(render_value(*message), secrets) : UNKNOWN_ERROR;
}

const Json* data_member(const Json& answer, std::string_view name) {
  const Json* data = find_member(answer, "data");
  return data ? find_member(*data, name) : nullptr;
}

// The answer as JSON; failures are "{what}（HTTP {status}）：" and the reason.
Json parse_answer(const HttpResponse& response, std::string_view what) {
  const std::string prefix =
      std::string(what) + "（HTTP " + std::to_string(response.status) + "）：";
  try {
    return parse_json(response.body);
  } catch (const JsonTooDeep&) {
    throw std::runtime_error(prefix + std::string(TOO_DEEP_ANSWER));
  } catch (const JsonTooLarge&) {
    throw std::runtime_error(prefix + std::string(TOO_LARGE_ANSWER));
  } catch (const std::exception&) {
    throw std::runtime_error(prefix + "响应不是 JSON，请重新登录并更新 Cookie");
  }
}

StorageCredentials request_credentials(HikoonSession& session, const std::string& folder,
                                       const std::string& type) {
  const HttpResponse response = session.get(TOKEN_PATH, {{"dir", folder}, {"type", type}}, 30s);
  raise_for_status(response);
  const Json answer = parse_answer(response, "Hikoon 获取上传授权失败");
  const std::string refused = "无法申请 Hikoon 上传凭证：";
  if (!answer.is_object()) throw std::runtime_error(refused + "响应不是 JSON 对象");
  const Json* credentials = data_member(answer, "credentials");
  if (!envelope_strictly_accepted(answer)) {
    // A refusal may still carry credentials, and its message quote them.
    std::vector<std::string_view> secrets = session.secrets();
    if (credentials != nullptr && credentials->is_object()) {
      for (const auto& [name, value] : credentials->items()) {
        if (value.is_string()) secrets.emplace_back(value.get_ref<const std::string&>());
      }
    }
    throw std::runtime_error(refused + answer_message(answer, secrets));
  }
  StorageCredentials result;
  const std::pair<const char*, std::string*> members[] = {{"tmpSecretId", &result.secret_id},
                                                          {"tmpSecretKey", &result.secret_key},
                                                          {"sessionToken", &result.session_token}};
  for (const auto& [name, target] : members) {
    const Json* value = credentials ? find_member(*credentials, name) : nullptr;
    if (value == nullptr || !value->is_string()) {
      throw std::runtime_error(refused + "响应缺少 data.credentials." + name);
    }
    *target = value->get<std::string>();
  }
  return result;
}

}  // namespace

std::string bucket_for(std::string_view file_type) {
  return file_type == "contract" ? CONTRACT_BUCKET : MATERIAL_BUCKET;
}

std::string credential_type_for(std::string_view file_type) {
  return file_type == "contract" ? "abc" : "material";
}

std::string storage_folder(const std::tm& local_date) {
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local_date);
  return std::string("albums/material/") + date + "/x";
}

std::string file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

std::string object_key(std::string_view folder, std::string_view name,
                       std::string_view content_md5) {
  std::string dotless;
  for (const char c : name) {
    if (c != '.') dotless += c;
  }
  return std::string(folder) + "/" + md5_hex(dotless + std::string(content_md5)) + "." +
         file_extension(name);
}

std::string registration_mime(std::string_view name) {
  return mime_type_for_extension(file_extension(name)).value_or("file");
}

Json registration_record(const MaterialKind& kind, const StoredMaterial& material) {
  Json record = Json::object();
  record["type"] = kind.save_type;
  record["name"] = material.name;
  record["kind"] = kind.kind;
  record["dir"] = material.folder;
  record["url"] = material.key;
  record["location"] = material.location;
  record["mime"] = registration_mime(material.name);
  record["size"] = material.size;
  record["md5"] = material.md5;
  return record;
}

std::int64_t file_id_of(const Json& value) {
  if (is_number_literal(value)) {
    // Kept as written: an integer beyond 64 bits, -0, or a fraction in a form of its own.
    const std::string text(number_literal_text(value));
    if (const auto integer = parse_integer_text(text)) {
      if (const auto number = integer->to_int64()) return *number;
      throw std::runtime_error("Hikoon 文件登记返回的 file_id 超出范围");
    }
    return file_id_of(Json(number_literal_double(value)));
  }
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::runtime_error("Hikoon 文件登记返回的 file_id 超出范围");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    if (!std::isfinite(whole) || whole < -9.2e18 || whole > 9.2e18) {
      throw std::runtime_error("Hikoon 文件登记返回的 file_id 超出范围");
    }
    return static_cast<std::int64_t>(whole);
  }
  if (value.is_string()) {
    if (const auto integer = parse_integer_text(value.get<std::string>())) {
      if (const auto number = integer->to_int64()) return *number;
    }
  }
  throw std::runtime_error("Hikoon 文件登记返回的 file_id 不是整数：" + render_value(value));
}

std::int64_t upload_and_register(HikoonSession& session, const std::filesystem::path& source,
                                 const MaterialKind& kind, const UploadOptions& upload_options,
                                 const FileDigests* digests,
                                 const std::optional<std::tm>& local_date) {
  return upload_and_register(session, source, path_to_utf8(source.filename()), kind, upload_options,
                             digests, local_date);
}

std::int64_t upload_and_register(HikoonSession& session, const std::filesystem::path& source,
                                 std::string_view name, const MaterialKind& kind,
                                 const UploadOptions& upload_options, const FileDigests* digests,
                                 const std::optional<std::tm>& local_date) {
  const std::string folder = storage_folder(local_date ? *local_date : local_today());
  const std::string bucket = bucket_for(kind.file_type);
  const StorageCredentials credentials =
      request_credentials(session, folder, credential_type_for(kind.file_type));

  StoredMaterial material;
  material.name = std::string(name);
  material.folder = folder;
  material.md5 = to_hex(digests ? digests->content : md5_file(source));
  material.key = object_key(folder, material.name, material.md5);

  const StorageEndpoint endpoint{session.settings.storage_scheme, session.settings.storage_domain,
                                 STORAGE_REGION};
  StorageDependencies dependencies;
  dependencies.make_client = [&session] { return session.new_client(); };
  const std::string mime = registration_mime(material.name);
  StorageClient storage(endpoint, credentials, std::move(dependencies), upload_options);
  storage.upload_file(bucket, material.key, source,
                      mime == "file" ? "application/octet-stream" : mime, digests);

  material.size = std::filesystem::file_size(source);
  material.location = endpoint.host(bucket) + "/" + material.key;

  // A registration makes a file record: never sent twice.
  const HttpResponse response = session.post_json(
      SAVE_PATH, write_json(registration_record(kind, material), JsonEscape::kAllNonAscii), 30s,
      HikoonSession::Delivery::kOnce);
  raise_for_status(response);
  const Json answer = parse_answer(response, "Hikoon 文件登记失败");
  const std::string refused = "Hikoon 文件登记失败（" + material.name + "）：";
  if (!answer.is_object()) throw std::runtime_error(refused + "响应不是 JSON 对象");
  if (!envelope_strictly_accepted(answer))
    throw std::runtime_error(refused + answer_message(answer, session.secrets()));
  const Json* file_id = data_member(answer, "file_id");
  if (file_id == nullptr) throw std::runtime_error(refused + "响应缺少 data.file_id");
  return file_id_of(*file_id);
}

}  // namespace norta
