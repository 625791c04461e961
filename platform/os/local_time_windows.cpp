#include "platform/os/local_time.hpp"

#include <windows.h>

namespace kestrin::os {

namespace {

// 100-nanosecond intervals from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr ULONGLONG unixEpochInFileTime = 116444736000000000ULL;
constexpr ULONGLONG fileTimePerSecond = 10000000ULL;

bool isLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::tm brokenDown(const SYSTEMTIME& time) noexcept {
  static constexpr int daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  std::tm parts{};
  parts.tm_year = time.wYear - 1900;
  parts.tm_mon = time.wMonth - 1;
  parts.tm_mday = time.wDay;
  parts.tm_hour = time.wHour;
  parts.tm_min = time.wMinute;
  parts.tm_sec = time.wSecond;
  parts.tm_wday = time.wDayOfWeek;
  parts.tm_yday = daysBeforeMonth[parts.tm_mon] + time.wDay - 1 + (time.wMonth > 2 && isLeapYear(time.wYear) ? 1 : 0);
  parts.tm_isdst = -1;
  return parts;
}

}  // namespace

// From the system's time-zone setting, not from the C runtime: that follows a TZ variable first,
// and reads a Unix-style value such as "Europe/Berlin" as UTC without daylight saving.
std::tm localTime(std::time_t moment) noexcept {
  const ULONGLONG ticks = static_cast<ULONGLONG>(moment) * fileTimePerSecond + unixEpochInFileTime;
  FILETIME fileTime{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  if (moment < 0 || !::FileTimeToSystemTime(&fileTime, &utc)) {
    std::tm parts{};
    ::gmtime_s(&parts, &moment);
    return parts;
  }
  TIME_ZONE_INFORMATION zone{};
  SYSTEMTIME local{};
  if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID || !::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) {
    return brokenDown(utc);
  }
  return brokenDown(local);
}

}  // namespace kestrin::os
