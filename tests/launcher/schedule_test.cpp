// Time schedule: FindNextRunTime as a table under fixed time zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "lnchglob.h"

namespace {

// The time that fixedNow reports; the table test sets it anew for each case.
time_t gNow;
time_t fixedNow() { return gNow; }

// Seconds since the epoch of a UTC date and time.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm ignores TZ, so the expected times stay the same whatever zone a case sets.
  return timegm(&t);
}

// A first run is reckoned from now and a following run from last, so each case fills one of the
// two and leaves the other 0.
struct Case {
  const char* what;
  const char* tz;
  TIME_TRIGGER tt;
  time_t now;   // clock for a first run
  time_t last;  // previous run for a following run
  int first;
  time_t expect;
};

// Units as the cases use them: 1 minutes, 2 hours, 3 days, 4 seconds.
TIME_TRIGGER trig(uint16_t interval, uint16_t unit) {
  TIME_TRIGGER t{};
  t.bTimeOn = 1;
  t.usInterval = interval;
  t.usUnit = unit;
  return t;
}

// Changes a copy and returns it, so a table row can set further fields in place. It takes a plain
// function pointer, so the lambdas passed here cannot capture anything.
TIME_TRIGGER with(TIME_TRIGGER t, void (*f)(TIME_TRIGGER&)) {
  f(t);
  return t;
}

// 2026-12-16 is a Wednesday.
const time_t kWed1000 = utc(2026, 12, 16, 10, 0, 0);

// A POSIX rule that spells out both changes, the second Sunday of March and the first Sunday of
// November, so no time zone database is needed.
const char* const kNewYork = "EST5EDT,M3.2.0,M11.1.0";
void at10(TIME_TRIGGER& t) { t.usOnHour = 10; }
void at0230(TIME_TRIGGER& t) {
  t.usOnHour = 2;
  t.usOnMinute = 30;
}

