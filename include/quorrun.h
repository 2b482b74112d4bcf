/*
 * Running maps from a command text: the run driver (RunAllMaps), the RUN
 * request entry (RunMap) with the texts of the run-time status codes, the
 * command-line parser, the start-up of the map-run environment in a process
 * that is not the launcher, the console helpers and the exit procedure that
 * the engine calls for a map's functions.
 *
 * A command text is a sequence of map names, each followed by the options
 * that apply to it ("orders -IF1 in.txt -OE1").  RunMap takes one in an
 * EXIT_CALL_BLOCK (dwSize 808, pInput/dwInputLen the text) and gives back
 * the return code (nReturnCode), its text (szMessage) and the RUN return
 * buffer (pResult/dwResultLen, released by the caller with free).
 *
 * Status codes: below 101 map return codes, 101 to 191 run-time codes of
 * this system (GetMessage gives their texts).
 */
#ifndef QUOR_QUORRUN_H
#define QUOR_QUORRUN_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "exitcall.h"
#include "maprun.h"
#include "quorexlib.h"
#include "quorio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the RUN request entry and the status texts (quorrun) ------------------ */
#define QUOR_MESSAGE_TEXT 97          /* characters of a status text */
#define RUN_CODE_FIRST 101
#define RUN_CODE_LAST 191

EXIT_CALL_BLOCK *RunMap(EXIT_CALL_BLOCK *block);
/* The text of a return code (map code or 101-191) into text (at least 99
 * bytes); at most 97 characters, always terminated.  Returns text. */
char *GetMessage(int32_t code, char *text);
/* szMessage = the text of nReturnCode, its first "%s" replaced by argument. */
void DoReturnMsg(EXIT_CALL_BLOCK *block, uint32_t flags, const char *argument);
/* The cards of a compiled map (released with free); 1, or 0. *cards must be
 * NULL on entry. */
int GetCardIOs(const char *mapPath, CARDINFO **cards, uint16_t *count, EXEOPTS *exeOpts, uint16_t *status);
/* The database information of a map's database card; 1, or 0. */
int GetDatabaseInfo(const char *mapPath, const char *cardName, void **info);

/* ---- the run driver (quorrun) ---------------------------------------------- */
/* Runs every map of the options in turn; the final code of the last map, 0
 * without maps, or the code of a failure that ended the call.  The options
 * then hold the RUN return buffer (pResponse, dwResponseLen). */
uint16_t RunAllMaps(RUNOPTIONS *options);
/* Pre-loaded maps for RUN requests of libraries loaded into the process. */
RUNMAPINSTANCE *InitializeRunMapInstance(const char *mapPath);
int FreeRunMapInstance(RUNMAPINSTANCE *instance);
EXIT_CALL_BLOCK *RunMapUsesInstance(EXIT_CALL_BLOCK *block, RUNMAPINSTANCE *instance, int use);
/* Zeroed options of a call of its own, with its zeroed console block (flag
 * 1 only for the interactive console), its own map-object list and run
 * flag 8. */
void InitRunOptions(RUNOPTIONS *options, RUNMAPINSTANCE *console, int consoleFlag);
/* Frees what the parser and the driver left in the map records of the
 * options (overrides, echo text, echo data, card arrays); FreeMapRecords
 * frees pMaps itself too. */
void FreeMapRecordParts(RUNOPTIONS *options);
void FreeMapRecords(RUNOPTIONS *options);
/* The sub-map blocks a run's RUN function made: card arrays freed, engine
 * handles returned to the run-map cache or unloaded; map objects that the
 * list does not keep destroyed (list NULL: every one). */
void ReleaseSubMaps(MAPSTORUN *run, IOFUNCTABLE *io, MAPOBJECTLIST *list);
/* The cards of the run's map, read through io (released with free), their
 * count in *count; NULL when they cannot be read: *code then holds the
 * run's return code (the engine's status, else 3) and a map that cannot be
 * opened is the run's cause, with the path tried and the system's error. */
CARDINFO *ReadRunMapCards(MAPSTORUN *run, IOFUNCTABLE *io, uint16_t *count, int *code);

/* Messages of RUN requests that log through the calling launcher run. */
int run_QKLogMsg(int number, const char *text, int instance, const char *source, int line);
extern LPFN_LOGMSG runmap_LogMsg;
/* The run-map cache entries a RUN request received (NULL: no cache). */
extern LPFN_GETRUNMAPHANDLE lpfnRunMapTableFn;
extern LPFN_DECUSAGERUNMAP lpfnDecUsageRunMapTableFn;
/* Profile information copied into each run's load options (NULL: none). */
extern void *pprofInfo;

/* ---- the run-map cache (quorrmap) -------------------------------------------- */
/* Maps started by RUN are loaded once and kept in a process-wide table keyed
 * by their path; each hand-out raises the entry's user count, which the run
 * lowers again at its end (DecUsageRunMapTable).  A map whose file changed
 * is loaded again.  Once the table holds its maximum, the idle entry used
 * least recently is replaced; while every entry is in use it grows. */
