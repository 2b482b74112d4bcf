// quoraudset - the two settings sections of the audit log: the map's
// settings (audit, trace, work space, century, validation, retry, burst
// restart, warnings) and the settings of every card.
#include <string>

#include "quoradpt.h"
#include "quorcard.h"
#include "quoraudit.h"
#include "quoraudit_int.h"

namespace {

using namespace quoraudit;

// Maps a section's level code to the word shown in the log. The same codes go to says, which
// decides whether a section is written at all. Zero and every code above 3 read as "Never".
const char *sectionLevel(uint32_t level) {
    switch (level) {
    case 1: return "Always";
    case 2: return "OnError";
    case 3: return "OnWarningOrError";
    default: return "Never";
    }
}

// Expects the bare level code. The data burst setting carries a flag above its low 16 bits, so the
// caller masks that off first; unmasked, 0x10001 would fall to the default and read "Never"
// instead of "Always".
const char *burstLevel(uint32_t level) {
    switch (level) {
    case 1: return "Always";
    case 2: return "OnBurstError";
    case 3: return "OnBurstWarningOrError";
    default: return "Never";
    }
}

// The directory and file parts of an alias text or, without one, of a path.
void parts(const char *alias, const char *path, std::string *directory, std::string *file) {
    // An empty alias counts as none, so the path is then used. The results are raw text, and the
    // callers pass them through escMasked before they reach the log.
    splitPath(alias && *alias ? alias : path, directory, file);
}

// Writes the audit log's own settings. A log kept in memory has no directory or file name, so that
// branch closes the MapAudit element itself and returns.
void auditPart(IOSTATE *io, const MAPSTORUN *run) {
    const EXEOPTS &o = run->exeOpts;
    // The data burst setting holds two things: the level in the low 16 bits and the size
    // validation choice in bit 0x10000. A value of 0x10002 gives "OnBurstError" with
    // "TooLongTooShort".
    put(io, format("<MapAudit switch=\"ON\">\n   <Log executionsummary=\"%s\" databurst=\"%s\" databurst_sizevalidation=\"%s\" executionburst=\"%s\" mapsettings=\"%s\" datasettings=\"%s\"/>\n",
                   sectionLevel(run->nAuditSummary), burstLevel(run->nAuditDataBurst & 0xFFFFu),
                   (run->nAuditDataBurst & 0x10000u) ? "TooLongTooShort" : "WrongSize",
                   burstLevel(run->nAuditExecBurst), sectionLevel(run->nAuditMapSettings),
                   sectionLevel(run->nAuditDataSettings)));
    if (run->bAuditMemory) {
        put(io, format("   <Location type=\"Memory\" action=\"%s\">\n   </Location>\n</MapAudit>\n",
                       run->bAuditToCaller ? "Sized" : "!Sized"));
        return;
    }
    std::string directory, file;
    parts(run->pszAuditAlias, run->szAuditPath, &directory, &file);
    // The options only choose the type and prefix labels. The directory and file shown come from
    // the alias or path of this run, also when the label says "Map" or "Default".
    put(io, format("   <Location type=\"File\" action=\"%s\">\n      <Directory type=\"%s\">%s</Directory>\n      <FileName type=\"%s\" prefix=\"%s\">%s</FileName>\n   </Location>\n</MapAudit>\n\n",
                   run->bAuditAppend ? "Append" : "Create", o.bAuditInMapDir ? "Map" : "Custom",
                   escMasked(directory).c_str(), o.bAuditDefaultName ? "Default" : "Custom",
                   o.bAuditUnique ? "Unique" : "MapName", escMasked(file).c_str()));
}

void tracePart(IOSTATE *io, const MAPSTORUN *run) {
    const EXEOPTS &o = run->exeOpts;
    const LOADOPTIONS &lo = run->loadOptions;
    // The trace counts as off only when the load flags are zero and the option is unset. With the
    // option set and no flags, the section says ON and its input, output and summary parts all say
    // OFF.
    if (lo.bTraceFlags == 0 && !o.bTrace) {
        put(io, "<MapTrace switch=\"OFF\"></MapTrace>\n\n");
        return;
    }
    std::string directory, file;
    parts(run->pszTraceAlias, run->szTracePath, &directory, &file);
    put(io, "<MapTrace switch=\"ON\">\n");
    put(io, format("   <Location type=\"File\">\n      <Directory type=\"%s\">%s</Directory>\n      <FileName type=\"%s\">%s</FileName>\n   </Location>\n",
                   o.bTraceInMapDir ? "Map" : "Custom", escMasked(directory).c_str(),
                   o.bTraceDefaultName ? "Default" : "Custom", escMasked(file).c_str()));
    if (lo.bTraceFlags & LOADTRACE_INPUTS) {
        put(io, "   <InputTrace switch=\"ON\">\n");
        // A single card number takes precedence over a range, and one non-zero bound is enough for
        // a range: from 5 and to 0 is still written as a range. With all three at zero the detail
        // is "All".
        if (lo.wInTraceCard)
            put(io, format("      <Detail type=\"Card\">\n         <CardNumber>%d</CardNumber>\n      </Detail>\n",
                           lo.wInTraceCard));
        else if (lo.nTraceFrom || lo.nTraceTo)
            put(io, format("      <Detail type=\"Range\">\n         <Start>%d</Start>\n         <End>%d</End>\n      </Detail>\n",
                           lo.nTraceFrom, lo.nTraceTo));
        else
            put(io, "      <Detail type=\"All\">\n      </Detail>\n");
        put(io, "   </InputTrace>\n");
    } else {
        put(io, "   <InputTrace switch=\"OFF\"></InputTrace>\n");
    }
    if (lo.bTraceFlags & LOADTRACE_OUTPUTS) {
        put(io, "   <OutputTrace switch=\"ON\">\n");
        // Outputs know only one card or all of them; there is no range here as there is for
        // inputs.
        if (lo.wOutTraceCard)
            put(io, format("      <Detail type=\"Card\">\n         <CardNumber>%d</CardNumber>\n      </Detail>\n",
                           lo.wOutTraceCard));
        else
            put(io, "      <Detail type=\"All\">\n      </Detail>\n");
        put(io, "   </OutputTrace>\n");
    } else {
        put(io, "   <OutputTrace switch=\"OFF\"></OutputTrace>\n");
    }
    put(io, (lo.bTraceFlags & LOADTRACE_SUMMARY) ? "   <SummaryTrace switch=\"ON\"></SummaryTrace>\n"
                                                 : "   <SummaryTrace switch=\"OFF\"></SummaryTrace>\n");
    put(io, "</MapTrace>\n\n");
}

// Both branches leave the WorkSpace element open, because the paging block at the end applies to
// memory and file work space alike and closes it.
void workPart(IOSTATE *io, const MAPSTORUN *run) {
    const EXEOPTS &o = run->exeOpts;
    if (run->bWorkMemory) {
        put(io, "<WorkSpace>\n   <Location type=\"Memory\">\n   </Location>\n");
    } else {
        std::string directory, file;
        // The alias stands whole as the directory and is not split. The file part from splitPath
        // is not printed, since the FileName element carries only a type and a prefix.
        if (run->pszWorkAlias && *run->pszWorkAlias)
            directory = run->pszWorkAlias;
        else
            splitPath(run->szWorkName, &directory, &file);
        // Work files with unique names are reported as "Delete" even when the delete setting
        // itself is off.
        put(io, format("<WorkSpace>\n   <Location type=\"File\" action=\"%s\">\n      <Directory type=\"%s\">%s</Directory>\n      <FileName type=\"Default\" prefix=\"%s\"></FileName>\n   </Location>\n",
                       run->bWorkDelete || run->bWorkUnique ? "Delete" : "Create",
                       o.bWorkInMapDir ? "Map" : "Custom", escMasked(directory).c_str(),
                       run->bWorkUnique ? "Unique" : "MapName"));
    }
    // The page size is divided by 1024 for the log, so 65536 is shown as 64. The division is
    // integral and drops any remainder.
    put(io, format("   <Paging>\n      <PageSize>%d</PageSize>\n      <PageCount>%d</PageCount>\n   </Paging>\n</WorkSpace>\n\n",
                   run->loadOptions.nPageSize / 1024, run->loadOptions.wPageCount));
}

void validationPart(IOSTATE *io, const MAPSTORUN *run) {
    const LOADOPTIONS &lo = run->loadOptions;
    if (!run->exeOpts.bValidation) {
        put(io, "<CustomValidation switch=\"OFF\"></CustomValidation>\n\n");
        return;
    }
    // A set bit means that kind of error is ignored, so zero flags show "Validate" for all three
    // kinds.
    auto check = [&](uint8_t flag) { return (lo.bValidFlags & flag) ? "Ignore" : "Validate"; };
    put(io, format("<CustomValidation switch=\"ON\">\n   <OnValidationError>%s</OnValidationError>\n   <RestrictionError>%s</RestrictionError>\n   <SizeError>%s</SizeError>\n   <PresentationError>%s</PresentationError>\n</CustomValidation>\n\n",
                   lo.wValidation ? "Stop" : "Continue", check(LOADVALID_R), check(LOADVALID_S), check(LOADVALID_P)));
}

// The word holds two sets of eight bits: the low byte marks warnings that fail the run, and bits
// 16 to 23 mark those that are ignored. A warning with neither bit set is reported as "Warn".
void warningsPart(IOSTATE *io, const MAPSTORUN *run) {
    const uint32_t f = run->dwFailIgnore;
    if (run->exeOpts.bEveryWarning) {
        // One action for all warnings is recognised only by an exact match of the whole word. 0xFF
        // is "Fail" and 0xFF0000 is "Ignore"; a partial or mixed value such as 0xFF00FF reads
        // "Warn".
        put(io, format("<Warnings type=\"Every\" action=\"%s\"></Warnings>\n\n",
                       f == 0xFFu ? "Fail" : f == 0xFF0000u ? "Ignore" : "Warn"));
        return;
    }
    struct Warning {
        const char *text;
        int bit;
    };
    // The rows stand in the order they are printed, not in bit order, so each row names its own
    // bit. The four writes below take the rows in pairs; a row added here must also be added
    // there.
    static constexpr Warning kWarnings[8] = {
        {"One or more outputs was invalid", 0},     {"Page usage count error", 1},
        {"Input valid but unknown data found", 2},  {"Output valid but unknown data found", 6},
        {"Output type in error", 3},                {"Input type contains errors", 5},
        {"Output type contains errors", 4},         {"Too few pages requested, more allocated", 7}};
    // Takes a row of the table, not a bit number. Row 3 has bit 6, so it tests 0x40 for "Fail" and
    // then 0x400000 for "Ignore"; when both are set, "Fail" wins. With f at 0x40001, row 0 says
    // "Fail", row 2 says "Ignore" and the others say "Warn".
    auto action = [&](int i) {
        const int bit = kWarnings[i].bit;
        return (f & (1u << bit)) ? "Fail" : (f & (0x10000u << bit)) ? "Ignore" : "Warn";
    };
    auto text = [&](int i) { return kWarnings[i].text; };
    put(io, format("<Warnings type=\"Custom\">\n   <warning>%s</warning>   <action>%s</action>\n   <warning>%s</warning>      <action>%s</action>\n",
                   text(0), action(0), text(1), action(1)));
    put(io, format("   <warning>%s</warning>   <action>%s</action>\n   <warning>%s</warning>   <action>%s</action>\n",
                   text(2), action(2), text(3), action(3)));
    put(io, format("   <warning>%s</warning>      <action>%s</action>\n   <warning>%s</warning>      <action>%s</action>\n",
                   text(4), action(4), text(5), action(5)));
    put(io, format("   <warning>%s</warning>      <action>%s</action>\n   <warning>%s</warning>      <action>%s</action>\n</Warnings>\n\n",
                   text(6), action(6), text(7), action(7)));
}

// ---- data settings -------------------------------------------------------------

const char *onSuccess(bool input, uint16_t value) {
    // The codes are those OverrideCards leaves in wOnSuccess: 0, 1, 2 or 4. Their meaning depends
    // on the direction: 1 is "Delete" for an input but "!Create" for an output, and 4 has a word
    // of its own only for outputs.
    if (input) return value == 2 ? "KeepOnContent" : value == 1 ? "Delete" : "Keep";
    switch (value) {
    case 2: return "CreateOnContent";
    case 1: return "!Create";
    case 4: return "Append";
    default: return "Create";
    }
}

// The codes are compared as whole values and not as bits, so 3 is not "Map" plus "Burst" but falls
// to "Rule", as 0 does.
const char *scope(uint16_t value) {
    switch (value) {
    case 1: return "Map";
    case 2: return "Burst";
    case 4: return "Card";
    default: return "Rule";
    }
}

// Writes one card. The index c runs over inputs and outputs together with the inputs first, and
// output numbers start again at 1: with two inputs, c = 2 is output card 1.
void cardSettings(IOSTATE *io, MAPSTORUN *run, int c) {
    CARDSTATE *cs = &run->pCardStates[c];
    const CARDINFO *ci = &run->loadOptions.pCards[c];
    const bool input = c < run->nInputCards;
    if (input)
        put(io, format("\n<InputData card=\"%d\"   CardMode=\"%s\"   WorkArea=\"%s\">\n", c + 1,
                       cs->bResourceManaged ? "Burst" : "Integral", (ci->bFlags & CARDFLAG_REUSE_WORK) ? "Reuse" : "!Reuse"));
    else
        put(io, format("\n<OutputData card=\"%d\">\n", c - run->nInputCards + 1));

    // A backup file that could not be opened cleared the setting; the audit
    // shows what was configured.
    if (cs->wBackupSaved != 0) cs->wBackup = cs->wBackupSaved;
    // A backup setting without a path text is shown as OFF.
    if (cs->wBackup && ci->szKText[0]) {
        const char *path = resourceText(ci, 1);
        // Bit 1 means always, and without it the backup is made on error; bit 4 means append. So 5
        // reads "Always" and "Append", and 2 reads "OnError" and "Create". The card's second
        // resource text is preferred over the plain path.
        put(io, format("   <Backup switch=\"ON\"   when=\"%s\"   action=\"%s\">\n      <Path>%s</Path>\n   </Backup>\n",
                       (cs->wBackup & 1) ? "Always" : "OnError", (cs->wBackup & 4) ? "Append" : "Create",
                       escMasked(path ? path : ci->szKText).c_str()));
    } else {
        put(io, "   <Backup switch=\"OFF\"></Backup>\n");
    }

    // Starts empty so that the attribute is still well formed if the lookup leaves no name.
    char adapter[51] = "";
    int length = 0;
    GetAdptString(adapter, ci->wAdapter, 0, static_cast<int>(sizeof adapter), &length);
    const char *resource = resourceText(ci, 0);
    // Opens Source or Target and leaves it open, so that the retry element lands inside it. The
    // last write of this function closes it together with the card's element.
    put(io, format("   <%s adapter=\"%s\" OnSuccess=\"%s\" OnFailure=\"%s\" Scope=\"%s\" Warnings=\"%s\">\n      <Resource>%s</Resource>\n",
                   input ? "Source" : "Target", esc(adapter).c_str(), onSuccess(input, cs->wOnSuccess),
                   CardRollsBack(cs, ci) ? "Rollback" : "Commit", scope(cs->wScope), cs->bWarnFail ? "Fail" : "Ignore",
                   escMasked(resource ? resource : ci->szSource).c_str()));
    // Needs both numbers: three attempts with an interval of 0 are shown as OFF.
    if (cs->nRetries && cs->nRetryInterval)
        put(io, format("      <Retry switch=\"ON\">\n         <MaxAttempts>%d</MaxAttempts>\n         <Interval>%d</Interval>\n      </Retry>\n",
                       cs->nRetries, cs->nRetryInterval));
    else
        put(io, "      <Retry switch=\"OFF\"></Retry>\n");
    put(io, input ? "   </Source>\n</InputData>\n" : "   </Target>\n</OutputData>\n");
}

}  // namespace

