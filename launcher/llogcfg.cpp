// llogcfg.cpp - the configuration section of the launcher log: one part per
// loaded watch with everything its system-file record says (names, limits,
// retries, trace and validation, work area, time trigger, cards, audit),
// written once the trigger table has resolved the watch's names.
#include <string>

#include "lnchglob.h"
#include "llog.h"
#include "llog_int.h"

using namespace llog;

namespace {

// Returns the shared szyes or szno text itself, not a copy, so the result must not be freed or
// changed.
const char* yesNo(bool v) { return v ? szyes : szno; }

// Values 1 to 4 have their own labels. Everything else, 0 included, falls to the highest label, so
// an unexpected value still gives a text.
std::string priority(uint16_t p) {
  switch (p) {
    case 1: return label("LnchLogPriLowest");
    case 2: return label("LnchLogPriBelowNorm");
    case 3: return label("LnchLogPriNormal");
    case 4: return label("LnchLogPriAboveNorm");
    default: return label("LnchLogPriHighest");
  }
}

// The text of an audit level; a level a system file holds beyond 3 is shown
// with its number, never looked up.
std::string auditLevel(uint32_t level) {
  static const char* const kKeys[4] = {"LnchLogAuditNever", "LnchLogAuditAlways", "LnchLogAuditOnError",
                                       "LnchLogAuditOnWarn"};
  if (level < 4) return label(kKeys[level]);
  return label("LnchLogUnknown") + " (" + std::to_string(level) + ")";
}

// The value packs two 16-bit halves: the amount in the low one, the unit in the high one (0 hours,
// 1 minutes, anything else seconds). 0x0001001E gives unit 1 and amount 30, shown as 30 and the
// minutes label. An amount of 0 means none, whatever the unit says.
std::string pendingExpiry(uint32_t expiry) {
  const unsigned amount = expiry & 0xFFFFu, unit = expiry >> 16;
  if (amount == 0) return sznone;
  const char* key = unit == 0 ? "LnchLogHrs" : unit == 1 ? "LnchLogMinutes" : "LnchLogSeconds";
  return std::to_string(amount) + " " + label(key);
}

std::string traceText(const EXEOPTS& o) {
  // The trace switch alone is not enough: with no part selected the list would stay empty and
  // lessTwo would have no separator to cut, so that case also reads as none.
  if (!o.bTrace || !(o.bTraceInput || o.bTraceOutput || o.bTraceSummary)) return sznone;
  std::string t;
  if (o.bTraceInput) t += label("LnchLogTraceInput");
  if (o.bTraceOutput) t += label("LnchLogTraceOutput");
  if (o.bTraceSummary) t += label("LnchLogTraceSummary");
  return lessTwo(t);
}

std::string validationText(const EXEOPTS& o) {
  // The list stays empty both when validation is off and when it is on with nothing ignored; the
  // two cases share the none text. The test for empty has to come before lessTwo.
  std::string t;
  if (o.bValidation) {
    if (o.nRestrictions) t += label("LnchLogIgnoreRest");
    if (o.bIgnorePresentation) t += label("LnchLogIgnorePres");
    if (o.bIgnoreSize) t += label("LnchLogIgnoreSize");
  }
  return t.empty() ? std::string(sznone) : lessTwo(t);
}

// Type 2 keeps the work area in memory, so neither the delete note nor a directory applies to it.
// For the other types the directory is added only when it is not the map's own and is not empty.
std::string workArea(int watch, const EXEOPTS& o) {
  std::string t;
  if (o.nWorkFileType == 2) {
    t = label("LnchLogWorkInMem");
  } else {
    t = label(o.nWorkFileType == 1 ? "LnchLogWorkUnique" : "LnchLogWorkDefault");
    if (o.bDeleteWorkFiles) t += label("LnchLogWorkDelete");
  }
  if (o.nWorkFileType != 2 && !o.bWorkInMapDir && o.szWorkDir[0]) {
    // The directory as the system file names it, when it holds aliases.
    const char* alias = ttr[watch].pszWorkAlias;
    t += label("LnchLogWorkIn") + (alias && *alias ? std::string(alias) : shown(o.szWorkDir));
  }
  return t;
}

void timeTrigger(Section& s, const EVENT_TRIGGER& w) {
  const TIME_TRIGGER& tt = w.timeTrigger;
  // Bit 0 of the options marks a trigger that fires once. Such a trigger needs no interval, so an
  // interval of 0 means "no time trigger" only when the bit is clear.
  const bool once = (tt.dwTimeOptions & 0x1u) != 0;
  if (!once && tt.usInterval == 0) {
    s.value("LnchLogTimeTrigger", 2, {std::string(sznone)});
    return;
  }
  std::string schedule;
  if (once) {
    schedule = label("LnchLogTimeOnce");
  } else {
    // Units are 4 seconds, 1 minutes and 2 hours; 3 and any unknown value count as days. The
    // alignment below has to follow the same fallback, or the two lines of the section would
    // disagree.
    const char* unit = tt.usUnit == 4   ? "LnchLogTimeSeconds"
                       : tt.usUnit == 1 ? "LnchLogTimeMinutes"
                       : tt.usUnit == 2 ? "LnchLogTimeHours"
                                        : "LnchLogTimeDays";
    schedule = label("LnchLogTimeEvery") + std::to_string(tt.usInterval) + " " + label(unit);
    if (tt.bSkipIfBusy) schedule += label("LnchLogTimeSkip");
    // The extra note appears as soon as one input card is itself a trigger; the pointer is tested
    // because the card array may be null.
    bool triggers = false;
    for (unsigned c = 0; w.pInputCards && c < w.usInputs; ++c) triggers = triggers || w.pInputCards[c].bTrigger;
    if (triggers) schedule += label("LnchLogTimeAll");
  }
  s.value("LnchLogTimeTrigger", 1, {schedule});

  const std::string after = fill("LnchLogTimeAfter", {tt.usStartHour, tt.usStartMinute, tt.usStartSecond});
  std::string align;
  // The alignment shows only the parts smaller than the unit: days give hour, minute and second,
  // hours give minute and second, minutes give the second. An hourly trigger with minute 5 and
  // second 0 ends in 05:00. Seconds and one-time triggers have none.
  if (!once) {
    const std::string on = label("LnchLogTimeOnThe");
    if (tt.usUnit == 3 || (tt.usUnit != 1 && tt.usUnit != 2 && tt.usUnit != 4))
      align = fillText(" %s %02d:%02d:%02d", {on, tt.usOnHour, tt.usOnMinute, tt.usOnSecond});
    else if (tt.usUnit == 2)
      align = fillText(" %s %02d:%02d", {on, tt.usOnMinute, tt.usOnSecond});
    else if (tt.usUnit == 1)
      align = fillText(" %s %02d", {on, tt.usOnSecond});
  }
  // Both values are passed even when align is empty, since fill expects the label's conversions to
  // match the values exactly.
  s.value("LnchLogTimeTriggerStart", 1, {after, align});

  static const char* const kDays[7] = {"LnchLogDayMon", "LnchLogDayTue", "LnchLogDayWed", "LnchLogDayThu",
                                       "LnchLogDayFri", "LnchLogDaySat", "LnchLogDaySun"};
  // Days and hours go into one list, days first. Each hour brings its own ", ", and lessTwo drops
  // the last two characters at the end, so the day labels must end in a two-character separator as
  // well.
  std::string omitted;
  for (int d = 0; d < 7; ++d)
    if (tt.usOmitDays & (1u << d)) omitted += label(kDays[d]);
  // Bit h stands for hour h of the day, shown on a 12-hour clock. With bits 0 and 13 set, h % 12
  // is 0 and 1, which gives 12 with the AM label and 1 with the PM label.
  const std::string am = label("LnchLogTimeAM"), pm = label("LnchLogTimePM");
  for (int h = 0; h < 24; ++h)
    if (tt.dwOmitHours & (1u << h)) omitted += std::to_string(h % 12 == 0 ? 12 : h % 12) + (h < 12 ? am : pm) + ", ";
  s.value("LnchLogTimeTriggerOmit", 2, {omitted.empty() ? std::string(sznone) : lessTwo(omitted)});
}

// A count of 0 means no retries and hides the interval. Otherwise the label takes the count first
// and the interval second, an order its translations have to keep.
std::string retries(uint32_t count, uint32_t interval) {
  if (count == 0) return sznone;
  return fill("LnchLogEverySec", {count, interval});
}

// Any value other than 0 and 1 is shown as "if empty".
std::string deleteText(uint16_t value) {
  if (value == 0) return szno;
  if (value == 1) return szyes;
  return label("LnchLogIfEmpty");
}

// The name a card shows: its display form after alias resolution when it
// has one, else its own.
std::string cardName(int watch, unsigned card, const char* own) {
  // One array holds the names of all cards of a watch, inputs first and outputs after them; the
  // caller passes the position in that joint order. It can be null, and then the card's own name
  // is used.
  const CARDNAME* names = ttr[watch].pCardNames;
  if (names && names[card].pszMasked && names[card].pszMasked[0]) return QLogEscaped(names[card].pszMasked);
  return shown(own);
}

// Cards are counted from 0 in the arrays but from 1 in the log, hence k + 1 in the label and plain
// k for the name lookup.
void inputCard(Section& s, int watch, unsigned k, const MAPINPUTCARDS& c) {
  s.add(fill(c.bTrigger ? "LnchLogInInputTrig" : "LnchLogInInput", {k + 1}));
  s.add("\t" + typeName(c.usType) + ": " + cardName(watch, k, c.szSource));
  s.nl();
  s.add(fill("LnchLogRollback", {yesNo(c.dwRollback != 0)}));
  s.add(fill("LnchLogDelete", {deleteText(c.usDelete)}));
  s.value("LnchLogReuseWF", 1, {yesNo(c.bReuseWorkFile != 0)});
  s.value("LnchLogRetries", 2, {retries(c.nRetries, c.nRetryInterval)});
}

void outputCard(Section& s, int watch, unsigned inputs, unsigned k, const MAPOUTPUTCARDS& c) {
  s.add(fill("LnchLogOutOutput", {k + 1}));
  // Output names follow the input names: with 2 inputs, the first output (k = 0) finds its name at
  // index 2. Passing k alone would show the name of an input.
  s.add("\t" + typeName(c.usType) + ": " + cardName(watch, inputs + k, c.szTarget));
  s.nl();
  s.add(fill("LnchLogRollback", {yesNo(c.dwRollback != 0)}));
  s.add(fill("LnchLogDelete", {deleteText(c.usDelete)}));
  s.value("LnchLogAppend", 1, {yesNo(c.bAppend != 0)});
  s.value("LnchLogRetries", 2, {retries(c.nRetries, c.nRetryInterval)});
}

std::string auditText(int watch, const EXEOPTS& o) {
  if (!o.bAudit) return sznone;
  // The leading newline puts the levels on lines of their own below the audit label that LLogCfg
  // fills with this text.
  std::string t = "\n";
  // Only the low 16 bits hold this level; without the mask, bits set in the upper half would make
  // a valid level look unknown.
  t += fill("LnchLogBurstData", {auditLevel(o.dwBurstDataLevel & 0xFFFFu)}) + "\n";
  t += fill("LnchLogBurstExecution", {auditLevel(o.nBurstExecLevel)}) + "\n";
  t += fill("LnchLogSummaryExe", {auditLevel(o.nSummaryExecLevel)}) + "\n";
  t += fill("LnchLogDataSettings", {auditLevel(o.nDataSettingsLevel)}) + "\n";
  t += fill("LnchLogMapSettings", {auditLevel(o.nMapSettingsLevel)}) + "\n";
  if (o.bAuditAppend) t += label("LnchLogAuditAppend") + "\n";
  if (o.bAuditUnique) t += label("LnchLogAuditUnique") + "\n";
  if (!o.bAuditInMapDir && o.szAuditFile[0]) {
    const char* alias = ttr[watch].pszAuditAlias;
    t += label("LnchLogAuditIn") + (alias && *alias ? std::string(alias) : shown(o.szAuditFile));
  }
  return t;
}

}  // namespace

