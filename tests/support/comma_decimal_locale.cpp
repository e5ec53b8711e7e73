#include "support/comma_decimal_locale.h"

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace norta::test {
namespace {

void set_locpath(const char* value) {
#ifdef _WIN32
  _putenv_s("LOCPATH", value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv("LOCPATH", value, 1);
  } else {
    unsetenv("LOCPATH");
  }
#endif
}

}  // namespace

bool ScopedCommaDecimalLocale::try_locale(const char* name) {
  if (std::setlocale(LC_NUMERIC, name) == nullptr) return false;
  if (std::string_view(std::localeconv()->decimal_point) == ",") {
    active_ = true;
    why_ = name;
    return true;
  }
  std::setlocale(LC_NUMERIC, previous_.c_str());
  return false;
}

ScopedCommaDecimalLocale::ScopedCommaDecimalLocale() {
  const char* current = std::setlocale(LC_NUMERIC, nullptr);
  previous_ = current != nullptr ? current : "C";
  if (const char* locpath = std::getenv("LOCPATH")) previous_locpath_ = locpath;
  for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE",
                                "fr_FR", "de-DE", "German_Germany.1252"}) {
    if (try_locale(candidate)) return;
  }
#ifdef _WIN32
  why_ = "no locale with a comma as decimal point";
#else
  // A locale of the numeric category alone, built with the C library's own tool.
  std::error_code error;
  built_ = std::filesystem::temp_directory_path(error) /
           ("norta-test-locale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(built_, error);
  {
    std::ofstream source(built_ / "comma.src");
    source
        << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
  }
  // -c: the other categories stay undefined; localedef says so and still writes the locale.
  const std::string command = "localedef -c -i '" + (built_ / "comma.src").string() + "' '" +
                              (built_ / "comma").string() + "' >/dev/null 2>&1";
  [[maybe_unused]] const int status = std::system(command.c_str());
  if (std::filesystem::exists(built_ / "comma" / "LC_NUMERIC", error)) {
    set_locpath(built_.string().c_str());
    if (try_locale("comma")) return;
  }
  why_ = "no comma-decimal locale installed and localedef could not build one";
#endif
}

ScopedCommaDecimalLocale::~ScopedCommaDecimalLocale() {
  std::setlocale(LC_NUMERIC, previous_.c_str());
  if (!built_.empty()) {
    set_locpath(previous_locpath_ ? previous_locpath_->c_str() : nullptr);
    std::error_code error;
    std::filesystem::remove_all(built_, error);
  }
}

}  // namespace norta::test
