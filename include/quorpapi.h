/*
 * The platform API: map sets and instances for libraries loaded into the
 * launcher's process and for programs linked with the map-run code
 * (libquormapr).  A compiled map is loaded once as a map set, from its file
 * or from an image of it in memory, and run many times, with its cards set
 * by the caller and card data passed in memory.
 *
 * Calling order: InitPAPI, LoadMapSet, then RunMapSet any number of times,
 * or LoadMapInstance, RunMapInstance (or DebugMapInstance) any number of
 * times and FreeMapInstance; FreeEchoData after each run that returned
 * data; FreeMapSet; ExitPAPI.  InitPAPI and ExitPAPI are counted: the API
 * is set up by the first InitPAPI and torn down by the ExitPAPI that
 * matches it.  Runs may come from several threads at once.
 *
 * Card data in memory (ECHODATA): the inputs list gives the data of input
 * cards (card numbers from 1 among the inputs); the outputs list names
 * output cards (from 1 among the outputs) whose data the run returns, and
 * card number 0 for the run's audit log.  After a run the outputs list's
 * buffer holds everything returned and each entry points into it; the
 * caller releases it with FreeEchoData.
 */
#ifndef QUOR_QUORPAPI_H
#define QUOR_QUORPAPI_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "exeopts.h"
#include "maprun.h"
#include "quorio.h"
#include "quorresname.h"
#include "vpibase.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAPINSTANCE_SIZE 64
#define MAPINSTANCE_STATUS_LEN 48
#define ECHODATA_SIZE 24
#define ECHODATAENTRY_SIZE 16

/* An engine instance of a map set, 64 bytes. */
typedef struct MAPINSTANCE {
    MAPSETBLOCK *pMapSet;           /*  0 */
    int64_t      hInstance;         /*  8  the engine's instance (GetInstance) */
    uint8_t      bStatusArea[MAPINSTANCE_STATUS_LEN]; /* 16  status area of the instance's runs */
} MAPINSTANCE;

/* One card's data, 16 bytes. */
typedef struct ECHODATAENTRY {
    char     *pData;                /*  0 */
    uint32_t  dwLength;             /*  8 */
    uint16_t  wCard;                /* 12  from 1 within its direction; output 0: the audit log */
    uint16_t  wReserved;            /* 14 */
} ECHODATAENTRY;

/* A list of card data, 24 bytes. */
typedef struct ECHODATA {
    char          *pBuffer;         /*  0  output lists: what the run returned (FreeEchoData) */
    ECHODATAENTRY *pEntries;        /*  8 */
    uint16_t       wEntries;        /* 16 */
    uint16_t       wReserved[3];    /* 18 */
} ECHODATA;

/* Sets the API up (the first call) or counts a further user.  aliasFile
 * (may be NULL) names a resource-alias file to load (a later call reloads
 * it).  0; 1 when the resource manager's table cannot be made or the alias
 * file is refused; 179 when the map-run environment cannot be started; a
 * registry code when the process cannot join the registry. */
int InitPAPI(const char *aliasFile);
/* Ends one use; the last one tears the API down. */
void ExitPAPI(void);
/* Reloads the alias table; 1 when none is loaded or the file is refused. */
int RefreshResourceNames(const char *aliasFile);

/* Loads a map set from the file mapPath, or, with an image (imageLength
 * bytes of a compiled map), from memory: mapPath then names the directory
 * the map's runs work in (NULL or relative: the current directory).  The
 * map's options come back in *exeOpts (1224 bytes), its cards in *cards
 * with their count; the three are the caller's until FreeMapSet.  NULL on
 * failure, with *status the engine's code (0xFFFF before the engine was
 * reached). */
RUNMAPINSTANCE *LoadMapSet(const char *mapPath, EXEOPTS **exeOpts, CARDINFO **cards, uint16_t *cardCount,
                           uint16_t *status, const void *image, uint32_t imageLength);
/* Releases a map set with its cards, and exeOpts (may be NULL); 1. */
int FreeMapSet(RUNMAPINSTANCE *mapSet, EXEOPTS *exeOpts);
/* An engine instance of a map set; NULL on failure. */
MAPINSTANCE *LoadMapInstance(RUNMAPINSTANCE *mapSet);
/* The same, with the engine status procedure of the API and the instance's
 * status area as its context. */
MAPINSTANCE *LoadMapInstanceEx(RUNMAPINSTANCE *mapSet, LPFN_RUNSTATUSPROC *statusProc, void **statusContext);
/* 1 (also for NULL); 0 when the instance cannot be released now. */
int FreeMapInstance(MAPINSTANCE *instance);

