// Request signing for the object storage's XML API (q-sign-algorithm=sha1).
//
// The signer is pure: it takes the key time window as a parameter, so tests pin the clock. It
// signs the method, the decoded path, every query parameter it is given and every header it is
// given; the caller chooses the headers (`is_signable_header` is the usual filter) and must send
// them byte for byte as signed.
//
//   SignableRequest request{.method = "PUT", .path = "/albums/a.wav",
//                           .headers = {{"Host", host}, {"Content-Length", "5"}}};
//   std::string authorization = cos_sign(credentials, KeyTime{now - 60, now + 3600}, request)
//                                   .authorization;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norta {

// Temporary storage credentials. Deliberately no stream operator and no conversion to text: they
// are only handed to the signer and to the "x-cos-security-token" header.
struct StorageCredentials {
  std::string secret_id;
  std::string secret_key;
  std::string session_token;
};

// The validity window of a signature, in Unix seconds; used as q-sign-time and q-key-time.
struct KeyTime {
  std::int64_t start = 0;
  std::int64_t end = 0;

  std::string text() const;  // "{start};{end}"
};

using SignPairs = std::vector<std::pair<std::string, std::string>>;

struct SignableRequest {
  std::string method;  // any case; signed in lower case
  std::string path;    // "/" + object key as decoded UTF-8 text, "/" for the bucket
  SignPairs query;     // decoded names and values; a valueless parameter has an empty value
  SignPairs headers;   // every header to sign, names in any case
};

struct CosSignature {
  std::string header_list;     // q-header-list
  std::string url_param_list;  // q-url-param-list
  std::string signature;       // q-signature
  std::string authorization;   // the whole "Authorization" header value
};

// Signs `request` with the secret id and key of `credentials` (the session token is not used
// here; send it as a header and sign it like any other).
CosSignature cos_sign(const StorageCredentials& credentials, const KeyTime& key_time,
                      const SignableRequest& request);

// The protocol's UrlEncode: UTF-8 bytes outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex).
std::string cos_url_encode(std::string_view text);

// The request-line path for an object key: "/" + key with every byte outside
// A-Z a-z 0-9 - _ . ~ / percent-encoded.
std::string cos_object_path(std::string_view key);

// The headers that the storage service's own SDKs sign when present: host, content-length,
// content-md5, content-type and the other standard ones, and every "x-cos-" and "x-ci-" header.
bool is_signable_header(std::string_view name);

}  // namespace norta