int LLogCfg(const EVENT_TRIGGER* w, const char* systemFile, const char* systemName, int index) {
  // The index is checked up front because the helpers use it unchecked on ttr.
  if (!w || index < 0 || index >= static_cast<int>(kMaxWatches)) return 0;
  // The lock is held from the test of the kind until the write has finished, because the section
  // is built in the one shared buffer. Every way out after this point has to release it.
  EnterCriticalSection(&gmtLauncherLog);
  if (!(wLLogType & LLOG_CONFIG) || !lpLLogBuf) {
    LeaveCriticalSection(&gmtLauncherLog);
    return 0;
  }
  const EXEOPTS& o = w->exeOpts();
  Section s;
  // The title and time are written with the first watch only, so watch 0 has to be logged before
  // the others.
  if (index == 0) {
    s.text("LnchLogConfiguration", 2);
    s.value("LnchLogCfgTime", 2, {nowText()});
  }
  s.add(szLLogCfgSep);
  s.nl(2);
  s.value("LnchLogWatch", 1, {index + 1});
  s.value("LnchLogZPFFile", 1, {systemFile ? systemFile : ""});
  s.value("LnchLogSystem", 1, {systemName ? systemName : ""});
  s.value("LnchLogComponent", 1, {w->szComponent});
  s.value("LnchLogMapName", 2, {w->mapFile()});
  s.value("LnchLogPriority", 1, {priority(w->usPriority)});
  s.value("LnchLogMapDelay", 1, {w->nMapDelay ? fillText("%d ms.", {w->nMapDelay}) : std::string(sznone)});
  s.value("LnchLogPendingExp", 1, {pendingExpiry(w->dwPendingExpiry)});
  s.value("LnchLogMapRetries", 2, {retries(w->nMapRetries, w->nMapRetryInterval)});
  s.value("LnchLogPaging", 2, {fillText("%d X %dK", {static_cast<int>(o.sPageCount), static_cast<int>(o.usPageSizeK)})});
  s.value("LnchLogTrace", 2, {traceText(o)});
  s.value("LnchLogValidation", 1, {validationText(o)});
  // This is a fixed yes; no field of the watch is read for it.
  s.value("LnchLogStopOnFirst", 2, {szyes});
  s.value("LnchLogWorkArea", 2, {workArea(index, o)});
  s.value("LnchLogMaxInst", 2, {static_cast<int>(w->usMaxInstances)});
  s.value("LnchLogInitHigh", 1, {w->nPendingHigh});
  s.value("LnchLogInitLow", 2, {w->nPendingLow});
  timeTrigger(s, *w);
  for (unsigned k = 0; w->pInputCards && k < w->usInputs; ++k) inputCard(s, index, k, w->pInputCards[k]);
  for (unsigned k = 0; w->pOutputCards && k < w->usOutputs; ++k)
    outputCard(s, index, w->usInputs, k, w->pOutputCards[k]);
  s.value("LnchLogAuditFile", 2, {auditText(index, o)});
  const int written = s.write();
  LeaveCriticalSection(&gmtLauncherLog);
  return written;
}

// Takes the lock for itself, since LLogCfg has released it after each watch.
int LLogConfigEnd() {
  EnterCriticalSection(&gmtLauncherLog);
  int written = 0;
  if ((wLLogType & LLOG_CONFIG) && lpLLogBuf) {
    Section s;
    s.separator();
    written = s.write();
  }
  LeaveCriticalSection(&gmtLauncherLog);
  return written;
}

int LLogConfiguration(const SYSTEM_EVENTS* se) {
  // The same index serves the watch and its ttr entry, so both must be in the same order, and the
  // loop stops at kMaxWatches even if more watches are counted. With no watches the closing
  // separator is still written, and the result tells only whether that write succeeded.
  for (uint32_t i = 0; se && se->pWatches && *se->pWatches && i < se->dwWatchCount && i < kMaxWatches; ++i)
    LLogCfg(&(*se->pWatches)[i], ttr[i].systemFile(), ttr[i].szSystem, static_cast<int>(i));
  return LLogConfigEnd();
}
