// Calendar routines: seconds since 1970-01-01 UTC for the years 1601 to 9999 (negative before 1970).
#include "tool/tool.h"

namespace {
// Converts between UTC calendar fields and a count of seconds through a day number, using integer
// arithmetic alone. toolMakeTime checks its fields before combining them, and toolSplitTime undoes
// the sum over the same range of years. Since -1 is the failure value of the first, the second
// refuses it, although it is also the count for 1969-12-31 23:59:59.
constexpr int kMinYear = 1601;
constexpr int kMaxYear = 9999;

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4, the year in it 369 and the day 306, so 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

const int64_t kMinSeconds = daysFromCivil(kMinYear, 1, 1) * 86400;
const int64_t kMaxSeconds = daysFromCivil(kMaxYear, 12, 31) * 86400 + 86399;
}  // namespace

int64_t toolMakeTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12) return -1;
  if (day < 1 || day > daysInMonth(year, month)) return -1;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return -1;
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

int toolSplitTime(int64_t seconds, int* year, int* month, int* day, int* hour, int* minute, int* second) {
  if (seconds == -1 || seconds < kMinSeconds || seconds > kMaxSeconds) return 0;
  // Rounding down keeps the rest in 0..86399 before 1970: -2 gives day -1 and rest 86398, which is
  // 23:59:58.
  int64_t days = floorDiv(seconds, 86400);
  int64_t rest = seconds - days * 86400;
  int64_t y;
  int m, d;
  civilFromDays(days, &y, &m, &d);
  if (year) *year = static_cast<int>(y);
  if (month) *month = m;
  if (day) *day = d;
  if (hour) *hour = static_cast<int>(rest / 3600);
  if (minute) *minute = static_cast<int>(rest / 60 % 60);
  if (second) *second = static_cast<int>(rest % 60);
  return 1;
}
