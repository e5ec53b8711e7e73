#include "platform/tls_causes.h"

#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

namespace norta {

std::optional<TlsCause> tls_cause_of_secure_failure_flags(std::uint32_t flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return TlsCause::kRevoked;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return TlsCause::kClock;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return TlsCause::kUntrusted;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return TlsCause::kWrongHost;
  const std::uint32_t other = WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED |
                              WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
                              WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
  if (flags & other) return TlsCause::kOther;
  return std::nullopt;
}

std::optional<TlsCause> tls_cause_of_secure_error(std::uint32_t error) {
  switch (error) {
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return TlsCause::kRevoked;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return TlsCause::kClock;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return TlsCause::kUntrusted;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return TlsCause::kWrongHost;
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return TlsCause::kOther;
    default:
      return std::nullopt;
  }
}

TlsCause tls_cause_of_chain_errors(std::uint32_t error_status) {
  if (error_status & CERT_TRUST_IS_REVOKED) return TlsCause::kRevoked;
  if (error_status & CERT_TRUST_IS_NOT_TIME_VALID) return TlsCause::kClock;
  const std::uint32_t untrusted = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                  CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_NOT_SIGNATURE_VALID;
  if (error_status & untrusted) return TlsCause::kUntrusted;
  return TlsCause::kOther;
}

TlsCause tls_cause_of_ssl_policy_error(std::uint32_t error) {
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_CN_NO_MATCH:
      return TlsCause::kWrongHost;
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
      return TlsCause::kClock;
    case CERT_E_REVOKED:
      return TlsCause::kRevoked;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING:
      return TlsCause::kUntrusted;
    default:
      return TlsCause::kOther;
  }
}

}  // namespace norta
