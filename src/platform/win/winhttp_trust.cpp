// The chain check of the WinHTTP client (winhttp_client.h) when it is given a CA file (tests):
// only the authorities in that file are trusted. WinHTTP cannot be given its own trust anchors, so
// its verdict on the issuer is set aside (SECURITY_FLAG_IGNORE_*) and the client verifies the
// chain here: CertGetCertificateChain with the file's certificates as the only extra store, the
// chain's root must be one of them, no chain error but the untrusted root is accepted, an address
// must be one of the certificate's IP address entries, and
// CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL) checks the host name. The causes of a
// failure come from tls_causes.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include "platform/win/winhttp_client.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/tls_causes.h"
#include "platform/win/win_support.h"

namespace norta::win {

StorePtr load_authorities(const std::string& ca_file) {
  std::string pem;
  try {
    pem = read_file_bytes(path_from_utf8(ca_file));
  } catch (const std::exception& error) {
    throw TransportError(TransportError::Kind::kTls,
                         std::string("cannot read the CA file: ") + error.what());
  }
  StorePtr store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) throw TransportError(TransportError::Kind::kTls, "cannot open a certificate store");
  static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view END = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(BEGIN); at != std::string::npos; at = pem.find(BEGIN, at)) {
    const std::size_t end = pem.find(END, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + END.size() - at);
    DWORD size = 0;
    if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) &&
          ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        ++added;
      }
    }
    at = end;
  }
  if (added == 0) {
    throw TransportError(TransportError::Kind::kTls, "no certificate in the CA file " + ca_file);
  }
  return store;
}

namespace {

bool same_certificate(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
  return a->cbCertEncoded == b->cbCertEncoded &&
         std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded);
}

// The bytes of an IPv4 or IPv6 address literal, or nullopt for a name.
std::optional<std::vector<BYTE>> ip_address_bytes(const std::wstring& host) {
  IN_ADDR v4{};
  if (::InetPtonW(AF_INET, host.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&v4);
    return std::vector<BYTE>(bytes, bytes + sizeof v4);
  }
  IN6_ADDR v6{};
  if (::InetPtonW(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&v6);
    return std::vector<BYTE>(bytes, bytes + sizeof v6);
  }
  return std::nullopt;
}

// True when the certificate's subject alternative names hold the address.
bool names_address(const CERT_CONTEXT* server, const std::vector<BYTE>& address) {
  const CERT_EXTENSION* extension = ::CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, server->pCertInfo->cExtension, server->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size)) {
    return false;
  }
  const std::unique_ptr<void, LocalFreeDeleter> owner(names);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
        entry.IPAddress.cbData == address.size() &&
        std::equal(address.begin(), address.end(), entry.IPAddress.pbData)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<TlsCause> chain_failure(const CERT_CONTEXT* server, HCERTSTORE authorities,
                                      const std::wstring& host) {
  // The authorities and the intermediates the server sent, as the only extra certificates.
  StorePtr extra(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra) return TlsCause::kOther;
  ::CertAddStoreToCollection(extra.get(), authorities, 0, 0);
  if (server->hCertStore != nullptr) {
    ::CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0);
  }
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &parameters, 0, nullptr,
                                 &raw_chain)) {
    return TlsCause::kOther;
  }
  const ChainPtr chain(raw_chain);
  const DWORD allowed = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                        CERT_TRUST_IS_OFFLINE_REVOCATION;
  if (const DWORD errors = chain->TrustStatus.dwErrorStatus & ~allowed; errors != 0) {
    return tls_cause_of_chain_errors(errors);
  }
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return TlsCause::kUntrusted;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  bool root_is_ours = false;
  for (const CERT_CONTEXT* authority = ::CertEnumCertificatesInStore(authorities, nullptr);
       authority != nullptr; authority = ::CertEnumCertificatesInStore(authorities, authority)) {
    if (same_certificate(authority, root)) {
      root_is_ours = true;
      ::CertFreeCertificateContext(authority);
      break;
    }
  }
  if (!root_is_ours) return TlsCause::kUntrusted;

  // An address is matched against the certificate's IP address entries here; the SSL policy
  // checks names (wildcards included) and, without a name, everything else.
  const std::optional<std::vector<BYTE>> address = ip_address_bytes(host);
  if (address && !names_address(server, *address)) return TlsCause::kWrongHost;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root is ours, checked above
  ssl.pwszServerName = address ? nullptr : const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return TlsCause::kOther;
  }
  if (status.dwError != 0) return tls_cause_of_ssl_policy_error(status.dwError);
  return std::nullopt;
}

}  // namespace norta::win
