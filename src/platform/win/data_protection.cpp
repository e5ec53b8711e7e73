// DPAPI (CryptProtectData, current user) for the cookie file at rest. Protected content starts
// with PROTECTED_TAG, which no cookie text begins with (it holds a NUL byte), so a hand-placed
// plain file is told apart and read unchanged.
#include <windows.h>

#include <dpapi.h>

#include <memory>
#include <stdexcept>

#include "platform/data_protection.h"
#include "platform/win/win_support.h"

namespace norta {
namespace {

constexpr std::string_view PROTECTED_TAG("\0NortaDPAPI1\n", 13);

struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
};

DATA_BLOB input_blob(std::string_view bytes) {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

}  // namespace

std::string protect_for_user(std::string_view plain) {
  DATA_BLOB in = input_blob(plain);
  LocalBlob out;
  if (!::CryptProtectData(&in, L"Norta Hikoon cookie", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    throw std::runtime_error("cannot protect the cookie for the current user: " +
                             win::describe(::GetLastError()));
  }
  std::string stored(PROTECTED_TAG);
  stored.append(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  return stored;
}

std::string unprotect_for_user(std::string_view stored) {
  if (!stored.starts_with(PROTECTED_TAG)) return std::string(stored);
  DATA_BLOB in = input_blob(stored.substr(PROTECTED_TAG.size()));
  LocalBlob out;
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
    throw std::runtime_error("cannot unprotect the cookie file (protected for another user?): " +
                             win::describe(::GetLastError()));
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace norta
