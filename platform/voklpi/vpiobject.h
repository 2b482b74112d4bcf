/* vpiobject.h - map, card and adapter objects with their properties.
 *
 * A map object stands for one compiled map while it runs (or while a watch
 * waits for its triggers): its cards as card objects, each card's adapter
 * object with the adapter's command, mode and data streams, the status
 * procedure the map was created with, and the events the run reports.
 * Objects keep properties by number: integers, texts, pointers and objects.
 * A property never set reads as 0, an empty text or NULL, without error. */
#ifndef VPIOBJECT_H
#define VPIOBJECT_H

#include "vpibase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the records the map objects keep copies of (the card records of
 * the engine and the map's execution options). */
#define VPI_CARDINFO_SIZE 8072u
#define VPI_EXEOPTS_SIZE  1224u

/* Status procedure stored with a map object; called by
 * vpiMapStatusProcedure with the context given at creation. 0 stops. */
typedef int (*VPI_MAP_STATUS_PROC)(void* context, const char* text, void* record);

/* Properties of adapter objects used by the system. */
#define VPI_PROP_MAP_RESULT       0    /* map: the map's result (integer) */
#define VPI_PROP_MAP_INSTANCE   101    /* map: instance number (integer) */
#define VPI_PROP_ADAPTER_MODE   305    /* adapter: 17 GET, 18 PUT, 19 DBLOOKUP, 20 DBQUERY */
#define VPI_PROP_ADAPTER_CMD    318    /* adapter: command text */
#define VPI_PROP_OUTPUT_STREAM  319    /* adapter: stream written to the adapter (object) */
#define VPI_PROP_INPUT_STREAM   320    /* adapter: stream read from the adapter (object) */
#define VPI_PROP_ADAPTER_CARD   321    /* adapter: card kind (integer, preset) */
#define VPI_PROP_DB_QUERY       322    /* adapter: query of a DBQUERY or DBLOOKUP (text) */
#define VPI_PROP_DB_DATA        325    /* adapter: DBQUERY/DBLOOKUP data (pointer to a text);
                                          database cards: their database information */
#define VPI_PROP_ALIASES        327    /* adapter: the resource-name alias table (pointer) */
#define VPI_PROP_DB_SETTINGS    328    /* adapter: the run's database settings (text) */

/* Map events reported by the run (vpiMapReportEvent). */
#define VPI_MAPEVENT_PROGRESS_IN   1
#define VPI_MAPEVENT_INPUT_CARD    2
#define VPI_MAPEVENT_PROGRESS_OUT  4
#define VPI_MAPEVENT_OUTPUT_CARD   8
#define VPI_MAPEVENT_BURST_START  16
#define VPI_MAPEVENT_RUN_START    64

/* Creates a map object with one card object (and adapter object) per card.
 * cards: cardCount records of VPI_CARDINFO_SIZE bytes, inputs first (bit 0
 * of the byte at offset 4 marks an input); they are copied. exeOpts (NULL
 * allowed) is copied. statusProc (NULL allowed) is stored with context.
 * Returns 0 with the object in *phMap, or a negative code. */
int vpiMapCreateAllObjects(VPIHANDLE* phMap, const char* mapPath, const void* exeOpts,
                           const void* cards, unsigned cardCount,
                           VPI_MAP_STATUS_PROC statusProc, void* context);
/* The same on the caller's card records and execution options, which the
 * object uses in place of copies and never writes (so many objects can share
 * one array): they must stay where they are, unchanged, until the object is
 * destroyed. What differs per object is given with vpiMapSetCardSource. */
int vpiMapCreateAllObjectsOn(VPIHANDLE* phMap, const char* mapPath, const void* exeOpts,
                             const void* cards, unsigned cardCount,
                             VPI_MAP_STATUS_PROC statusProc, void* context);
/* Gives card `index` (counted from 0 over all cards, inputs first) a kind and
 * source text of its own, kept with the object on top of its record; the
 * card's adapter object takes them as its card kind and command. */
int vpiMapSetCardSource(VPIHANDLE hMap, unsigned index, uint16_t kind, const char* source);
/* The kind and source text of card `index`: as given with vpiMapSetCardSource
 * (*pSet 1), else as its record holds them (*pSet the record's "source set"
 * word, offset 2116). The text is cut to size-1 bytes (VPI_ERR_SMALL). */
