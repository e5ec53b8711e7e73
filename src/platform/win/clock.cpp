#include <time.h>

#include "platform/clock.h"

namespace norta {

std::tm local_calendar_time(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  localtime_s(&parts, &seconds);
  return parts;
}

std::tm utc_calendar_time(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_s(&parts, &seconds);
  return parts;
}

}  // namespace norta
