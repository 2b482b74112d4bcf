// libvoklicu: the message-resource layer over ICU.  One bundle of texts
// looked up by string key.  The bundle data lies beside the library
// (<libdir>/<package>/), so it is found without any environment setting.
#ifndef VOKLICU_H
#define VOKLICU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *VOKLICU_HANDLE;

// Opens bundle of package for locale ("" or null: the default locale).  A
// bundle reached through ICU's fallback to its root locale counts as opened:
// status is then 0.  Null and a non-zero status on failure.
VOKLICU_HANDLE voklICU_openResource(const char *package, const char *bundle,
                                    const char *locale, int32_t *status);
// Copies the text of key, as UTF-8, into buffer; *size is the buffer size on
// entry and the text's length on return.  A missing key or a null handle
// gives an empty text and a non-zero status.  Returns buffer.
char *voklICU_getCharString(VOKLICU_HANDLE handle, const char *key, char *buffer,
                            int32_t *size, int32_t *status);
void voklICU_closeResource(VOKLICU_HANDLE handle);
// The name of the default locale, e.g. "en_US".
const char *voklICU_getDefaultLocale(void);

#ifdef __cplusplus
}
#endif

#endif
