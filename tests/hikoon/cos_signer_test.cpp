#include "hikoon/cos_signer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "norta/test_paths.h"
#include "support/single_byte_locale.h"

namespace norta {
namespace {

// Signature vectors produced by the storage vendor's own SDK signer with fixed key times, plus
// the two worked examples of the vendor's signature documentation.
Json load_vectors() {
  std::ifstream in(std::string(NORTA_TEST_DATA_DIR) + "/cos_signature_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return parse_json(text.str());
}

KeyTime parse_key_time(const std::string& text) {
  const auto semicolon = text.find(';');
  return {std::stoll(text.substr(0, semicolon)), std::stoll(text.substr(semicolon + 1))};
}

SignPairs pairs_of(const Json& object, bool signable_only) {
  SignPairs pairs;
  for (const auto& [name, value] : object.items()) {
    if (!signable_only || is_signable_header(name))
      pairs.emplace_back(name, value.get<std::string>());
  }
  return pairs;
}

SignableRequest request_of(const Json& vector, bool signable_only) {
  return {vector["method"].get<std::string>(), vector["path"].get<std::string>(),
          pairs_of(vector["query"], false), pairs_of(vector["headers"], signable_only)};
}

StorageCredentials credentials_of(const Json& vector) {
  return {vector["secret_id"].get<std::string>(), vector["secret_key"].get<std::string>(), ""};
}

TEST(CosSigner, ReproducesEveryVendorSdkVector) {
  const Json vectors = load_vectors();
  ASSERT_EQ(vectors["cases"].size(), 13u);
  for (const Json& vector : vectors["cases"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const CosSignature signature =
        cos_sign(credentials_of(vector), parse_key_time(vector["key_time"].get<std::string>()),
                 request_of(vector, /*signable_only=*/true));
    const Json& expected = vector["expected"];
    EXPECT_EQ(signature.header_list, expected["q_header_list"].get<std::string>());
    EXPECT_EQ(signature.url_param_list, expected["q_url_param_list"].get<std::string>());
    EXPECT_EQ(signature.signature, expected["q_signature"].get<std::string>());
    EXPECT_EQ(signature.authorization, expected["authorization"].get<std::string>());
  }
}

TEST(CosSigner, ReproducesDocumentationExamplesSigningEveryGivenHeader) {
  const Json vectors = load_vectors();
  ASSERT_EQ(vectors["doc_examples"].size(), 2u);
  for (const Json& vector : vectors["doc_examples"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const CosSignature signature =
        cos_sign(credentials_of(vector), parse_key_time(vector["key_time"].get<std::string>()),
                 request_of(vector, /*signable_only=*/false));
    const Json& expected = vector["expected"];
    EXPECT_EQ(signature.header_list, expected["q_header_list"].get<std::string>());
    EXPECT_EQ(signature.url_param_list, expected["q_url_param_list"].get<std::string>());
    EXPECT_EQ(signature.signature, expected["q_signature"].get<std::string>());
  }
}

TEST(CosSigner, EncodesObjectPathsAsTheSdkPutsThemOnTheWire) {
  const Json vectors = load_vectors();
  for (const Json& vector : vectors["cases"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const std::string path = vector["path"].get<std::string>();
    EXPECT_EQ(cos_object_path(path.substr(1)), vector["request_path"].get<std::string>());
  }
  EXPECT_EQ(cos_object_path("a b+c/d"), "/a%20b%2Bc/d");
}

TEST(CosSigner, UrlEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(cos_url_encode("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(cos_url_encode(" !'()*/+=&;"), "%20%21%27%28%29%2A%2F%2B%3D%26%3B");
  EXPECT_EQ(cos_url_encode("法"), "%E6%B3%95");
}

TEST(CosSigner, EscapesEveryByteFromTheHighHalfInASingleByteLocale) {
  test::ScopedSingleByteLocale latin1;
  SCOPED_TRACE(latin1.name());
  std::string high;
  std::string escaped;
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    high += static_cast<char>(byte);
    escaped += "%" + std::string(1, "0123456789ABCDEF"[byte >> 4]) + "0123456789ABCDEF"[byte & 15];
  }
  EXPECT_EQ(cos_url_encode(high), escaped);
  EXPECT_EQ(cos_object_path("albums/" + high + "/caf\xE9.wav"),
            "/albums/" + escaped + "/caf%E9.wav");
  // Header names are lowered as ASCII only: "X-Cos-\xC9" stays apart from "x-cos-\xe9".
  const SignableRequest request{"PUT", "/k", {}, {{"X-Cos-\xC9", "1"}}};
  EXPECT_EQ(cos_sign({"AKID", "secret", ""}, {100, 200}, request).header_list, "x-cos-%c9");
}

TEST(CosSigner, SignatureChangesWithEveryInput) {
  const StorageCredentials credentials{"AKID", "secret", "token"};
  const KeyTime window{100, 200};
  const SignableRequest base{"PUT", "/k", {{"partNumber", "1"}}, {{"Host", "h"}}};
  const std::string reference = cos_sign(credentials, window, base).signature;
  SignableRequest other = base;
  other.path = "/k2";
  EXPECT_NE(cos_sign(credentials, window, other).signature, reference);
  other = base;
  other.query[0].second = "2";
  EXPECT_NE(cos_sign(credentials, window, other).signature, reference);
  other = base;
  other.headers[0].second = "h2";
  EXPECT_NE(cos_sign(credentials, window, other).signature, reference);
  EXPECT_NE(cos_sign(credentials, KeyTime{100, 201}, base).signature, reference);
  EXPECT_NE(cos_sign({"AKID", "secret2", "token"}, window, base).signature, reference);
}

}  // namespace
}  // namespace norta
