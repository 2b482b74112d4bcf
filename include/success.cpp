// success - judgement and texts of map return codes, and the adapter-activity
// reports of a run.
#include "success.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lnchlog.h"
#include "quoradpt.h"
#include "quorcount.h"
#include "quorcard.h"
#include "threadprm.h"

namespace {

// The warning codes in the order of their verdict bits.
constexpr uint16_t kWarnings[8] = {14, 18, 21, 26, 27, 28, 29, 34};

// The position found here is also the bit number used by IsSuccess: code 14 gives 0, code 18 gives
// 1, code 34 gives 7. Reordering kWarnings would therefore make the fail and ignore flags apply to
// other codes. A code that is not a warning gives -1.
int warningIndex(uint16_t code) {
    for (int i = 0; i < 8; ++i)
        if (kWarnings[i] == code) return i;
    return -1;
}

struct StatusKey {
    uint16_t code;
    const char *key;
};

// Searched from the top, so the first entry with a code wins. Codes 37 to 49 have no entry and get
// the fallback key, while 2 and 50 share one text.
constexpr StatusKey kStatusKeys[] = {
    {0, "MapCompleted"},          {1, "MapUserAborted"},        {2, "MapNoMemory"},
    {3, "MapOpenMapFailed"},      {4, "MapReadMapFailed"},      {5, "MapReadInputFailed"},
    {6, "MapBadMmh"},             {7, "MapBadCardNo"},          {8, "MapInputInvalid"},
    {9, "MapOpenOutputFailed"},   {10, "MapInternalError"},     {11, "MapBuildOutputFailed"},
    {12, "MapOpenInputFailed"},   {13, "MapOpenWorkFailed"},    {14, "MapOutputInvalid"},
    {15, "MapWrongCompiler"},     {16, "MapDiskWriteError"},    {17, "MapDiskReadError"},
    {18, "MapPageUseCtError"},    {19, "MapNoOptions"},         {20, "MapReopenFailed"},
    {21, "MapInputNoConsumed"},   {22, "MapPageSizeTooSmall"},  {23, "MapCantReuseWorkFile"},
    {24, "MapDatabaseError"},     {25, "MapFileAttributeError"}, {26, "MapOutputInErrorWarn"},
    {27, "MapOutContainsErrWarn"}, {28, "MapInContainsErrWarn"}, {29, "MapUnknownInOutWarn"},
    {30, "MapFailFunction"},      {31, "MapNeedJapanese"},      {32, "MapBadMih"},
    {33, "MapMihInUse"},          {34, "MapNeedMorePagesW"},    {35, "MapNeedMorePagesE"},
    {36, "MapOpenScratchFailed"}, {50, "MapNoMemory"},          {51, "MapCardOverrideBad"},
    {52, "MapIoInitFailure"},     {53, "MapOpenAuditFail"},     {54, "MapNoCmdLine"},
    {55, "MapRecursiveCmdFile"},  {56, "MapBadCmdLine"},        {57, "MapBadCmdLineW"},
    {58, "MapBadCmdLineB"},       {59, "MapBadCmdLineR"},       {60, "MapBadCmdLineA"},
    {61, "MapBadCmdLineP"},       {62, "MapBadCmdLineY"},       {63, "MapBadCmdLineT"},
    {64, "MapBadCmdLineG"},       {65, "MapBadCmdLineI"},       {66, "MapEchoSizeInvalid"},
    {67, "MapInputAdptInvalid"},  {68, "MapBadCmdLineO"},       {69, "MapOutputAdptInvalid"},
    {70, "MapCmdLineMemFail"},    {71, "MapBadCmdLineD"},       {72, "MapBadCmdLineF"},
    {73, "MapResourceMgrFail"},   {74, "MapBadCmdLineZ"},       {75, "MapInputAdptFail"},
    {76, "MapOutputAdptFail"},    {77, "MapInvalidMapName"},    {1000, "MapIdle"},
    {1001, "MapRunning"},
};

// Cuts text that does not fit to size - 1 characters, so the result is NUL-terminated whenever
// size is at least 1.
void copyBounded(char *out, size_t size, std::string_view text) {
    if (!out || size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

int IsWarningCode(uint16_t wCode) { return warningIndex(wCode) >= 0; }

// Returns 1 for code 0 and for a warning that dwFlags does not turn into a failure; the verdict
// tells the cases apart. Code 14 (bit 0) gives verdict -14 and 0 with its fail bit set, verdict 0
// and 1 with its ignore bit, verdict 14 and 1 with neither. An error such as 8 gives verdict 8 and
// 0 whatever the flags. pnVerdict may be null.
int IsSuccess(int32_t *pnVerdict, uint32_t dwFlags, int32_t nCode) {
    const uint16_t code = static_cast<uint16_t>(nCode);
    int32_t verdict = code;
    int ok = 0;
    if (code == 0) {
        verdict = 0;
        ok = 1;
    } else if (int i = warningIndex(code); i >= 0) {
        // Tested before the ignore bit, so a warning with both bits set fails.
        if (dwFlags & MAP_FAIL_BIT(i)) {
            verdict = -static_cast<int32_t>(code);
            ok = 0;
        } else if (dwFlags & MAP_IGNORE_BIT(i)) {
            verdict = 0;
            ok = 1;
        } else {
            ok = 1;
        }
    }
    if (pnVerdict) *pnVerdict = verdict;
    return ok;
}

const char *GetStatusKey(int32_t nCode) {
    // Takes a negated verdict from IsSuccess as well as a plain code: -14 finds the key of 14. The
    // sign is removed in 32 bits, where even -32768 can be negated without overflow.
    int16_t signedCode = static_cast<int16_t>(nCode);
    int32_t code = signedCode < 0 ? -static_cast<int32_t>(signedCode) : signedCode;
    for (const StatusKey &k : kStatusKeys)
        if (k.code == code) return k.key;
    return "MapUnknownError";
}

int GetStatusString(int32_t nCode, char *pBuffer, int32_t nSize) {
    if (!pBuffer || nSize <= 0) return 1;
    // Leaves an empty string rather than old contents should the lookup write nothing.
    pBuffer[0] = '\0';
    GetStringFromResource(0, GetStatusKey(nCode), pBuffer, nSize);
    pBuffer[nSize - 1] = '\0';
    return 1;
}

char *GetIcuResourceString(const char *pszKey, char *pBuffer, int32_t nSize) {
    if (!pBuffer || nSize <= 0) return pBuffer;
    pBuffer[0] = '\0';
    return GetStringFromResource(0, pszKey ? pszKey : "", pBuffer, nSize);
}

// "/opt/conv.exe" gives "conv" and "a.tar.gz" gives "a.tar", as only the last extension goes. A
// null or empty path gives an empty name, and a long one is cut to nSize - 1 characters.
void GetProgramBaseName(const char *pszPath, char *pOut, size_t nSize) {
    if (!pOut || nSize == 0) return;
    pOut[0] = '\0';
    if (!pszPath || !*pszPath) return;
    std::string_view path(pszPath);
    size_t slash = path.rfind('/');
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // Without an extension (no '.' in the name after its first character)
    // the name is the whole base name.
    if (dot == std::string_view::npos || dot <= start) dot = path.size();
    copyBounded(pOut, nSize, path.substr(start, dot - start));
}

// Works in two steps: a failed exit is first counted in the status counters, then the run's
// current activity is updated for whoever displays it. Without a run neither happens. The result
// is nClass in every case.
int ReportAdapterEvent(int32_t nClass, int32_t nOrigin, int32_t nPhase, int32_t, uint16_t wAdapterType,
                       int32_t nResult, const char *pszProgram, MAPSTORUN *pRun) {
    if (nPhase == ADPEVENT_PHASE_AFTER && nOrigin == ADPEVENT_ORIGIN_EXIT) {
        // A negative result is a failure for every class. A program's positive result is one too
        // unless it is a warning code: 3 counts, 14 does not.
        bool failed = nResult < 0;
        if (nClass == ADPEVENT_CLASS_PROGRAM && nResult != 0 && !IsWarningCode(static_cast<uint16_t>(nResult)))
            failed = true;
        THREADPARAM *request = pRun ? pRun->pThreadParam : nullptr;
        if (failed && request) {
            FunctionFailureRecord record{};
            record.dwWatch = RequestWatch(request);
            record.dwInstance = static_cast<uint32_t>(RequestInstance(request));
            record.dwClass = nClass >= 1 && nClass <= 6 ? static_cast<uint32_t>(nClass) : 0;
            record.nReturnCode = nResult;
            record.wFlag = 0;
            if (pszProgram) {
                GetProgramBaseName(pszProgram, record.szName, sizeof record.szName);
            } else {
                int len = 0;
                GetAdptString(record.szName, wAdapterType, 2, FAILURE_NAME_LEN, &len);
                record.szName[FAILURE_NAME_LEN] = '\0';
            }
            // The status counters copy the record during the call.
            RequestSetWaitName(request, &record);
            DoStat(14, 0, request);
            // The record lives on this stack frame, so the request must not keep pointing at it
            // after the block ends.
            RequestSetWaitName(request, nullptr);
        }
    }
    if (!pRun) return nClass;

    // Cleared for every event, so a name remains only while an exit is under way; card calls and
    // finished activities show none.
    pRun->szActivityName[0] = '\0';
    if (nPhase == ADPEVENT_PHASE_BEFORE && nOrigin == ADPEVENT_ORIGIN_EXIT) {
        pRun->nActivity = nClass == 2 ? ACTIVITY_CLASS2_EXIT
                          : nClass == ADPEVENT_CLASS_PROGRAM ? ACTIVITY_PROGRAM_EXIT
                                                             : ACTIVITY_OTHER_EXIT;
        if (pszProgram) {
            GetProgramBaseName(pszProgram, pRun->szActivityName, FAILURE_NAME_LEN + 1);
        } else {
            char name[64] = "";
            int len = 0;
            GetAdptString(name, wAdapterType, 2, 20, &len);
            name[sizeof name - 1] = '\0';
            copyBounded(pRun->szActivityName, FAILURE_NAME_LEN + 1, name);
        }
    } else if (nPhase == ADPEVENT_PHASE_BEFORE && nOrigin == ADPEVENT_ORIGIN_CARD) {
        pRun->nActivity = nClass == 1 ? ACTIVITY_INPUT_CALL : ACTIVITY_OUTPUT_CALL;
    } else if (nPhase == ADPEVENT_PHASE_AFTER) {
        // Here the card position decides, not nClass: with 3 input cards, position 2 ends as input
        // and position 3 as output. This also covers the end of an exit.
        pRun->nActivity = static_cast<int32_t>(pRun->nActivityCard) < pRun->nInputCards ? ACTIVITY_INPUT_DONE
                                                                                         : ACTIVITY_OUTPUT_DONE;
    }
    return nClass;
}

}  // extern "C"
