/* The shared records seen from plain C, as plug-ins built apart see them. */
#include <stddef.h>
#include <stdint.h>

#include "exitcall.h"
#include "exeopts.h"
#include "maprun.h"
#include "quorio.h"
#include "quorpapi.h"
#include "quorvthr.h"

/* Pins the sizes and some offsets of the shared records at compile time, then exports a table of
   names and values so that C++ code can compare its own view at run time. Both sides include the
   same entry list, each with its own ENTRY and SIZE macros, so the entries match by index. */
_Static_assert(sizeof(EXIT_CALL_BLOCK) == 808, "C: EXIT_CALL_BLOCK");
_Static_assert(offsetof(EXIT_CALL_BLOCK, bRunFlags) == 167, "C: EXIT_CALL_BLOCK.bRunFlags");
_Static_assert(offsetof(EXIT_CALL_BLOCK, szTraceFile) == 540, "C: EXIT_CALL_BLOCK.szTraceFile");
_Static_assert(sizeof(IOFUNCTABLE) == 200, "C: IOFUNCTABLE");
/* With 8-byte pointers slot 24 starts at 24 * 8 = 192, and the table ends right after it at 200. */
_Static_assert(offsetof(IOFUNCTABLE, lpfnGetString) == 192, "C: IOFUNCTABLE slot 24");
_Static_assert(sizeof(IOSTATE) == 72, "C: IOSTATE");
_Static_assert(sizeof(CARDINFO) == 8072, "C: CARDINFO");
_Static_assert(offsetof(CARDINFO, nRetryInterval) == 2093, "C: CARDINFO.nRetryInterval");
_Static_assert(sizeof(LOADOPTIONS) == 80, "C: LOADOPTIONS");
_Static_assert(sizeof(MAPSETBLOCK) == 1536, "C: MAPSETBLOCK");
_Static_assert(sizeof(RUNMAPINSTANCE) == 168, "C: RUNMAPINSTANCE");
_Static_assert(sizeof(EXEOPTS) == 1224, "C: EXEOPTS");
_Static_assert(sizeof(MAPINSTANCE) == 64, "C: MAPINSTANCE");
_Static_assert(sizeof(ECHODATA) == 24, "C: ECHODATA");
_Static_assert(sizeof(ECHODATAENTRY) == 16, "C: ECHODATA entry");
_Static_assert(sizeof(ENGINETHREADSLOT) == 56, "C: ENGINETHREADSLOT");
_Static_assert(sizeof(ENGINETHREADPOOL) == 40, "C: ENGINETHREADPOOL");

/* Offsets as a C compiler lays them out, compared field by field with the
 * C++ view by the layout test. */
#define ENTRY(rec, field) { #rec "." #field, offsetof(rec, field) }
#define SIZE(rec) { #rec, sizeof(rec) }

struct layout_entry { const char *name; size_t value; };

static const struct layout_entry entries[] = {
#include "layout_entries.inc"
};

size_t quor_c_layout_count(void) { return sizeof(entries) / sizeof(entries[0]); }

/* The index is not checked, so callers must keep it below quor_c_layout_count(). */
const char *quor_c_layout_entry(size_t i, size_t *value) {
    *value = entries[i].value;
    return entries[i].name;
}
