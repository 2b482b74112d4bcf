// Time schedule: the next run time of a watch's time trigger.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lnchglob.h"

namespace {
constexpr const char* kSrc = "lnchtime";

time_t systemNow() { return time(nullptr); }

long unitSeconds(unsigned unit) {
  switch (unit) {
    case 1: return 60;
    case 2: return 3600;
    case 3: return 86400;
    case 4: return 1;
    default: return 0;
  }
}

struct tm localOf(time_t t) {
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return tmv;
}

// The time of the wall clock at h:m:s on the day `days` after t's local day.
// A day is 23 or 25 hours long when summer time begins or ends in it, so
// days are counted on the calendar, not in seconds; a time the change of
// clock skips is taken as the time it skips to.
time_t localAt(time_t t, int days, int h, int m, int s) {
  struct tm l = localOf(t);
  l.tm_mday += days;
  l.tm_hour = h;
  l.tm_min = m;
  l.tm_sec = s;
  l.tm_isdst = -1;
  return mktime(&l);
}

bool hourOmitted(const TIME_TRIGGER* tt, time_t t) {
  int h = localOf(t).tm_hour;
  return (tt->dwOmitHours >> h) & 1u;
}

bool dayOmitted(const TIME_TRIGGER* tt, time_t t) {
  int wday = localOf(t).tm_wday;            // 0 Sunday
  unsigned bit = 1u << ((wday + 6) % 7);    // Monday bit 0 ... Sunday bit 6
  return (tt->usOmitDays & bit) != 0;
}

// Skip omitted hours; false when no hour is left.
bool skipHours(const TIME_TRIGGER* tt, time_t* cand, int first) {
  if (tt->usUnit == 3) return true;
  int advances = 0;
  while (hourOmitted(tt, *cand)) {
    if (++advances >= 25) return false;
    if (first) {
      struct tm l = localOf(*cand);
      *cand += 3600 - (l.tm_min * 60 + l.tm_sec);
    } else {
      *cand += 3600;
    }
  }
  return true;
}

bool skipDays(const TIME_TRIGGER* tt, time_t* cand, int first) {
  int advances = 0;
  while (dayOmitted(tt, *cand)) {
    if (++advances >= 8) return false;
    if (first || tt->usUnit == 3) {
      *cand = localAt(*cand, 1, 0, 0, 0);  // the run's time of day comes from the alignment
    } else {
      struct tm l = localOf(*cand);
      *cand = localAt(*cand, 1, l.tm_hour, l.tm_min, l.tm_sec);
    }
  }
  return true;
}
}  // namespace

time_t (*lnchNow)() = systemNow;

const char* lnchTimeUnitProblem(const TIME_TRIGGER& tt) {
  if (tt.bTimeOn == 0 || tt.usInterval == 0 || unitSeconds(tt.usUnit) != 0) return nullptr;
  // Without a unit the next run time would be "now" on every pass.
  static thread_local char text[160];
  snprintf(text, sizeof text,
           "time unit %u of an interval of %u is not 1 (minutes), 2 (hours), 3 (days) or 4 (seconds)", tt.usUnit,
           tt.usInterval);
  return text;
}

time_t GetOnThe(time_t t, const TIME_TRIGGER* tt) {
  unsigned unit = tt->usUnit;
  if (unit < 1 || unit > 3) return t;
  if (unit == 3) {
    // The time of day of the wall clock, the next one at or after t.
    time_t a = localAt(t, 0, tt->usOnHour, tt->usOnMinute, tt->usOnSecond);
    return a >= t ? a : localAt(t, 1, tt->usOnHour, tt->usOnMinute, tt->usOnSecond);
  }
  struct tm l = localOf(t);
  if (l.tm_sec != tt->usOnSecond) {
    long d = static_cast<long>(tt->usOnSecond) - l.tm_sec;
    if (d < 0) d += 60;
    t += d;
  }
  if (unit == 2) {
    l = localOf(t);
    if (l.tm_min != tt->usOnMinute) {
      long d = (static_cast<long>(tt->usOnMinute) - l.tm_min) * 60;
      if (d < 0) d += 3600;
      t += d;
    }
  }
  return t;
}

time_t FindNextRunTime(const TIME_TRIGGER* tt, time_t last, int first) {
  const bool once = (tt->dwTimeOptions & 0x1) != 0;
  if (tt->usInterval == 0 && !once) return 0;
  time_t cand;
  if (!first) {
    long unit = unitSeconds(tt->usUnit);
    if (unit == 0) return 0;
    if (tt->usUnit == 3 && !once)
      cand = localAt(last, tt->usInterval, 0, 0, 0);  // aligned to its time of day below
    else
      cand = last + static_cast<time_t>(tt->usInterval) * unit;
  } else {
    cand = lnchNow() + tt->usStartHour * 3600L + tt->usStartMinute * 60L + tt->usStartSecond;
    if (!once) cand = GetOnThe(cand, tt);
  }
  if (!once) {
    if (!skipHours(tt, &cand, first) || !skipDays(tt, &cand, first) || !skipHours(tt, &cand, first))
      return kNeverRun;
    cand = GetOnThe(cand, tt);
  }
  char when[32] = "";
  ctime_r(&cand, when);
  when[strcspn(when, "\n")] = '\0';
  char detail[128];
  snprintf(detail, sizeof detail, "time to run is %s", when);
  QKLogMsg(2113, detail, -1, kSrc, __LINE__);
  snprintf(detail, sizeof detail, "interval is %d at %d:%d:%d", tt->usInterval, tt->usOnHour, tt->usOnMinute,
           tt->usOnSecond);
  QKLogMsg(2113, detail, -1, kSrc, __LINE__);
  return cand;
}

time_t lnchNextRunAfterClockStep(const TIME_TRIGGER* tt, time_t next, time_t now) {
  const bool once = (tt->dwTimeOptions & 0x1) != 0;
  const long period = static_cast<long>(tt->usInterval) * unitSeconds(tt->usUnit);
  if (once || period <= 0 || next <= 0 || next >= kNeverRun) return next;
  // Omitted hours or days can put a few schedule times between the jump and
  // now; more than this many would be a schedule with nothing left in it.
  constexpr int kMostTimes = 64;
  if (next <= now) {
    // The latest time on the schedule at or before now runs once: the one
    // after it lies ahead.  The jump lands one interval short of it so that
    // FindNextRunTime, not arithmetic, says which times are on the schedule.
    time_t due = next;
    const long skipped = (now - next) / period;
    time_t from = skipped >= 1 ? next + static_cast<time_t>(skipped - 1) * period : next;
    for (int i = 0; i < kMostTimes; ++i) {
      time_t c = FindNextRunTime(tt, from, 0);
      if (c <= from || c >= kNeverRun || c > now) break;
      due = from = c;
    }
    return due;
  }
  if (next - now <= period) return next;
  // Further ahead than one interval: the first time on the schedule after now,
  // counted from a time in step with the old schedule at or before now.
  time_t from = next - static_cast<time_t>((next - now + period - 1) / period) * period;
  for (int i = 0; i < kMostTimes; ++i) {
    time_t c = FindNextRunTime(tt, from, 0);
    if (c <= from || c >= kNeverRun) return next;
    if (c > now) return c < next ? c : next;
    from = c;
  }
  return next;
}