extern "C" {

// Writes the map settings section when the log is open and the section's level suits the outcome
// of the run. It returns 1 on every path, so a skipped section is no error for the caller.
int DoMapSettings(IOFUNCTABLE *table) {
    IOSTATE *io = stateOf(table);
    MAPSTORUN *run = runOf(io);
    // Must come before the run is used: stateOf and runOf pass a missing table or state on as
    // nullptr, and auditOpen is false for a missing run.
    if (!auditOpen(io)) return 1;
    if (!says(run->nAuditMapSettings, outcomeOf(run->dwFailIgnore, run->wStatus))) return 1;
    const EXEOPTS &o = run->exeOpts;
    run->bAuditWritten = 1;
    put(io, "\n<MapSettings>\n\n");
    auditPart(io, run);
    tracePart(io, run);
    workPart(io, run);
    if (run->loadOptions.wCentury)
        put(io, format("<SlidingCentury switch=\"ON\">%d</SlidingCentury>\n\n", run->loadOptions.wCentury));
    else
        put(io, "<SlidingCentury switch=\"OFF\"></SlidingCentury>\n\n");
    validationPart(io, run);
    if (o.bMapRetry)
        put(io, format("<Retry switch=\"ON\">\n   <MaxAttempts>%d</MaxAttempts>\n   <Interval>%d</Interval>\n</Retry>\n\n",
                       run->nRetryCount, run->nRetryInterval));
    else
        put(io, "<Retry switch=\"OFF\"></Retry>\n\n");
    if (o.bBurstRestart) {
        // The stored value is one higher than the number shown, which leaves 0 free for "S". A
        // stored 1 is written as "0" and a stored 5 as "4".
        const std::string value = o.usRestartValue == 0 ? std::string("S") : std::to_string(o.usRestartValue - 1);
        put(io, format("<BurstRestart switch=\"ON\">%s</BurstRestart>\n\n", value.c_str()));
    } else {
        put(io, "<BurstRestart switch=\"OFF\"></BurstRestart>\n\n");
    }
    warningsPart(io, run);
    put(io, "</MapSettings>\n");
    return 1;
}

// The counterpart of DoMapSettings for cards, with its own level setting and the same return value
// of 1 throughout.
int DoCardSettings(IOFUNCTABLE *table) {
    IOSTATE *io = stateOf(table);
    MAPSTORUN *run = runOf(io);
    // The order of the two tests matters: says reads the run, which may be missing until auditOpen
    // has confirmed it.
    if (!auditOpen(io) || !says(run->nAuditDataSettings, outcomeOf(run->dwFailIgnore, run->wStatus))) return 1;
    run->bAuditWritten = 1;
    put(io, "\n<DataSettings>\n");
    // Without card states or card records the section is still written, as an empty DataSettings
    // element.
    if (run->pCardStates && run->loadOptions.pCards)
        for (int c = 0; c < run->loadOptions.nCards; ++c) cardSettings(io, run, c);
    put(io, "\n</DataSettings>\n");
    return 1;
}

}  // extern "C"