/* One run of a map set: exeOpts and cards (cardCount of them) as LoadMapSet
 * gave them or as the caller changed them (NULL or 0: the map's own), card
 * data in and out (either may be NULL), and the status text into message
 * (messageSize bytes, may be 0).  The map's return code, 50 or 70 when the
 * run cannot be prepared (70 also for card data naming a card the map does
 * not have, or one card twice), 0xFFFF without a map set or instance, or
 * a run-time code (101-191). */
uint16_t RunMapSet(RUNMAPINSTANCE *mapSet, EXEOPTS *exeOpts, CARDINFO *cards, uint16_t cardCount, ECHODATA *inputs,
                   ECHODATA *outputs, char *message, uint32_t messageSize);
/* The same through an instance; mapObject (may be NULL) is the caller's map
 * object, which gets an instance number (property 101) when it has none. */
uint16_t RunMapInstance(MAPINSTANCE *instance, VPIHANDLE mapObject, EXEOPTS *exeOpts, CARDINFO *cards,
                        uint16_t cardCount, ECHODATA *inputs, ECHODATA *outputs, char *message,
                        uint32_t messageSize);
/* The same with breakpoints: the run stops (status 1) before the records the
 * callbacks name.  Debug runs are taken one at a time. */
uint16_t DebugMapInstance(MAPINSTANCE *instance, VPIHANDLE mapObject, EXEOPTS *exeOpts, CARDINFO *cards,
                          uint16_t cardCount, ECHODATA *inputs, ECHODATA *outputs, char *message,
                          uint32_t messageSize, const DEBUGCALLBACKS *callbacks);
/* The run behind the three above: with a map set, or else an instance. */
uint16_t CallRunMap(VPIHANDLE mapObject, RUNMAPINSTANCE *mapSet, MAPINSTANCE *instance, EXEOPTS *exeOpts,
                    CARDINFO *cards, uint16_t cardCount, ECHODATA *inputs, ECHODATA *outputs, char *message,
                    uint32_t messageSize);
/* Releases what a run returned in an output list; 1. */
int FreeEchoData(ECHODATA *echoData);

/* The engine status procedure of map sets: reports the run's progress on
 * its map object and answers whether the map goes on (nonzero) or stops. */
int32_t PAPIStatusProc(void *io, const char *text, void *record);

/* The stream over a compiled map's image (slot 0 of the I/O state) that
 * takes the place of open, seek, read and close while a map set is loaded
 * from memory.  Seeks stay inside the image. */
int32_t runquorOpen(IOSTATE *io, const char *name, uint16_t type, uint16_t flags);
int32_t runquorSeek(IOSTATE *io, int32_t handle, int32_t offset, uint16_t whence);
int32_t runquorRead(IOSTATE *io, int32_t handle, void *buffer, uint32_t length);
int32_t runquorClose(IOSTATE *io, int32_t handle, int32_t keepOpen);

/* An I/O table whose open, seek, read and close go to the stream over an
 * image (imageLength bytes, borrowed: it must outlive the table), for
 * reading a compiled map from memory; released with FreeQuorIO.  NULL when
 * none can be made. */
IOFUNCTABLE *ImageStreamIO(const void *image, uint32_t imageLength);
/* The resource-manager table the API made (NULL before InitPAPI and after
 * the last ExitPAPI); inside the launcher never the launcher's own. */
void *PapiResourceTable(void);

/* The resource-alias table of the process (the launcher's, or the one the
 * API loaded), NULL when none is loaded. */
extern RESALIASTABLE *mrah;
/* The breakpoints of the debug run in progress, NULL otherwise. */
extern const DEBUGCALLBACKS *lpGlobalDebugCallBacks;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(MAPINSTANCE) == MAPINSTANCE_SIZE, "MAPINSTANCE is 64 bytes");
static_assert(offsetof(MAPINSTANCE, hInstance) == 8, "MAPINSTANCE.hInstance");
static_assert(offsetof(MAPINSTANCE, bStatusArea) == 16, "MAPINSTANCE status area");
static_assert(sizeof(ECHODATAENTRY) == ECHODATAENTRY_SIZE, "ECHODATA entry is 16 bytes");
static_assert(offsetof(ECHODATAENTRY, dwLength) == 8, "ECHODATA entry length");
static_assert(offsetof(ECHODATAENTRY, wCard) == 12, "ECHODATA entry card");
static_assert(sizeof(ECHODATA) == ECHODATA_SIZE, "ECHODATA is 24 bytes");
static_assert(offsetof(ECHODATA, pEntries) == 8, "ECHODATA entries");
static_assert(offsetof(ECHODATA, wEntries) == 16, "ECHODATA entry count");

#endif
