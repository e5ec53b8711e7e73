#include "hikoon/storage_multipart.h"

#include <algorithm>

#include "common/secrets.h"
#include "platform/hashing.h"

namespace norta {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> ENTITIES[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : ENTITIES) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string wire_query(const SignPairs& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    out += out.empty() ? "?" : "&";
    out += cos_url_encode(name);
    if (!value.empty()) {
      out += '=';
      out += cos_url_encode(value);
    }
  }
  return out;
}

StorageConnection::Call make_call(const StorageConnection& connection, std::string operation,
                                  std::string method, const ObjectRef& object, SignPairs query) {
  StorageConnection::Call call;
  call.operation = std::move(operation);
  call.minimum_rate = connection.options().minimum_rate;
  call.method = std::move(method);
  call.object = object;
  call.query = std::move(query);
  return call;
}

}  // namespace

std::vector<PartPlan> plan_parts(std::uint64_t file_size, std::uint64_t part_size) {
  part_size =
      std::max({part_size, MIN_PART_SIZE, (file_size + MAX_PART_COUNT - 1) / MAX_PART_COUNT});
  std::vector<PartPlan> parts;
  for (std::uint64_t offset = 0; offset < file_size; offset += part_size) {
    parts.push_back(
        {static_cast<int>(parts.size()) + 1, offset, std::min(part_size, file_size - offset)});
  }
  return parts;
}

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  std::string open = "<";
  open += name;
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    if (after >= xml.size()) return std::nullopt;
    const char next = xml[after];
    if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\r' && next != '\n') {
      continue;  // a longer name with the same beginning
    }
    const std::size_t tag_end = xml.find('>', after);
    if (tag_end == std::string_view::npos) return std::nullopt;
    if (xml[tag_end - 1] == '/') return std::string();
    const std::size_t close = xml.find("</" + std::string(name) + ">", tag_end + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return xml_unescape(xml.substr(tag_end + 1, close - tag_end - 1));
  }
  return std::nullopt;
}

StorageConnection::StorageConnection(const StorageEndpoint& endpoint,
                                     const StorageCredentials& credentials,
                                     const StorageDependencies& dependencies,
                                     const UploadOptions& options)
    : endpoint_(endpoint),
      credentials_(credentials),
      dependencies_(dependencies),
      options_(options),
      client_(dependencies.make_client()) {}

HttpRequest StorageConnection::build_request(const Call& call) const {
  const std::string host = endpoint_.host(call.object.bucket);
  const std::uint64_t length = call.file_body ? call.file_body->length : call.body.size();
  SignPairs headers{{"Host", host}, {"Content-Length", std::to_string(length)}};
  if (!call.content_type.empty()) headers.emplace_back("Content-Type", call.content_type);
  if (!call.content_md5.empty()) headers.emplace_back("Content-MD5", call.content_md5);
  if (!credentials_.session_token.empty()) {
    headers.emplace_back("x-cos-security-token", credentials_.session_token);
  }
  // Signed afresh for every attempt, valid from a minute ago (clock skew) to an hour ahead.
  const std::int64_t now = dependencies_.now();
  const CosSignature signature =
      cos_sign(credentials_, KeyTime{now - 60, now + 3600},
               SignableRequest{call.method, "/" + call.object.key, call.query, headers});

  HttpRequest request;
  request.method = call.method;
  request.url = endpoint_.scheme + "://" + host;
  request.url += cos_object_path(call.object.key);
  request.url += wire_query(call.query);
  request.headers = std::move(headers);
  request.headers.emplace_back("Authorization", signature.authorization);
  request.body = call.body;
  request.file_body = call.file_body;
  request.timeout = call.timeout;
  request.total_timeout = call.total_timeout;
  request.minimum_rate = call.minimum_rate;
  return request;
}

std::string StorageConnection::without_secrets(std::string_view text) const {
  return norta::without_secrets(
      text, {credentials_.secret_id, credentials_.secret_key, credentials_.session_token});
}

StorageError StorageConnection::answer_failure(const std::string& operation,
                                               const HttpResponse& response) const {
  const std::string code = without_secrets(xml_element_text(response.body, "Code").value_or(""));
  const std::string message =
      without_secrets(xml_element_text(response.body, "Message").value_or(""));
  std::string description = "COS " + operation + " failed (HTTP " +
                            std::to_string(response.status) + (code.empty() ? "" : " " + code) +
                            ")";
  if (!message.empty()) description += ": " + message;
  if (const auto request_id = response.header("x-cos-request-id")) {
    description += " [request id " + without_secrets(*request_id) + "]";
  }
  return StorageError(description, response.status, code, message);
}

