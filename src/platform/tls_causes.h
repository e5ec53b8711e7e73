// How each transport's verdict on a failed TLS handshake becomes a TlsCause (http_client.h). Pure
// functions, one set per build; internal to src/platform.
//
//   throw TransportError(tls_cause_of_verify_result(result), host, description);
#pragma once

#include <cstdint>
#include <optional>

#include "platform/http_client.h"

namespace norta {

#ifdef _WIN32
// WINHTTP_CALLBACK_STATUS_FLAG_* bits of a secure-failure callback. Certificate bits decide (a
// revoked certificate first, then its dates, its authority, its name); nullopt when no bit names a
// certificate problem (a secure channel error alone: the handshake was cut short or garbled).
std::optional<TlsCause> tls_cause_of_secure_failure_flags(std::uint32_t flags);

// A WinHTTP error code that names a certificate problem itself (ERROR_WINHTTP_SECURE_CERT_*), or
// nullopt for any other.
std::optional<TlsCause> tls_cause_of_secure_error(std::uint32_t error);

// CERT_TRUST_* error bits of a certificate chain (nonzero): revoked, then time, then an untrusted
// or incomplete chain; other bits are kOther.
TlsCause tls_cause_of_chain_errors(std::uint32_t error_status);

// The dwError of CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL) (nonzero).
TlsCause tls_cause_of_ssl_policy_error(std::uint32_t error);
#else
// OpenSSL's X509_V_ERR_* verify result after libcurl reported a failed peer verification. 0 (and
// 1, measured with libcurl 7.88) come from libcurl's own host name check after a clean chain.
TlsCause tls_cause_of_verify_result(long verify_result);
#endif

}  // namespace norta