int vpiMapGetCardSource(VPIHANDLE hMap, unsigned index, uint16_t* pKind, int* pSet, char* buffer,
                        size_t size);
/* Replaces the card records (same count as at creation; the card commands of
 * the adapter objects are set again from the cards' source texts, and what
 * vpiMapSetCardSource gave is dropped). An object on the caller's records
 * takes a copy of its own. */
int vpiMapUpdateCardInfos(VPIHANDLE hMap, const void* cards);
/* Card objects by 1-based number among the inputs or among the outputs. */
int vpiMapGetInputCardObject(VPIHANDLE hMap, unsigned card, VPIHANDLE* phCard);
int vpiMapGetOutputCardObject(VPIHANDLE hMap, unsigned card, VPIHANDLE* phCard);
/* Attaches one more card (a copy of one card record) for a map function's
 * adapter call; it lives until vpiMapDetachCard or the map's destruction. */
int vpiMapAttachCard(VPIHANDLE hMap, const void* card, VPIHANDLE* phCard);
int vpiMapDetachCard(VPIHANDLE hMap, VPIHANDLE hCard);
/* The adapter object of a card. */
int vpiCardGetAdapterObject(VPIHANDLE hCard, VPIHANDLE* phAdapter);
/* The map object whose card the adapter object belongs to (attached cards
 * included); VPI_ERR_NOTFOUND once that map is destroyed. */
int vpiAdapterGetMapObject(VPIHANDLE hAdapter, VPIHANDLE* phMap);
/* Records one event of the run: kind, burst number and count. */
int vpiMapReportEvent(VPIHANDLE hMap, uint32_t event, int32_t burst, int32_t count);
/* Number of events of one kind reported so far and the last one's values
 * (any out pointer may be NULL). */
int vpiMapGetEventCount(VPIHANDLE hMap, uint32_t event, uint32_t* pCount,
                        int32_t* pLastBurst, int32_t* pLastCount);
/* The platform's answer for the map: the stored status procedure's result
 * (called with the stored context, an empty text and no record); 1 when the
 * map has none; 0 for a handle that is not a map. */
int vpiMapStatusProcedure(VPIHANDLE hMap);
/* The map path and the card records kept with the map object. */
const char* vpiMapGetPath(VPIHANDLE hMap);
const void* vpiMapGetCardInfo(VPIHANDLE hMap, unsigned* pCardCount);
/* Ends the calling thread's use of the platform interface for its map run:
 * its last exception is cleared. */
void vpiMapThreadDone(void);

/* Destroys a map object (with its cards and their adapter objects and
 * streams) or an attached card; NULL is allowed. */
int vpiObjectDestroy(VPIHANDLE hObject);

/* Properties: (object, property number, index, value). Index selects one of
 * several values of a property; the system uses 0. */
int vpiPropertySetInteger(VPIHANDLE hObject, uint32_t id, uint32_t index, int64_t value);
int vpiPropertyGetInteger(VPIHANDLE hObject, uint32_t id, uint32_t index, int64_t* pValue);
/* Texts are copied (NULL stores an empty text). GetText copies at most
 * size-1 bytes and a zero; VPI_ERR_SMALL when the text was cut. */
int vpiPropertySetText(VPIHANDLE hObject, uint32_t id, uint32_t index, const char* text);
int vpiPropertyGetText(VPIHANDLE hObject, uint32_t id, uint32_t index, char* buffer, size_t size);
int vpiPropertySetPtr(VPIHANDLE hObject, uint32_t id, uint32_t index, void* value);
int vpiPropertyGetPtr(VPIHANDLE hObject, uint32_t id, uint32_t index, void** pValue);
/* Object properties: the streams of adapter objects (319 output, 320 input)
 * and any object stored with vpiPropertySetObject (not owned). */
int vpiPropertySetObject(VPIHANDLE hObject, uint32_t id, uint32_t index, VPIHANDLE value);
int vpiPropertyGetObject(VPIHANDLE hObject, uint32_t id, uint32_t index, VPIHANDLE* pValue);

#ifdef __cplusplus
}
#endif

#endif