// Two results mean no run: 0 when there is no usable interval or unit, and kNeverRun when every
// candidate is omitted. Day schedules follow the wall clock rather than a fixed 86400 seconds:
// 10:00 to 10:00 in New York is 23 hours on the day summer time begins and 25 on the day it ends.
TEST(FindNextRunTime, Table) {
  const Case cases[] = {
      {"no interval, not run once", "UTC0", trig(0, 1), kWed1000, 0, 1, 0},
      {"run once 10 minutes after start-up, nothing applied", "UTC0",
       with(trig(0, 2),
            [](TIME_TRIGGER& t) {
              // With interval 0 only the start offset counts: 10:00 plus 10 minutes is 10:10,
              // although all hours and weekdays are omitted and an alignment to minute 30 is set.
              t.dwTimeOptions = 0x11;
              t.usStartMinute = 10;
              t.dwOmitHours = 0xFFFFFF;
              t.usOmitDays = 0x7F;
              t.usOnMinute = 30;
            }),
       kWed1000, 0, 1, kWed1000 + 600},
      {"hours aligned on the minute 45", "UTC0", with(trig(1, 2), [](TIME_TRIGGER& t) { t.usOnMinute = 45; }),
       utc(2026, 12, 16, 10, 50, 10), 0, 1, utc(2026, 12, 16, 11, 45, 0)},
      {"start offset before alignment", "UTC0",
       with(trig(1, 1),
            [](TIME_TRIGGER& t) {
              // The offset comes first and gives 11:00:05, which then moves forward to second 20.
              // Aligning first would give 11:00:25.
              t.usStartHour = 1;
              t.usStartSecond = 5;
              t.usOnSecond = 20;
            }),
       kWed1000, 0, 1, utc(2026, 12, 16, 11, 0, 20)},
      {"minutes, interval 15 on the second 30", "UTC0", with(trig(15, 1), [](TIME_TRIGGER& t) { t.usOnSecond = 30; }),
       0, utc(2026, 12, 16, 12, 0, 30), 0, utc(2026, 12, 16, 12, 15, 30)},
      {"hours 0 to 5 omitted, last run 23:00", "UTC0", with(trig(1, 2), [](TIME_TRIGGER& t) { t.dwOmitHours = 0x3F; }),
       0, utc(2026, 12, 16, 23, 0, 0), 0, utc(2026, 12, 17, 6, 0, 0)},
      {"every hour omitted", "UTC0", with(trig(1, 2), [](TIME_TRIGGER& t) { t.dwOmitHours = 0xFFFFFF; }), 0,
       utc(2026, 12, 16, 23, 0, 0), 0, kNeverRun},
      {"first run in an omitted hour moves to the next hour's start", "UTC0",
       with(trig(10, 4), [](TIME_TRIGGER& t) { t.dwOmitHours = 1u << 10; }), kWed1000 + 125, 0, 1,
       utc(2026, 12, 16, 11, 0, 0)},
      {"days ignore omitted hours", "UTC0",
       with(trig(1, 3),
            [](TIME_TRIGGER& t) {
              // 02:00 has already passed on this day, so the run moves to the next one, and the
              // omitted hours do not hold it back.
              t.usOnHour = 2;
              t.dwOmitHours = 0xFFFFFF;
            }),
       kWed1000, 0, 1, utc(2026, 12, 17, 2, 0, 0)},
      {"days, all weekdays but Sunday omitted, first run on a Wednesday", "UTC0",
       with(trig(1, 3),
            [](TIME_TRIGGER& t) {
              t.usOnHour = 2;
              // Bit 0 is Monday, so 0x3F omits Monday to Saturday. The aligned time falls on
              // Thursday the 17th and is moved on day by day to Sunday the 20th.
              t.usOmitDays = 0x3F;
            }),
       kWed1000, 0, 1, utc(2026, 12, 20, 2, 0, 0)},
      {"all seven weekdays omitted", "UTC0", with(trig(1, 3), [](TIME_TRIGGER& t) { t.usOmitDays = 0x7F; }),
       kWed1000, 0, 1, kNeverRun},
      {"following run on an omitted Thursday moves a day", "UTC0",
       with(trig(1, 2), [](TIME_TRIGGER& t) { t.usOmitDays = 0x08; }), 0, utc(2026, 12, 16, 23, 0, 0), 0,
       utc(2026, 12, 18, 0, 0, 0)},
      {"seconds are not aligned", "UTC0",
       with(trig(5, 4),
            [](TIME_TRIGGER& t) {
              // 10:00:07 plus 3 seconds gives 10:00:10; the second 30 set here has no effect when
              // the unit is seconds.
              t.usOnSecond = 30;
              t.usStartSecond = 3;
            }),
       kWed1000 + 7, 0, 1, kWed1000 + 10},
      {"following run with unit 0", "UTC0", trig(5, 0), 0, kWed1000, 0, 0},
      {"following run with unit 5", "UTC0", trig(5, 5), 0, kWed1000, 0, 0},
      {"alignment in local time (UTC+5:30)", "IST-5:30", trig(1, 2), utc(2026, 12, 16, 10, 50, 0), 0, 1,
       utc(2026, 12, 16, 11, 30, 0)},
      {"local weekday (UTC+5:30): Thursday starts at 18:30 UTC", "IST-5:30",
       with(trig(1, 3), [](TIME_TRIGGER& t) { t.usOmitDays = 0x08; }), utc(2026, 12, 16, 18, 0, 0), 0, 1,
       utc(2026, 12, 17, 18, 30, 0)},
      // New York time: summer time begins on 2027-03-14 at 02:00 (to 03:00) and
      // ends on 2027-11-07 at 02:00 (back to 01:00); 10:00 is 15:00 UTC in
      // winter and 14:00 UTC in summer.
      {"days at 10:00, the day summer time begins", kNewYork, with(trig(1, 3), at10), 0,
       utc(2027, 3, 13, 15, 0, 0), 0, utc(2027, 3, 14, 14, 0, 0)},
      {"days at 10:00, the day summer time ends", kNewYork, with(trig(1, 3), at10), 0, utc(2027, 11, 6, 14, 0, 0),
       0, utc(2027, 11, 7, 15, 0, 0)},
      {"every 2 days at 10:00, across the change", kNewYork, with(trig(2, 3), at10), 0,
       utc(2027, 3, 13, 15, 0, 0), 0, utc(2027, 3, 15, 14, 0, 0)},
      {"first run at 10:00 the next day, summer time beginning before it", kNewYork, with(trig(1, 3), at10),
       utc(2027, 3, 14, 1, 0, 0), 0, 1, utc(2027, 3, 14, 14, 0, 0)},
      {"days at 02:30, a time the change skips: run at 03:30", kNewYork,
       with(trig(1, 3), at0230), 0, utc(2027, 3, 13, 7, 30, 0), 0, utc(2027, 3, 14, 7, 30, 0)},
      {"days at 02:30, the day after the change: 02:30 again", kNewYork,
       with(trig(1, 3), at0230), 0, utc(2027, 3, 14, 7, 30, 0), 0, utc(2027, 3, 15, 6, 30, 0)},
      {"hours, Sunday omitted, summer time beginning on it: Monday 00:00", kNewYork,
       with(trig(1, 2), [](TIME_TRIGGER& t) { t.usOmitDays = 0x40; }), 0, utc(2027, 3, 14, 4, 0, 0), 0,
       utc(2027, 3, 15, 4, 0, 0)},
  };
  time_t (*saved)() = lnchNow;
  lnchNow = fixedNow;
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library take over the zone just set, before any local time is worked out.
    tzset();
    gNow = c.now;
    // The function takes a pointer that is not const, while the table is const, so it works on a
    // copy.
    TIME_TRIGGER tt = c.tt;
    EXPECT_EQ(FindNextRunTime(&tt, c.last, c.first), c.expect) << c.what;
  }
  // The clock and the zone belong to the whole process, so both are put back for later tests.
  lnchNow = saved;
  unsetenv("TZ");
  tzset();
}

