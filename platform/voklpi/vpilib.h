/* vpilib.h - loading shared libraries by name. */
#ifndef VPILIB_H
#define VPILIB_H

#include "vpibase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vpiLoadLibrary(name, directory, flags, error text, its size); flags are
 * reserved (0), directory, error text and size may be 0.
 * A name holding a '/' is loaded as it stands. Otherwise, in this order, the
 * first that loads: <directory>/lib<name>.so and <directory>/<name> when a
 * directory is given; lib<name>.so and <name>.so through the loader's search
 * path; lib<name>.so in the directory of this library (the product's
 * libraries are installed together); <ZYR_HOME_DIR>/lib/lib<name>.so; <name>
 * as it stands.
 * Returns the library handle or NULL; on failure the loader's last message
 * goes to the error text (cut to its size) when one is given. */
VPIHANDLE vpiLoadLibrary(const char* name, const char* directory, uint32_t flags,
                         char* errorText, size_t errorSize);
/* The address of an exported entry, or NULL. */
void* vpiGetProcAddress(VPIHANDLE library, const char* entry);
/* 0 or VPI_ERR_FAIL. */
int vpiFreeLibrary(VPIHANDLE library);

#ifdef __cplusplus
}
#endif

#endif