/* The first call: the cache on, its maximum (0 gives 300, clamped to 10 to
 * 10000), the two hooks in lpfnRunMapTableFn and lpfnDecUsageRunMapTableFn
 * and through the out-parameters (either may be NULL); 1.  Later calls
 * change nothing; 0. */
int InitializeRunMapTable(int32_t max, LPFN_GETRUNMAPHANDLE *lookup, LPFN_DECUSAGERUNMAP *release);
/* The engine handle of the map (loaded when needed), or 0 with *status set
 * (50 no memory, else the engine's code).  On success target->pCards gets
 * a private copy of the card array (released with free), *cardCount its
 * count, *exeOpts a copy of the map's options (may be NULL), *index the
 * entry; the entry's user count has been raised for the caller. */
int64_t GetRunMapHandle(const char *mapPath, uint16_t *cardCount, EXEOPTS *exeOpts, MAPSETBLOCK *target,
                        uint32_t *index, uint16_t *status);
/* Lowers the user count of entry index (once per successful lookup). */
void DecUsageRunMapTable(uint32_t index);
/* Unloads every map and empties the table (after the last run); 1. */
int DestroyRunMapTable(void);
/* Entries in the table, and its maximum. */
extern uint32_t dwRunMapTableCount;
extern uint32_t gnRunMapTableMax;
/* The load options of a map loaded on its own (platform-API map sets and
 * the cache), from its execution options: trace name "jod", no work-file
 * prefix; with restrictions the validation flags also take nRestrictions
 * (1 or 8), as the platform API does. */
void MapSetLoadOptions(LOADOPTIONS *options, CARDINFO *cards, uint16_t count, const EXEOPTS *exeOpts,
                       int restrictions);

/* ---- the command line (quorargs) --------------------------------------------- */
/* Parses a NUL-terminated command text into the options (see the header);
 * returns the text.  Errors: bParseError and wParseError (54-77). */
char *ParseArgs(char *text, RUNOPTIONS *options, int inCommandFile);
int AppendArg(MAPSTORUN *run, RUNOPTIONS *options, const char *text);
/* One map-name token into name (261 bytes); quoted receives "'" or "".  The
 * position after the token, or NULL when the name has more than 260
 * characters (name is then empty). */
char *GetParseArgFile(char *text, char *name, char *quoted);

/* Process-wide switches of the parser. */
extern int bListCardInfo, bEditCards, bFileTime, bAbort, nInterval, bHasInterval;

/* ---- map-run start-up and preparation helpers (quorinit) --------------------- */
/* Profile information handed to the engine (24 bytes). */
typedef struct PROFILEINFO {
    int16_t sFOn;           /*  0 "FON=" */
    int16_t sTOn;           /*  2 "TON=" */
    int16_t sFVal;          /*  4 "FVAL=" */
    int16_t sTVal;          /*  6 "TVAL=" */
    int16_t sFSOn;          /*  8 "FSON=" */
    int16_t sTSOn;          /* 10 "TSON=" */
    int32_t nDelimiter;     /* 12 "DLM=" */
    char   *pszOutputFile;  /* 16 the "OUT=" file name (szProfOutputFile) */
} PROFILEINFO;

int quorNewInitAPI(int tableSwitch);
void quorNewExitAPI(void);
void *quorInitAPI_Once(void *p);
int QuorInitAPI(void);
void QuorExitAPI(void);
/* 1, or 0 when a path of the map's settings does not fit the run's field. */
int InitStuff(MAPSTORUN *run, int cardSwitch);
int GetArgsFromFile(RUNOPTIONS *options);
int SortEchoData(MAPSTORUN *run);
char *FixDirString(char *path);
int ReturnToHomeDirectory(const char *path);
/* The text after a leading -N= option, its value into name (nameSize bytes);
 * a value that does not fit is refused: name empty, the text returned as it
 * stands. */
char *GetINIFile(char *text, char *name, size_t nameSize);
char *GetProfileFlags(char *text, PROFILEINFO **profile);

extern int gbQuorAPIinited;   /* the map-run environment of the process is up */
extern int gbQuorShmLeft;     /* the process has left the registry (mainExit) */
extern char szProfOutputFile[262];

/* ---- the console (quorcons) ---------------------------------------------------- */
int32_t MapStatusProc(void *ignored, const char *text, void *record);
/* 1 when the process's runs are to stop: the launcher stops, or the map-run
 * console's Control-C asked for it. */
int RunStopRequested(void);
/* The time a stop gives running maps (program exits, library calls, delays)
 * before it ends them, in seconds ([Launcher] StopGraceSeconds, default 10). */
extern int gnStopGraceSeconds;
/* Sleeps ms milliseconds, cut short when RunStopRequested: 1 when the whole
 * time was slept, 0 (at once) when the runs stop. */
