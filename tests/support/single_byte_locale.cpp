#include "support/single_byte_locale.h"

#include <cctype>
#include <clocale>

namespace norta::test {

ScopedSingleByteLocale::ScopedSingleByteLocale() {
  const char* current = std::setlocale(LC_ALL, nullptr);
  previous_ = current != nullptr ? current : "C";
  for (const char* candidate :
       {"en_US.ISO-8859-1", "en_US.iso88591", "de_DE.ISO-8859-1", "de_DE.iso88591",
        "fr_FR.ISO-8859-1", "fr_FR.iso88591", "en_GB.ISO-8859-1", "en_US", "de_DE", "fr_FR",
        // Windows names the code page: 1252 is its Latin-1.
        ".1252", "English_United States.1252"}) {
    if (std::setlocale(LC_ALL, candidate) == nullptr) continue;
    // U+00E9 is the single byte 0xE9 in Latin-1, a letter there.
    if (std::isalpha(0xE9) != 0) {
      active_ = true;
      name_ = candidate;
      return;
    }
    std::setlocale(LC_ALL, previous_.c_str());
  }
  name_ = previous_;
}

ScopedSingleByteLocale::~ScopedSingleByteLocale() { std::setlocale(LC_ALL, previous_.c_str()); }

}  // namespace norta::test
