/*
 * Formats a time point as local calendar text through strftime.
 */
#include "platform/clock.h"

namespace norta {

std::string format_local_time(std::chrono::system_clock::time_point time, const char* format) {
  const std::tm parts = local_calendar_time(time);
  char text[128];
  // Gives 0 when the text and its NUL need over 128 bytes, so the result is then empty.
  const std::size_t size = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, size);
}

}  // namespace norta
