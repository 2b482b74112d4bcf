/* quoradpt.h - adapter services: the adapter types the system knows, their
 * names, libraries and entry points, and the conditions the map-run code
 * tests on them. */
#ifndef QUORADPT_H
#define QUORADPT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Adapter types (card kinds). Kinds below 100 other than these are no
 * adapters (4 memory, 22 and 24 echo, 31 and 32 file forms). */
#define ADPT_FILE        0     /* the file adapter, library q7file */
#define ADPT_DATABASE    5
#define ADPT_APPLICATION 6
#define ADPT_RESOURCE   30     /* adapter chosen by resource-name alias */
#define ADPT_HTTP      101
#define ADPT_GZIP      102     /* the compression adapter, library q7gzip */
#define ADPT_BASE64    103     /* the base64 adapter, library codexa */
#define ADPT_MEMORY    113     /* data stays in memory: no adapter call */
#define ADPT_TESTSTREAM 120    /* test adapter: resource-managed stream */
#define ADPT_TESTLIB   121     /* test adapter: library entries */
#define ADPT_UNKNOWN   0xFFFF  /* GetAdptFromString: no such adapter */

/* What GetAdptString gives. */
#define ADPT_STR_NAME      0   /* full name, e.g. "Compression Adapter" */
#define ADPT_STR_SHORTNAME 2   /* short name, e.g. "GZIP" (the name in maps) */
#define ADPT_STR_LIBRARY   5   /* library base name, e.g. "q7gzip" (lib<name>.so) */
#define ADPT_STR_INPUT     8   /* entry for input cards and GET */
#define ADPT_STR_OUTPUT    9   /* entry for output cards and PUT */

/* Conditions of AdptTestCondition. */
#define ADPT_COND_RESOURCE_MANAGED 6  /* the resource manager serves the adapter's streams */
#define ADPT_COND_KEEP_ACROSS_BURSTS 7 /* an input with more data keeps positions and data across bursts */
#define ADPT_COND_WILDCARD_TEXT    8  /* a trigger card takes the wildcard text itself as its name */

/* GetAdptString(out, type, what, size, &length): copies the text (at most
 * size-1 characters and a zero) into out; length (may be NULL) gets the
 * characters copied. Returns 1, or 0 with out empty for an unknown type or
 * what, or a type that has no such text. */
int GetAdptString(char* out, unsigned short type, int what, int size, int* pLength);

/* GetAdptFromString(name, form): the type whose text of that form
 * (ADPT_STR_SHORTNAME or ADPT_STR_NAME) is name, compared without regard to
 * case; 0 (the file adapter) for a NULL or empty name; ADPT_UNKNOWN when no
 * adapter has that name. */
unsigned short GetAdptFromString(const char* name, int form);

/* Nonzero when the type meets the condition. */
int AdptTestCondition(unsigned short type, int condition);

#ifdef __cplusplus
}
#endif

#endif
