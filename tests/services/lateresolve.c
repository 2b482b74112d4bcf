/* Preloaded into the launcher by the listener tests: a host name that the
 * name server does not know yet.  QUOR_TEST_LATE_HOST names it; it fails
 * to resolve (a temporary failure) until the file QUOR_TEST_LATE_FILE
 * exists, then it names 127.0.0.1.  Every other name resolves as usual. */
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
  static int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
  if (real == 0)
    real = (int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **))dlsym(RTLD_NEXT,
                                                                                                  "getaddrinfo");
  const char *late = getenv("QUOR_TEST_LATE_HOST");
  const char *file = getenv("QUOR_TEST_LATE_FILE");
  if (node != 0 && late != 0 && file != 0 && strcmp(node, late) == 0) {
    if (access(file, F_OK) != 0) return EAI_AGAIN;
    node = "127.0.0.1";
  }
  return real(node, service, hints, res);
}
