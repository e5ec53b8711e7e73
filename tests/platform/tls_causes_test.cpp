// How WinHTTP's secure-failure flags become causes. They come only from WinHTTP's own
// verification (no CA file: the users' case), which the tests meet just for an unknown authority
// (tests/e2e/sim_process_test.cpp), so this table stands in for the other flags. The chain check
// of the CA file and the Linux build meet every case for real.
#ifdef _WIN32
#include "platform/tls_causes.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

namespace norta {
namespace {

TEST(TlsCauses, SecureFailureFlagsNameTheCertificateProblemFirst) {
  struct Case {
    DWORD flags;
    std::optional<TlsCause> cause;
  };
  const Case cases[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, TlsCause::kClock},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, TlsCause::kUntrusted},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, TlsCause::kWrongHost},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, TlsCause::kRevoked},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, TlsCause::kOther},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, TlsCause::kOther},
      // An inspecting proxy's certificate fails both on its authority and on the name: the
      // authority is what explains it. Dates come before both (the clock explains them all).
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
       TlsCause::kUntrusted},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       TlsCause::kClock},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       TlsCause::kRevoked},
      // No certificate verdict: the handshake was cut short or garbled.
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, std::nullopt},
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tls_cause_of_secure_failure_flags(c.flags), c.cause) << std::hex << c.flags;
  }
}

}  // namespace
}  // namespace norta
#endif