HttpResponse StorageConnection::send(const Call& call) {
  for (int attempt = 1;; ++attempt) {
    AttemptFailure failure;
    std::optional<StorageError> error;
    try {
      HttpResponse response = client_->perform(build_request(call));
      if (is_success(response.status)) return response;
      failure.http_status = response.status;
      error = answer_failure(call.operation, response);
    } catch (const TransportError& transport) {
      failure.transport = transport.kind();
      error.emplace("COS " + call.operation + " failed: " + without_secrets(transport.what()), 0,
                    "", "");
    }
    if (!should_retry(options_.retry, failure, attempt)) throw *error;
    dependencies_.sleep(delay_before(options_.retry, attempt + 1));
  }
}

void put_object(StorageConnection& connection, const ObjectRef& object, const FileRange& content,
                const std::string& content_type, const Md5Digest* content_md5) {
  StorageConnection::Call call = make_call(connection, "put object", "PUT", object, {});
  call.content_type = content_type;
  if (connection.options().send_content_md5) {
    call.content_md5 = base64_encode(
        content_md5 ? *content_md5 : md5_file_range(content.path, content.offset, content.length));
  }
  call.file_body = content;
  call.timeout = connection.options().request_timeout;
  connection.send(call);
}

std::string initiate_multipart_upload(StorageConnection& connection, const ObjectRef& object,
                                      const std::string& content_type) {
  StorageConnection::Call call =
      make_call(connection, "initiate multipart upload", "POST", object, {{"uploads", ""}});
  call.content_type = content_type;
  call.timeout = connection.options().request_timeout;
  const HttpResponse response = connection.send(call);
  std::optional<std::string> upload_id = xml_element_text(response.body, "UploadId");
  if (!upload_id || upload_id->empty()) {
    throw StorageError("COS initiate multipart upload failed (HTTP " +
                           std::to_string(response.status) + "): the answer holds no UploadId",
                       response.status, "", "");
  }
  return *upload_id;
}

std::string upload_part(StorageConnection& connection, const ObjectRef& object,
                        const std::string& upload_id, const std::filesystem::path& path,
                        const PartPlan& part, const Md5Digest* part_md5) {
  const std::string operation = "upload part " + std::to_string(part.number);
  StorageConnection::Call call =
      make_call(connection, operation, "PUT", object,
                {{"partNumber", std::to_string(part.number)}, {"uploadId", upload_id}});
  if (connection.options().send_content_md5) {
    call.content_md5 =
        base64_encode(part_md5 ? *part_md5 : md5_file_range(path, part.offset, part.length));
  }
  call.file_body = FileRange{path, part.offset, part.length};
  call.timeout = connection.options().request_timeout;
  const HttpResponse response = connection.send(call);
  std::optional<std::string> etag = response.header("ETag");
  if (!etag || etag->empty()) {
    throw StorageError("COS " + operation + " failed (HTTP " + std::to_string(response.status) +
                           "): the answer holds no ETag",
                       response.status, "", "");
  }
  return *etag;
}

void complete_multipart_upload(StorageConnection& connection, const ObjectRef& object,
                               const std::string& upload_id,
                               const std::vector<CompletedPart>& parts) {
  std::string body = "<CompleteMultipartUpload>";
  for (const CompletedPart& part : parts) {
    body += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>" +
            xml_escape(part.etag) + "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  StorageConnection::Call call =
      make_call(connection, "complete multipart upload", "POST", object, {{"uploadId", upload_id}});
  call.content_type = "application/xml";
  call.content_md5 = base64_encode(md5(body));
  call.body = std::move(body);
  call.timeout = connection.options().complete_timeout;
  call.total_timeout = connection.options().complete_deadline;
  call.minimum_rate = {};
  const HttpResponse response = connection.send(call);
  // The service sends its status before merging the parts, so a merge failure arrives as an
  // <Error> body under HTTP 200.
  if (xml_element_text(response.body, "Error") || xml_element_text(response.body, "Code")) {
    throw connection.answer_failure(call.operation, response);
  }
  if (!xml_element_text(response.body, "ETag")) {
    throw StorageError("COS complete multipart upload failed (HTTP " +
                           std::to_string(response.status) + "): the answer holds no ETag",
                       response.status, "", "");
  }
}

void abort_multipart_upload(StorageConnection& connection, const ObjectRef& object,
                            const std::string& upload_id) {
  StorageConnection::Call call =
      make_call(connection, "abort multipart upload", "DELETE", object, {{"uploadId", upload_id}});
  call.timeout = connection.options().request_timeout;
  connection.send(call);
}

}  // namespace norta
