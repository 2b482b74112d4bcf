// quorexit_int.h - what the units of the exit procedure share: the
// exit procedure itself (quorexit), the GET, PUT, DBQUERY and DBLOOKUP
// functions (quorexget) and program exits (quorexec).  Not an interface.
#ifndef QUOREXIT_INT_H
#define QUOREXIT_INT_H

#include <cstddef>
#include <cstdint>

#include "exitcall.h"
#include "quorio.h"

namespace quorexit {

// nReturnCode -99999 and the text of message key "AdptAdaptNotFound" (or
// `text` when given); returns 0, the exit procedure's failure.
int32_t notFound(EXIT_CALL_BLOCK *block, const char *text = nullptr);

// The last `keep` characters of a name (the whole name when shorter).
const char *tailOf(const char *name, size_t keep);

// The whole of a regular file in a new buffer (NULL and 0 for an empty
// file); false, with errno, when it cannot be opened, is no regular file or
// cannot be read.
bool readWholeFile(const char *path, char **data, uint32_t *length);

// GET and PUT on a file (the first argument names the file adapter): the
// absolute file name; 1, or 0 with the block's code and text.
int32_t getFile(IOSTATE *io, const char *file, EXIT_CALL_BLOCK *block);
int32_t putFile(IOSTATE *io, const char *file, EXIT_CALL_BLOCK *block);
// GET and PUT through an adapter, DBQUERY and DBLOOKUP: one call through
// the resource manager or the adapter's library; 1, or 0.
int32_t adapterCall(IOSTATE *io, uint16_t kind, uint16_t adapter, char *first, char *second, EXIT_CALL_BLOCK *block);

}  // namespace quorexit

#endif