TEST(FindNextRunTime, AlignmentOnlyMovesForwardByLessThanOneUnit) {
  setenv("TZ", "UTC0", 1);
  tzset();
  for (uint16_t unit = 1; unit <= 3; ++unit) {
    // The length of one unit in seconds, which is the bound for the move forward.
    const long span = unit == 1 ? 60 : unit == 2 ? 3600 : 86400;
    TIME_TRIGGER tt = trig(1, unit);
    tt.usOnHour = 7;
    tt.usOnMinute = 13;
    tt.usOnSecond = 59;
    // A step of an hour and 7 seconds changes the minute and second each time, so the 48 start
    // times over two days fall at different places within the unit.
    for (time_t t = kWed1000; t < kWed1000 + 2 * 86400; t += 3607) {
      // For minutes, 10:00:00 moves to 10:00:59, which is 59 seconds and so below the bound of 60.
      time_t a = GetOnThe(t, &tt);
      EXPECT_GE(a, t);
      EXPECT_LT(a - t, span);
      // If an aligned time moved again, each further call would push the schedule on.
      EXPECT_EQ(GetOnThe(a, &tt), a);  // aligned times stay put
    }
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace

// A step of the system clock: the next run time taken anew from the new time.
TEST(NextRunAfterClockStep, Table) {
  // next is the run planned before the clock was set, and now is the time after it.
  struct StepCase {
    const char* what;
    const char* tz;
    TIME_TRIGGER tt;
    time_t next, now, expect;
  };
  const TIME_TRIGGER every5s = trig(5, 4);
  // Due at second 30 of every fifteenth minute, so a result that lost the alignment would be easy
  // to tell.
  const TIME_TRIGGER quarterHours = with(trig(15, 1), [](TIME_TRIGGER& t) { t.usOnSecond = 30; });
  // The bits 0 to 5 omit midnight up to 06:00.
  const TIME_TRIGGER nightsOff = with(trig(1, 2), [](TIME_TRIGGER& t) { t.dwOmitHours = 0x3F; });
  const StepCase cases[] = {
      {"an hour forward: the skipped due times run once, now", "UTC0", every5s, kWed1000, kWed1000 + 3600,
       kWed1000 + 3600},
      {"a day forward: still once", "UTC0", every5s, kWed1000, kWed1000 + 86400 + 2, kWed1000 + 86400},
      {"forward within one interval: the due time as it was", "UTC0", every5s, kWed1000, kWed1000 + 3, kWed1000},
      {"forward: the schedule's alignment is kept", "UTC0", quarterHours, utc(2026, 12, 16, 10, 0, 30),
       utc(2026, 12, 16, 13, 7, 0), utc(2026, 12, 16, 13, 0, 30)},
      {"an hour back: brought back to within one interval", "UTC0", every5s, kWed1000 + 3600 + 3, kWed1000,
       kWed1000 + 3},
      {"back: the schedule's alignment is kept", "UTC0", quarterHours, utc(2026, 12, 16, 13, 15, 30),
       utc(2026, 12, 16, 10, 7, 0), utc(2026, 12, 16, 10, 15, 30)},
      {"back into omitted hours: the first hour not omitted", "UTC0", nightsOff, utc(2026, 12, 17, 9, 0, 0),
       utc(2026, 12, 17, 2, 30, 0), utc(2026, 12, 17, 6, 0, 0)},
      {"ahead by less than one interval: kept", "UTC0", quarterHours, utc(2026, 12, 16, 10, 15, 30),
       utc(2026, 12, 16, 10, 7, 0), utc(2026, 12, 16, 10, 15, 30)},
      {"days at 10:00 set back three days: the next 10:00", kNewYork, with(trig(1, 3), at10),
       utc(2027, 3, 16, 14, 0, 0), utc(2027, 3, 13, 16, 0, 0), utc(2027, 3, 14, 14, 0, 0)},
      {"never stays never", "UTC0", with(trig(1, 2), [](TIME_TRIGGER& t) { t.dwOmitHours = 0xFFFFFF; }), kNeverRun,
       kWed1000, kNeverRun},
      {"run once is not moved", "UTC0", with(trig(0, 2), [](TIME_TRIGGER& t) { t.dwTimeOptions = 0x1; }),
       kWed1000 + 7200, kWed1000, kWed1000 + 7200},
  };
  for (const StepCase& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    // Forward, the result is the latest due time not after now: from 10:00:30 with the clock at
    // 13:07:00 it is 13:00:30. Back, whole intervals come off: 11:00:03 with the clock at 10:00:00
    // becomes 10:00:03.
    EXPECT_EQ(lnchNextRunAfterClockStep(&c.tt, c.next, c.now), c.expect) << c.what;
    // The run the result leads to is followed by one after now: no flood.
    time_t after = FindNextRunTime(&c.tt, c.expect, 0);
    // Checked only when the result is already due and a further run exists. In the 13:00:30
    // example the next run is 13:15:30, after 13:07:00, so the missed runs are not made up one by
    // one.
    if (c.expect <= c.now && after != 0) {
      EXPECT_GT(after, c.now) << c.what;
    }
  }
  unsetenv("TZ");
  tzset();
}