int RunStopSleepMs(int64_t ms);
/* The stop's grace for running maps begins now: the launcher calls it
 * where a stop is asked, Control-C's handler when it is pressed (a later
 * call changes nothing).  Every wait of the grace counts from this one
 * moment, so that what the stop ends and what the map is told agree. */
void RunStopGraceBegins(void);
/* Milliseconds since the stop's grace began (a stop asked without it
 * begins it now), or -1 while no stop is asked (RunStopRequested). */
int64_t RunStopGraceSinceMs(void);
/* The stop's grace in milliseconds, counted from its start: the configured
 * grace, or as much of it as had passed when RunStopGraceCut ended it. */
int64_t RunStopGraceMs(void);
/* A second stop signal: the grace ends now, so that what counts from its
 * end (the programs' SIGTERM and SIGKILL, the wait for the runs they end)
 * counts from this moment.  1 when it ended the grace, 0 when no stop was
 * asked or the grace had already ended. */
int RunStopGraceCut(void);
/* 1 once the stop's grace has passed: a program exit still running is
 * then ended.  Never 0 again once 1. */
int RunStopGraceElapsed(void);
/* 1 once running maps are to end: RunStopGraceElapsed, or the map-run
 * console's Control-C asked; 0 before.  A program exit that the stop
 * ended (RunStopGraceElapsed) therefore always finds its map told to
 * stop, and its run ends as stopped, never as failed. */
int RunStopGraceOver(void);
/* The status procedure of runs without a console: 0 (stop) once
 * RunStopGraceOver, else 1: a map goes on through the stop's grace, so that
 * one that ends within it (its program exit, library call or delay done)
 * commits its work instead of running again at the next start. */
int32_t RunStopStatusProc(void *ignored, const char *text, void *record);
/* -L and -E in place of the run: ListCardInfo 1 listed, or 0 with the
 * run's return code in *code, the map failing as its run would
 * (ReadRunMapCards); EditCards edits nothing: 0 with that code, or with 56
 * and the run's cause saying the map was not run. */
int ListCardInfo(MAPSTORUN *run, int *code);
int EditCards(MAPSTORUN *run, int *code);
void DoHelp(int group);
int DoExtendedHelpUsage(const char *text);
int CCHandler(void);
int InitPortStuff(void);
void mainExit(int status);
/* Formats a resource text with the values given, in order: each %d (with an
 * optional 0 flag and width) takes the next number, each %s the next text,
 * %% gives %; anything else is copied as it stands.  At most size - 1
 * characters and a NUL. */
typedef struct RESARG {
    long        nValue;
    const char *pszText;     /* NULL: the argument is nValue */
} RESARG;
size_t FormatResourceText(char *out, size_t size, const char *format, const RESARG *args, int count);

extern volatile int bQuorCCAbort;
extern volatile int bDone;
extern int bUsage, nUpdateInterval;
extern time_t tmStart;
extern uint32_t dwstartms;
extern int32_t ms[11];

/* ---- the exit procedure (quorexit) --------------------------------------------- */
/* Map-function kinds. */
#define EXIT_KIND_EXIT 1
#define EXIT_KIND_UNSUPPORTED 2
#define EXIT_KIND_RUN 3
#define EXIT_KIND_DBQUERY 4
#define EXIT_KIND_DBLOOKUP 5
#define EXIT_KIND_GET 6
#define EXIT_KIND_PUT 7
#define EXIT_KIND_PARSER 8
#define EXIT_KIND_LIBRARY 9
#define RUN_MAPNAME_AREA 264    /* RUN: the map-name area at the start of pInput */

int32_t QuorExitProc(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block);
int32_t QuorExitProcEx(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block);
int32_t DoResAliasExits(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block);
int32_t DoRunExit(IOSTATE *io, char *map, char *second, EXIT_CALL_BLOCK *block);
/* Calls the external parser entry of the row at the start of the parser
 * record at pContext (a u16, 0 to 18); a row outside the table or a parser
 * that cannot be loaded leaves -99999. */
void InvokeExternalParser(EXIT_CALL_BLOCK *block);

#ifdef __cplusplus
}

/* The run counter of the process (run and file names), under gmtTmpName. */
extern unsigned uUniqueFile;

/* The number after n of a counter that numbers runs (their instance and the
 * names of their files): 1 to INT32_MAX, then 1 again.  Those numbers are
 * written as signed 32-bit values (file names, journal records, the message
 * log, exit call blocks), where a negative one names no run of the sweep's
 * and -1 or 0 would be "no run"; a number comes round again only after two
 * thousand million runs, long after its run ended. */
inline unsigned NextRunNumber(unsigned n) { return n >= 0x7FFFFFFFu ? 1u : n + 1u; }

static_assert(sizeof(PROFILEINFO) == 24, "PROFILEINFO is 24 bytes");
static_assert(offsetof(PROFILEINFO, nDelimiter) == 12, "PROFILEINFO.nDelimiter");
static_assert(offsetof(PROFILEINFO, pszOutputFile) == 16, "PROFILEINFO.pszOutputFile");
#endif

#endif
