#include "platform/tls_causes.h"

#include <openssl/x509_vfy.h>

namespace norta {

TlsCause tls_cause_of_verify_result(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TlsCause::kClock;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_CERT_UNTRUSTED:
      return TlsCause::kUntrusted;
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:  // libcurl 7.88's verdict on a name mismatch (measured)
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsCause::kWrongHost;
    case X509_V_ERR_CERT_REVOKED:
      return TlsCause::kRevoked;
    default:
      return TlsCause::kOther;
  }
}

}  // namespace norta
