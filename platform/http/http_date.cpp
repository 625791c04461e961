#include "platform/http/http_date.hpp"

namespace kestrin::http {

namespace {

constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void putTwoDigits(char* at, int value) noexcept {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library's time zone state.
void civilFromDays(long long days, int& year, int& month, int& day) noexcept {
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long dayOfEra = days - era * 146097;
  long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  long long monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

void formatHttpDate(std::time_t moment, char (&out)[httpDateLength]) noexcept {
  long long seconds = static_cast<long long>(moment);
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  long long secondOfDay = seconds - days * 86400;
  int year = 0, month = 0, day = 0;
  civilFromDays(days, year, month, day);
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

  const char* name = weekdays[weekday];
  out[0] = name[0], out[1] = name[1], out[2] = name[2];
  out[3] = ',', out[4] = ' ';
  putTwoDigits(out + 5, day);
  out[7] = ' ';
  const char* monthName = months[month - 1];
  out[8] = monthName[0], out[9] = monthName[1], out[10] = monthName[2];
  out[11] = ' ';
  int y = year % 10000;
  out[12] = static_cast<char>('0' + y / 1000);
  out[13] = static_cast<char>('0' + y / 100 % 10);
  out[14] = static_cast<char>('0' + y / 10 % 10);
  out[15] = static_cast<char>('0' + y % 10);
  out[16] = ' ';
  putTwoDigits(out + 17, static_cast<int>(secondOfDay / 3600));
  out[19] = ':';
  putTwoDigits(out + 20, static_cast<int>(secondOfDay / 60 % 60));
  out[22] = ':';
  putTwoDigits(out + 23, static_cast<int>(secondOfDay % 60));
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

std::string_view currentHttpDate() noexcept {
  thread_local std::time_t formattedSecond = -1;
  thread_local char text[httpDateLength];
  std::time_t now = std::time(nullptr);
  if (now != formattedSecond) {
    formatHttpDate(now, text);
    formattedSecond = now;
  }
  return {text, httpDateLength};
}

}  // namespace kestrin::http
