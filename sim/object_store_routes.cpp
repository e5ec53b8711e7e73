// The simulated object store: requests on virtual-hosted names "{bucket}.cos.{region}.{domain}"
// (PUT Object, Initiate, Upload Part, Complete and Abort Multipart Upload). It checks every
// request's signature and session token against the credentials that GET /file/getCosToken
// handed out, and keeps the size and MD5 of what it stores (never the bytes: each body is hashed
// as it arrives). One file of about 500 lines: the five requests share the signature, token and
// upload-state checks.
#include <algorithm>
#include <map>

#include "common/ascii.h"
#include "common/percent_encoding.h"
#include "platform/hashing.h"
#include "sim/routes.h"
#include "sim/sim_state.h"

namespace norta::sim {
namespace {

// Answers requests whose host names a bucket. Each goes through storage_target, then
// check_signature, and is then sent by its method and exact query to one of five handlers. An
// upload lives in state.multipart_uploads from initiation until it is completed or aborted, and
// its parts are guarded by a mutex of its own. The handlers here never hold that mutex and
// state.mutex together, so the two cannot deadlock; keep it so. Bodies are hashed outside the
// locks, which lets parallel parts proceed together.
constexpr std::int64_t kAllowedSkewSeconds = 5;
// 1 MiB (1,048,576 bytes). complete_upload applies it to each listed part but the last.
constexpr std::uint64_t kMinPartBytes = std::uint64_t{1} << 20;

// -- The signature, computed independently of the client's signer (only the byte classes and the
// decoding of the request's query are shared).

std::string url_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the cast a byte above 127 could be negative and index before HEX. The slash is
    // encoded too: 0x2F gives 2 and 15, so "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else {
      out += {'%', HEX[c >> 4], HEX[c & 15]};
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps order and duplicates, which canonical does not, so the size of the result is the true
// number of parameters. "?uploads" gives one pair with an empty value.
Pairs query_pairs(std::string_view target) {
  Pairs pairs;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    pairs.emplace_back(percent_decode(item.substr(0, eq)),
                       eq == std::string_view::npos ? "" : percent_decode(item.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// ("k=v&k=v", "k;k") from decoded pairs.
std::pair<std::string, std::string> canonical(const Pairs& pairs) {
  std::map<std::string, std::string> sorted;
  // The name is lower-cased after encoding, so its escapes become lower-case too, while those in
  // the value stay upper-case. The map sorts by encoded name, and a repeated name keeps its last
  // value. For example, uploadId "A/b" and partNumber "2" give "partnumber=2&uploadid=A%2Fb" and
  // "partnumber;uploadid".
  for (const auto& [name, value] : pairs) sorted[ascii_lower(url_encode(name))] = url_encode(value);
  std::string joined, names;
  for (const auto& [name, value] : sorted) {
    joined += (joined.empty() ? "" : "&") + name + "=" + value;
    names += (names.empty() ? "" : ";") + name;
  }
  return {joined, names};
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> items;
  // Empty text gives no items, but a trailing separator does give an empty last one: "a;" becomes
  // "a" and "".
  if (text.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    // When no separator is left, at is npos and the length is huge; substr cuts it to the rest of
    // the text.
    items.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return items;
    start = at + 1;
  }
}

// -- Answers

std::string xml_escape(std::string_view text) {
  std::string out;
  // A single pass over the input, so the "&" of an entity just added is not escaped again.
  for (const char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

SimResponse xml_response(int status, std::string body) {
  SimResponse response;
  response.status = status;
  response.content_type = "application/xml";
  response.headers = {{"Server", "tencent-cos"}, {"x-cos-request-id", random_hex(12)}};
  response.body = std::move(body);
  return response;
}

SimResponse storage_error(int status, std::string_view code, std::string_view message,
                          std::string_view resource) {
  return xml_response(status, "<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n<Code>" +
                                  std::string(code) + "</Code>\n<Message>" + xml_escape(message) +
                                  "</Message>\n<Resource>" + xml_escape(resource) +
                                  "</Resource>\n<RequestId>" + random_hex(12) +
                                  "</RequestId>\n</Error>");
}

// Finds the first element written exactly as <name>, without attributes. A missing or unclosed
// element gives empty text, which complete_upload then turns into an error.
std::string element(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  std::string text(xml.substr(start + open.size(), end - start - open.size()));
  // Clients may send the quotes around an ETag as entities. They are turned back so the text can
  // be compared with the quoted MD5; other entities stay as they are.
  for (std::size_t at; (at = text.find("&quot;")) != std::string::npos;) text.replace(at, 6, "\"");
  return text;
}

// -- The object store

struct StorageTarget {
  std::string bucket;
  std::string region;
  std::string key;  // decoded
};

std::optional<StorageTarget> storage_target(const SimRequest& request) {
  const std::size_t cos = request.host.find(".cos.");
  // A host that starts with ".cos." would have an empty bucket name and is not taken as a storage
  // host.
  if (cos == std::string::npos || cos == 0) return std::nullopt;
  const std::size_t region_end = request.host.find('.', cos + 5);
  if (region_end == std::string::npos) return std::nullopt;
  // The marker ".cos." is 5 characters long. For a host beginning "pics.cos.north." it is found at
  // 4, the region runs from 9 up to the dot at 14, and its length is 14 - 4 - 5 = 5. The path must
  // not be empty, since substr(1) would throw.
  return StorageTarget{request.host.substr(0, cos),
                       request.host.substr(cos + 5, region_end - cos - 5),
                       percent_decode(std::string_view(request.path).substr(1))};
}

// The answer refusing the request, or std::nullopt when its signature, token, time window and
// permissions hold.
std::optional<SimResponse> check_signature(const SimRequest& request, const StorageTarget& target,
                                           HikoonSim::State& state) {
  const std::string resource = request.host + request.path;
  const std::optional<std::string> authorization = request.header("Authorization");
  if (!authorization) return storage_error(403, "AccessDenied", "Access Denied.", resource);
  // The order matters: item i of the header must carry the name at index i, so swapped, missing or
  // extra fields are refused.
  static const std::vector<std::string> kFields = {
      "q-sign-algorithm", "q-ak",       "q-sign-time", "q-key-time", "q-header-list",
      "q-url-param-list", "q-signature"};
  std::map<std::string, std::string> fields;
  const std::vector<std::string> items = split(*authorization, '&');
  if (items.size() != kFields.size()) {
    return storage_error(403, "AccessDenied", "Access Denied.", resource);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t eq = items[i].find('=');
    if (eq == std::string::npos || items[i].substr(0, eq) != kFields[i]) {
      return storage_error(403, "AccessDenied", "Access Denied.", resource);
    }
    // Split at the first "=" only, so a value may itself contain more of them.
    fields[kFields[i]] = items[i].substr(eq + 1);
  }
  // Since both times must be equal, the one window checked below covers the key and the signature
  // alike.
  if (fields["q-sign-algorithm"] != "sha1" || fields["q-sign-time"] != fields["q-key-time"]) {
    return storage_error(403, "AccessDenied", "Access Denied.", resource);
  }

  std::optional<SimStorageCredential> credential;
  {
    std::lock_guard lock(state.mutex);
    for (const SimStorageCredential& issued : state.storage_credentials) {
      // There is no break, so when an id was added more than once the latest credential counts. It
      // is copied, which lets the hashing below run without the lock.
      if (issued.secret_id == fields["q-ak"]) credential = issued;
    }
  }
  const std::int64_t now = unix_now();
  // A missing token header is an empty optional and so differs from the session token. A
  // credential is still accepted in the very second it expires.
  if (!credential || credential->expires_at < now ||
      request.header("x-cos-security-token") != credential->session_token) {
    return storage_error(403, "InvalidAccessKeyId",
                         "The Access Key Id you provided does not exist in our records.", resource);
  }

  const std::vector<std::string> window = split(fields["q-key-time"], ';');
  std::int64_t start = 0;
  std::int64_t end = 0;
  try {
    // Thrown so that a wrong number of items ends in the same answer as text that is not a number
    // or does not fit.
    if (window.size() != 2) throw std::invalid_argument("window");
    start = std::stoll(window[0]);
    end = std::stoll(window[1]);
  } catch (const std::exception&) {
    return storage_error(403, "AccessDenied", "Access Denied.", resource);
  }
  // The last second of the window still counts, and the start may lie slightly ahead to allow for
  // clock differences. At now = 1000, an end of 1000 and a start of 1005 pass, while a start of
  // 1006 is refused.
  if (end < now) return storage_error(403, "AccessDenied", "Request has expired", resource);
  if (start > now + kAllowedSkewSeconds) {
    return storage_error(403, "RequestTimeTooSkewed",
                         "The difference between the request time and the server's time is too "
                         "large.",
                         resource);
  }

  // Every query parameter must be signed, and the Host header with them.
  const auto [parameters, parameter_names] = canonical(query_pairs(request.target));
  const std::vector<std::string> header_names = split(fields["q-header-list"], ';');
  // Compared as one text, so the client's list must be lower-case, sorted and joined by ";" just
  // as canonical writes it. An added, unsigned parameter changes the list and is refused here.
  if (parameter_names != fields["q-url-param-list"] ||
      std::find(header_names.begin(), header_names.end(), "host") == header_names.end()) {
    return storage_error(403, "AccessDenied", "Access Denied.", resource);
  }
  Pairs signed_headers;
  for (const std::string& name : header_names) {
    // The values come from the request itself, so a header changed after signing leads to another
    // signature below.
    const std::optional<std::string> value = request.header(name);
    if (!value) {
      return storage_error(403, "SignatureDoesNotMatch", "The Signature you specified is invalid.",
                           resource);
    }
    signed_headers.emplace_back(name, *value);
  }
  const auto [headers, names] = canonical(signed_headers);
  // The signing key depends on the key time, so a signature cannot be reused with a different
  // window.
  const std::string sign_key = hmac_sha1_hex(credential->secret_key, fields["q-key-time"]);
  // Signs the decoded key, not the path as sent. Each of the four lines ends in a newline even
  // when it is empty, as the parameter line is for a plain PUT.
  const std::string http_string =
      ascii_lower(request.method) + "\n/" + target.key + "\n" + parameters + "\n" + headers + "\n";
  const std::string string_to_sign =
      "sha1\n" + fields["q-sign-time"] + "\n" + sha1_hex(http_string) + "\n";
  // canonical sorts the names and removes repeats, so a header list that is unsorted or names a
  // header twice fails here even with a matching signature.
  if (names != fields["q-header-list"] ||
      hmac_sha1_hex(sign_key, string_to_sign) != fields["q-signature"]) {
    return storage_error(403, "SignatureDoesNotMatch", "The Signature you specified is invalid.",
                         resource);
  }

  // The credentials allow the one bucket and the keys under their folder.
  if (target.bucket != credential->bucket || !target.key.starts_with(credential->dir + "/")) {
    return storage_error(403, "AccessDenied", "Access Denied.", resource);
  }
  return std::nullopt;
}

// Base64 of 16 bytes: 22 characters of the alphabet and "==".
bool well_formed_md5(std::string_view text) {
  // The length is tested first, so stepping back two characters from the end stays inside the
  // text.
  return text.size() == 24 && text.ends_with("==") &&
         std::all_of(text.begin(), text.end() - 2,
                     [](char c) { return is_ascii_alnum(c) || c == '+' || c == '/'; });
}

// kOptional only lets a missing header pass; one that is present is checked fully under either
// rule.
enum class Md5Header { kRequired, kOptional };

// Object and part bodies must carry "Content-MD5", so that nothing corrupted in transit is
// stored; other bodies are checked when they carry one.
std::optional<SimResponse> check_content_md5(const SimRequest& request, const Md5Digest& digest,
                                             const std::string& resource, Md5Header rule) {
  const std::optional<std::string> content_md5 = request.header("Content-MD5");
  if (!content_md5) {
    if (rule == Md5Header::kOptional) return std::nullopt;
    return storage_error(400, "InvalidRequest",
                         "Missing required header for this request: Content-MD5.", resource);
  }
  // Malformed text is told apart from a well-formed digest of other content: the first answers
  // InvalidDigest, the second BadDigest.
  if (!well_formed_md5(*content_md5)) {
    return storage_error(400, "InvalidDigest", "The Content-MD5 you specified is not valid.",
                         resource);
  }
  if (*content_md5 != base64_encode(digest)) {
    return storage_error(400, "BadDigest",
                         "The Content-MD5 you specified did not match what we received.", resource);
  }
  return std::nullopt;
}

// HikoonSim::stored_object and object_uploads build the same text to find objects, so a change of
// form has to be made there as well.
std::string object_id(const StorageTarget& target) { return target.bucket + "/" + target.key; }

SimResponse put_object(SimRequest& request, const StorageTarget& target, HikoonSim::State& state) {
  // The body is moved out, so nothing after this may read request.body. The digest is checked
  // before storing, so a refused PUT leaves an earlier object under the key as it was.
  const std::string body = std::move(request.body);
  const Md5Digest digest = md5(body);
  if (auto refusal =
          check_content_md5(request, digest, request.host + request.path, Md5Header::kRequired)) {
    return *refusal;
  }
  {
    std::lock_guard lock(state.mutex);
    // The last field is the part count; 0 marks an object stored by a single PUT.
    state.stored_objects[object_id(target)] = SimStoredObject{
        body.size(), to_hex(digest), request.header("Content-Type").value_or(""), 0};
  }
  SimResponse response = xml_response(200, "");
  response.headers.emplace_back("ETag", "\"" + to_hex(digest) + "\"");
  return response;
}

SimResponse initiate_upload(SimRequest& request, const StorageTarget& target,
                            HikoonSim::State& state) {
  // Filled in completely before it enters the shared map, so another thread cannot find it half
  // set.
  auto upload = std::make_shared<SimMultipartUpload>();
  upload->bucket = target.bucket;
  upload->key = target.key;
  upload->content_type = request.header("Content-Type").value_or("");
  std::string upload_id;
  {
    std::lock_guard lock(state.mutex);
    // The running number keeps ids apart even within one second; it is read and raised under the
    // lock so that no two uploads get the same one.
    upload_id =
        std::to_string(unix_now()) + random_hex(8) + std::to_string(state.next_upload_number++);
    state.multipart_uploads[upload_id] = upload;
    // This record outlives the upload: completing or aborting removes the entry from
    // multipart_uploads but not from here.
    state.initiated_uploads.emplace_back(upload_id, object_id(target));
  }
  return xml_response(200,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<InitiateMultipartUploadResult><Bucket>" +
                          xml_escape(target.bucket) + "</Bucket><Key>" + xml_escape(target.key) +
                          "</Key><UploadId>" + upload_id +
                          "</UploadId></InitiateMultipartUploadResult>");
}

// An upload id is only good for the bucket and key it was issued for. The shared pointer keeps the
// upload alive for a request still working on it while another one completes or aborts it.
std::shared_ptr<SimMultipartUpload> find_upload(const std::string& upload_id,
                                                const StorageTarget& target,
                                                HikoonSim::State& state) {
  std::lock_guard lock(state.mutex);
  const auto found = state.multipart_uploads.find(upload_id);
  if (found == state.multipart_uploads.end() || found->second->bucket != target.bucket ||
      found->second->key != target.key) {
    return nullptr;
  }
  return found->second;
}

// Completed and aborted uploads are gone from the map, so repeating either request ends here too.
SimResponse no_such_upload(const SimRequest& request) {
  return storage_error(404, "NoSuchUpload", "The specified upload does not exist.",
                       request.host + request.path);
}

SimResponse upload_part(SimRequest& request, const StorageTarget& target,
                        const std::string& upload_id, HikoonSim::State& state) {
  const std::string resource = request.host + request.path;
  int number = 0;
  try {
    const std::string text = request.query("partNumber").value_or("");
    std::size_t used = 0;
    number = std::stoi(text, &used);
    // stoi stops at the first character it cannot use, so "3x" would pass as 3 without this check.
    // Missing, non-numeric and overflowing values throw, and all of them end as 0, which the range
    // check refuses.
    if (used != text.size()) number = 0;
  } catch (const std::exception&) {
    number = 0;
  }
  if (number < 1 || number > 10000) {
    return storage_error(400, "InvalidArgument", "Part number must be from 1 to 10000.", resource);
  }
  const std::shared_ptr<SimMultipartUpload> upload = find_upload(upload_id, target, state);
  if (!upload) return no_such_upload(request);
  std::string body = std::move(request.body);
  const Md5Digest digest = md5(body);
  if (auto refusal = check_content_md5(request, digest, resource, Md5Header::kRequired)) {
    return *refusal;
  }

  {
    std::lock_guard lock(upload->mutex);
    // Sending a part number again replaces its record, so completion must then name the newer
    // ETag.
    upload->parts[number] = SimUploadedPart{body.size(), to_hex(digest)};
    // The MD5 of the whole object is built up part by part in number order, and a part already
    // hashed cannot be taken out again. Sending it once more therefore gives up the whole-object
    // MD5 and frees the waiting bodies, but the upload can still be completed.
    if (number < upload->next_to_hash) {
      upload->running_valid = false;  // sent again after it was hashed
      upload->waiting.clear();
    } else if (upload->running_valid) {
      // Bodies stay in memory only until the parts before them have arrived. With next_to_hash at
      // 1, parts 2 and 3 wait; when part 1 comes, the loop hashes 1, 2 and 3 and leaves
      // next_to_hash at 4.
      upload->waiting[number] = std::move(body);
      // Looked up afresh each round, because erase invalidates the iterator and the number wanted
      // next has changed.
      for (auto next = upload->waiting.find(upload->next_to_hash); next != upload->waiting.end();
           next = upload->waiting.find(upload->next_to_hash)) {
        upload->running.update(next->second);
        upload->waiting.erase(next);
        ++upload->next_to_hash;
      }
    }
  }
  SimResponse response = xml_response(200, "");
  response.headers.emplace_back("ETag", "\"" + to_hex(digest) + "\"");
  return response;
}

SimResponse complete_upload(SimRequest& request, const StorageTarget& target,
                            const std::string& upload_id, HikoonSim::State& state) {
  const std::string resource = request.host + request.path;
  const std::shared_ptr<SimMultipartUpload> upload = find_upload(upload_id, target, state);
  if (!upload) return no_such_upload(request);
  if (auto refusal =
          check_content_md5(request, md5(request.body), resource, Md5Header::kOptional)) {
    return *refusal;
  }

  std::vector<std::pair<int, std::string>> listed;
  // The closing bracket in the search text keeps "<PartNumber>" from matching.
  for (std::size_t at = request.body.find("<Part>"); at != std::string::npos;
       at = request.body.find("<Part>", at + 1)) {
    const std::size_t end = request.body.find("</Part>", at);
    if (end == std::string::npos) break;
    const std::string part = request.body.substr(at, end - at);
    int number = 0;
    try {
      // A part without a number yields empty text, on which stoi throws, so it is answered as
      // malformed too.
      number = std::stoi(element(part, "PartNumber"));
    } catch (const std::exception&) {
      return storage_error(400, "MalformedXML", "The XML you provided was not well-formed.",
                           resource);
    }
    listed.emplace_back(number, element(part, "ETag"));
  }
  if (listed.empty()) {
    return storage_error(400, "MalformedXML", "The XML you provided was not well-formed.",
                         resource);
  }

  SimStoredObject stored;
  std::string etags;
  {
    // Every refusal in this block returns before anything shared has changed, so the client can
    // correct its list and complete again.
    std::lock_guard lock(upload->mutex);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto& [number, etag] = listed[i];
      if (i > 0 && number <= listed[i - 1].first) {
        return storage_error(400, "InvalidPartOrder",
                             "The list of parts was not in ascending order.", resource);
      }
      const auto part = upload->parts.find(number);
      // The list must run 1, 2, 3 without gaps. 1, 3 fails here, and so does 2, 1 at its first
      // entry, whereas 1, 2, 2 is caught by the order check above.
      if (number != static_cast<int>(i) + 1 || part == upload->parts.end() ||
          etag != "\"" + part->second.md5 + "\"") {
        return storage_error(400, "InvalidPart",
                             "One or more of the specified parts could not be "
                             "found.",
                             resource);
      }
      if (i + 1 < listed.size() && part->second.size < kMinPartBytes) {
        return storage_error(400, "EntityTooSmall",
                             "Your proposed upload is smaller than the minimum allowed size.",
                             resource);
      }
      stored.size += part->second.size;
      etags += part->second.md5;
    }
    stored.part_count = static_cast<int>(listed.size());
    stored.content_type = upload->content_type;
    // The running MD5 describes the object only if exactly the listed parts went into it: for 3
    // listed parts next_to_hash must be 4. If a fourth part was hashed but not listed, it is 5 and
    // stored.md5 is not set.
    if (upload->running_valid && upload->next_to_hash == static_cast<int>(listed.size()) + 1) {
      stored.md5 = to_hex(upload->running.finish());
      // finish ends the running hash, so the flag keeps later requests from updating or finishing
      // it again.
      upload->running_valid = false;
    }
  }
  {
    // Storing the object and removing the upload happen under one lock, so a reader sees either
    // the upload in progress or the finished object.
    std::lock_guard lock(state.mutex);
    state.stored_objects[object_id(target)] = stored;
    state.multipart_uploads.erase(upload_id);
  }
  // The MD5 is taken over the joined hex texts of the part digests, not over their raw bytes or
  // the object, and the part count follows: three parts end in "-3".
  const std::string etag = md5_hex(etags) + "-" + std::to_string(listed.size());
  return xml_response(200,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<CompleteMultipartUploadResult><Location>" +
                          xml_escape(request.host + request.path) + "</Location><Bucket>" +
                          xml_escape(target.bucket) + "</Bucket><Key>" + xml_escape(target.key) +
                          "</Key><ETag>&quot;" + etag +
                          "&quot;</ETag></CompleteMultipartUploadResult>");
}

SimResponse abort_upload(SimRequest& request, const StorageTarget& target,
                         const std::string& upload_id, HikoonSim::State& state) {
  // find_upload has released state.mutex by the time it returns, so it can be locked again on the
  // next line.
  if (!find_upload(upload_id, target, state)) return no_such_upload(request);
  std::lock_guard lock(state.mutex);
  state.multipart_uploads.erase(upload_id);
  state.aborted_uploads.push_back(upload_id);
  return xml_response(204, "");
}

SimResponse object_route(SimRequest& request, const StorageTarget& target,
                         HikoonSim::State& state) {
  const std::string resource = request.host + request.path;
  // Checked before the signature, so an unknown bucket or region answers 404 even to an unsigned
  // request.
  if ((target.bucket != SIM_BUCKET && target.bucket != SIM_CONTRACT_BUCKET) ||
      target.region != SIM_REGION) {
    return storage_error(404, "NoSuchBucket", "The specified bucket does not exist.", resource);
  }
  if (auto refusal = check_signature(request, target, state)) return *refusal;
  if (target.key.empty()) {
    return storage_error(400, "InvalidRequest", "Bucket operations are not served.", resource);
  }
  const Pairs query = query_pairs(request.target);
  // Tests for the name alone, since "uploads" comes without a value.
  const auto has = [&query](std::string_view name) {
    return std::any_of(query.begin(), query.end(),
                       [name](const auto& p) { return p.first == name; });
  };
  const std::optional<std::string> upload_id = request.query("uploadId");
  // The number of parameters must fit exactly. A PUT with a stray parameter thus ends in 405
  // instead of being stored as a whole object.
  if (request.method == "PUT" && query.empty()) return put_object(request, target, state);
  if (request.method == "POST" && has("uploads") && query.size() == 1) {
    return initiate_upload(request, target, state);
  }
  if (request.method == "PUT" && upload_id && has("partNumber") && query.size() == 2) {
    return upload_part(request, target, *upload_id, state);
  }
  if (request.method == "POST" && upload_id && query.size() == 1) {
    return complete_upload(request, target, *upload_id, state);
  }
  if (request.method == "DELETE" && upload_id && query.size() == 1) {
    return abort_upload(request, target, *upload_id, state);
  }
  return storage_error(405, "MethodNotAllowed", "The specified method is not allowed.", resource);
}

}  // namespace

// Works from the request's head, before any signature or upload check, so refused parts and
// unknown upload ids are counted too. Other requests get an empty function, which the caller must
// test for, as calling it would throw.
std::function<void()> observe_part_upload(const SimRequest& head, HikoonSim::State& state) {
  if (head.method != "PUT" || !storage_target(head) || !head.query("partNumber")) return {};
  const std::optional<std::string> upload_id = head.query("uploadId");
  if (!upload_id) return {};
  {
    std::lock_guard lock(state.mutex);
    SimPartsInFlight& parts = state.parts_in_flight[*upload_id];
    // The count is raised first and then compared. Two overlapping parts take it to 1 and then 2,
    // so the peak is 2 and stays there when the count falls back to 0.
    parts.peak = std::max(parts.peak, ++parts.now);
  }
  // To be called exactly once when the part is over, or the count no longer balances. It holds the
  // id by value but the state by reference, so the state must outlive it.
  return [&state, id = *upload_id] {
    std::lock_guard lock(state.mutex);
    --state.parts_in_flight[id].now;
  };
}

// The host alone decides: once it names a bucket, the request is answered here, with an error if
// need be, and does not go on to other routes.
std::optional<SimResponse> handle_object_store_route(SimRequest& request, HikoonSim::State& state) {
  if (std::optional<StorageTarget> target = storage_target(request)) {
    return object_route(request, *target, state);
  }
  return std::nullopt;
}

}  // namespace norta::sim
