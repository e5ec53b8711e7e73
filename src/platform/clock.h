// Calendar time from the system clock, in the machine's local time zone or in UTC, without the
// C library's shared static buffers (safe from any thread).
//
//   std::string issued = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace norta {

std::tm local_calendar_time(std::chrono::system_clock::time_point time);
std::tm utc_calendar_time(std::chrono::system_clock::time_point time);

// `time` in local time, formatted by strftime's `format`.
std::string format_local_time(std::chrono::system_clock::time_point time, const char* format);

}  // namespace norta
