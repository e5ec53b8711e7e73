#include "hikoon/cos_signer.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "common/percent_encoding.h"
#include "platform/hashing.h"

namespace norta {
namespace {

// Encodes and sorts pairs as the signature wants them: names encoded then lower-cased, values
// encoded; returns ("name=value&...", "name;...").
std::pair<std::string, std::string> canonical_pairs(const SignPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    encoded.emplace_back(ascii_lower(cos_url_encode(name)), cos_url_encode(value));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string joined;
  std::string names;
  for (const auto& [name, value] : encoded) {
    if (!joined.empty()) {
      joined += '&';
      names += ';';
    }
    joined += name + "=" + value;
    names += name;
  }
  return {joined, names};
}

}  // namespace

std::string KeyTime::text() const { return std::to_string(start) + ";" + std::to_string(end); }

std::string cos_url_encode(std::string_view text) { return percent_encode(text); }

std::string cos_object_path(std::string_view key) {
  std::string path = "/";
  path += percent_encode(key, "/");
  return path;
}

bool is_signable_header(std::string_view name) {
  static constexpr std::array<std::string_view, 17> STANDARD = {"cache-control",
                                                                "content-disposition",
                                                                "content-encoding",
                                                                "content-length",
                                                                "content-md5",
                                                                "content-type",
                                                                "expect",
                                                                "expires",
                                                                "host",
                                                                "if-match",
                                                                "if-modified-since",
                                                                "if-none-match",
                                                                "if-unmodified-since",
                                                                "origin",
                                                                "range",
                                                                "transfer-encoding",
                                                                "pic-operations"};
  const std::string lower = ascii_lower(name);
  return std::find(STANDARD.begin(), STANDARD.end(), lower) != STANDARD.end() ||
         lower.starts_with("x-cos-") || lower.starts_with("x-ci-");
}

CosSignature cos_sign(const StorageCredentials& credentials, const KeyTime& key_time,
                      const SignableRequest& request) {
  const std::string window = key_time.text();
  const auto [parameters, param_list] = canonical_pairs(request.query);
  const auto [headers, header_list] = canonical_pairs(request.headers);

  const std::string sign_key = hmac_sha1_hex(credentials.secret_key, window);
  const std::string http_string =
      ascii_lower(request.method) + "\n" + request.path + "\n" + parameters + "\n" + headers + "\n";
  const std::string string_to_sign = "sha1\n" + window + "\n" + sha1_hex(http_string) + "\n";

  CosSignature result;
  result.header_list = header_list;
  result.url_param_list = param_list;
  result.signature = hmac_sha1_hex(sign_key, string_to_sign);
  result.authorization =
      "q-sign-algorithm=sha1&q-ak=" + credentials.secret_id + "&q-sign-time=" + window +
      "&q-key-time=" + window + "&q-header-list=" + result.header_list +
      "&q-url-param-list=" + result.url_param_list + "&q-signature=" + result.signature;
  return result;
}

}  // namespace norta
