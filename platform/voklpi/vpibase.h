/* vpibase.h - basic types, result codes, atomic counters and memory helpers
 * of the platform interface library (libvoklpi). */
#ifndef VPIBASE_H
#define VPIBASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every object of the library (map, card, adapter, stream, trace, event,
 * library) is reached through an opaque 64-bit handle; NULL is no object. */
typedef void* VPIHANDLE;

/* Results of the vpi* calls: 0 success, negative failure. */
#define VPI_OK             0
#define VPI_ERR_FAIL      -1   /* the operation failed (system call error) */
#define VPI_ERR_NULL      -8   /* a required argument is null */
#define VPI_ERR_POSITION  -9   /* a position or index outside the object */
#define VPI_ERR_MEMORY   -10   /* memory exhausted */
#define VPI_ERR_HANDLE   -11   /* not a live object of the expected kind */
#define VPI_ERR_TYPE     -12   /* property holds another kind of value */
#define VPI_ERR_NOTFOUND -14   /* no such card, library or entry */
#define VPI_ERR_SMALL    -25   /* the caller's buffer is too small */

/* Atomic counters; each returns the new value. */
int32_t vpiInterlockedIncrement(volatile int32_t* pValue);
int32_t vpiInterlockedDecrement(volatile int32_t* pValue);

/* Memory helpers over length-bounded buffers (no terminating zero needed). */
/* First occurrence of the byte string pat[0..patLen) in buf[0..len), or NULL.
 * An empty pattern is found at buf. */
void* vpi_memnstr(const void* buf, size_t len, const void* pat, size_t patLen);
/* First occurrence of the zero-terminated text str in buf[0..len), or NULL. */
void* vpi_memstr(const void* buf, size_t len, const char* str);
/* Length of the leading part of buf[0..len) that holds none of the characters
 * of the zero-terminated set reject; len when none occurs. */
size_t vpi_memcspn(const void* buf, size_t len, const char* reject);

#ifdef __cplusplus
}
#endif

#endif
