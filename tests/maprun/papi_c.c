/* A program of its own that runs a map through the platform API of the
 * map-run library, as an outside caller written in C does: the compiled map
 * is built into the program, its orders are handed over in memory, and the
 * report and the audit log come back in memory.  Exits 0 when everything
 * came back as expected, 1 (with the reason on stderr) otherwise. */
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorpapi.h"
#include "papi_orders_map.h" /* gOrdersMap, gOrdersMap_len: mapc --c-array */

static int failures;

#define CHECK(cond, ...)                                    \
    do {                                                    \
        if (!(cond)) {                                      \
            fprintf(stderr, "papi_c: %s: ", #cond);         \
            fprintf(stderr, __VA_ARGS__);                   \
            fputc('\n', stderr);                            \
            ++failures;                                     \
        }                                                   \
    } while (0)

static int removeEntry(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
    (void)st;
    (void)flag;
    (void)ftw;
    return remove(path);
}

static int contains(const char *data, unsigned length, const char *text) {
    const size_t n = strlen(text);
    for (unsigned i = 0; i + n <= length; ++i)
        if (memcmp(data + i, text, n) == 0) return 1;
    return 0;
}

int main(void) {
    /* A home, a temporary directory and a working directory of our own. */
    char root[] = "/tmp/papi_c-XXXXXX";
    if (!mkdtemp(root)) {
        perror("papi_c: mkdtemp");
        return 1;
    }
    char home[300], tmp[300], work[300];
    snprintf(home, sizeof home, "%s/home", root);
    snprintf(tmp, sizeof tmp, "%s/tmp", root);
    snprintf(work, sizeof work, "%s/work", root);
    mkdir(home, 0700);
    mkdir(tmp, 0700);
    mkdir(work, 0700);
    setenv("ZYR_HOME_DIR", home, 1);
    setenv("ZYR_TMP_DIR", tmp, 1);
    unsetenv("ZYR_DEBUG");

    CHECK(InitPAPI(NULL) == 0, "the API does not start");
    EXEOPTS *exeOpts = NULL;
    CARDINFO *cards = NULL;
    uint16_t count = 0, status = 0;
    RUNMAPINSTANCE *set = LoadMapSet(work, &exeOpts, &cards, &count, &status, gOrdersMap, gOrdersMap_len);
    CHECK(set != NULL, "LoadMapSet from the image: status %u", status);
    if (set) {
        CHECK(count == 2, "%u cards", count);
        static char orders[] = "acme|bolts|12\nzenith|nuts|3\n";
        ECHODATAENTRY in = {orders, (uint32_t)strlen(orders), 1, 0};
        ECHODATAENTRY out[2] = {{NULL, 0, 1, 0}, {NULL, 0, 0, 0}};
        ECHODATA inputs = {NULL, &in, 1, {0, 0, 0}};
        ECHODATA outputs = {NULL, out, 2, {0, 0, 0}};
        char message[100] = "";
        const uint16_t rc = RunMapSet(set, exeOpts, cards, count, &inputs, &outputs, message, sizeof message);
        CHECK(rc == 0, "RunMapSet: %u %s", rc, message);
        static const char report[] = "acme: 12 x bolts\nzenith: 3 x nuts\n";
        CHECK(out[0].pData && out[0].dwLength == strlen(report) && memcmp(out[0].pData, report, strlen(report)) == 0,
              "the report came back as %.*s", (int)out[0].dwLength, out[0].pData ? out[0].pData : "");
        CHECK(out[1].pData && contains(out[1].pData, out[1].dwLength, "<MapAudit"),
              "no audit log came back (%u bytes)", out[1].dwLength);
        CHECK(outputs.pBuffer != NULL, "no buffer to free");
        CHECK(FreeEchoData(&outputs) == 1 && outputs.pBuffer == NULL && out[0].pData == NULL,
              "FreeEchoData left the data");
        CHECK(access("report.txt", F_OK) != 0, "a report file was written");
        FreeMapSet(set, exeOpts);
    }
    ExitPAPI();
    nftw(root, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures == 0) puts("papi_c: the report and the audit log came back in memory");
    return failures ? 1 : 0;
}
