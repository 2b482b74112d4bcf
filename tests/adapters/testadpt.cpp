// testadpt - the test adapter library (libquortestadpt.so, adapter type
// TESTLIB): TestGet and TestPut record every block they receive, one line
// per call, so that tests can see what an adapter is given.  Built for the
// tests only.
//
// Command words: -LOG file (where the lines go; else $QUOR_TESTADPT_LOG),
// -FROM file (TestGet returns its data), -RESULTFILE file (TestGet names it
// as its result file), -PENDING (a data call leaves a unit of work), -RC n
// (the call's return code), -COMMITRC n (the return code of a commit), -MSG
// text (its message), -MORE (TestGet leaves the card's transaction flag as it
// came: more data follows).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "exitcall.h"

namespace {

struct Options {
    std::string log, from, resultFile, message;
    bool pending = false, more = false;
    int rc = 0;
    int commitRc = 0;
};

// Values run to the next blank, or are in double quotes.
Options parse(const char *command) {
    Options o;
    const std::string t = command ? command : "";
    size_t at = 0;
    auto word = [&]() {
        while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
        std::string w;
        if (at < t.size() && t[at] == '"') {
            const size_t close = t.find('"', at + 1);
            w = t.substr(at + 1, close == std::string::npos ? std::string::npos : close - at - 1);
            at = close == std::string::npos ? t.size() : close + 1;
            return w;
        }
        while (at < t.size() && t[at] != ' ' && t[at] != '\t') w += t[at++];
        return w;
    };
    for (std::string w = word(); !w.empty(); w = word()) {
        if (w == "-LOG") o.log = word();
        else if (w == "-FROM") o.from = word();
        else if (w == "-RESULTFILE") o.resultFile = word();
        else if (w == "-MSG") o.message = word();
        else if (w == "-RC") o.rc = std::atoi(word().c_str());
        else if (w == "-COMMITRC") o.commitRc = std::atoi(word().c_str());
        else if (w == "-PENDING") o.pending = true;
        else if (w == "-MORE") o.more = true;
    }
    if (o.log.empty())
        if (const char *env = std::getenv("QUOR_TESTADPT_LOG")) o.log = env;
    return o;
}

// The context a card's first call hands back: where its lines go.  Kept for
// the life of the process (a card whose unit is never cleaned up would
// otherwise leave it behind).
struct Context {
    int number;
    char log[512];
};
std::mutex gLock;
Context gContexts[256];
int gUsed = 0;

Context *newContext(const std::string &log) {
    std::lock_guard<std::mutex> g(gLock);
    if (gUsed >= 256) return nullptr;
    Context *c = &gContexts[gUsed];
    c->number = ++gUsed;
    std::snprintf(c->log, sizeof c->log, "%s", log.c_str());
    return c;
}

bool ours(void *p) {
    auto *c = static_cast<Context *>(p);
    return c >= gContexts && c < gContexts + 256;
}

std::string escaped(const char *data, uint32_t length) {
    std::string s;
    for (uint32_t i = 0; data && i < length; ++i) {
        const char c = data[i];
        if (c == '\n') s += "\\n";
        else if (c == '\\') s += "\\\\";
        else if (static_cast<unsigned char>(c) < 32) s += '?';
        else s += c;
    }
    return s;
}

// ctx: the context the call came with (null on a card's first call); gave:
// the one it hands back.
void record(const char *entry, EXIT_CALL_BLOCK *b, const Options &o, Context *ctx, Context *gave) {
    const std::string log = ctx ? ctx->log : o.log;
    if (log.empty()) return;
    char head[1024];
    std::snprintf(head, sizeof head,
                  "%s card=%d input=%d mapfn=%d rc=%d pending=%d trans=%d scope=%u action=%d option=%u retries=%d/%d "
                  "rollback=%d instance=%d map=%s status=%d statusproc=%d ctx=%d gave=%d data1=%d data2=%d size=%u ",
                  entry, b->nCard, b->bInput, b->bMapFunction, b->nReturnCode, b->nPending, b->nCardTransaction,
                  b->nScope, b->nAction, b->dwCardOption, b->nRetries, b->nRetryInterval, b->nRollback, b->nInstance,
                  b->pszMapName ? b->pszMapName : "", b->pStatus != nullptr, b->lpfnStatusProc != nullptr,
                  ctx ? ctx->number : 0, gave ? gave->number : 0, b->pAdapterData == ctx && ctx,
                  b->pAdapterData2 == ctx && ctx,
                  b->dwSize);
    const std::string line = std::string(head) + "cmd=" + (b->pszCommand ? b->pszCommand : "") +
                             " data=" + escaped(b->pInput, b->bInput ? 0 : b->dwInputLen) + "\n";
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

void call(EXIT_CALL_BLOCK *b, bool get) {
    if (!b) return;
    const char *entry = get ? "TestGet" : "TestPut";
    Context *ctx = ours(b->pContext) ? static_cast<Context *>(b->pContext) : nullptr;
    const Options o = parse(b->pszCommand);
    if (b->nPending == 1) {  // the clean-up: commit (result 0) or rollback of the unit
        record(entry, b, o, ctx, nullptr);
        b->nReturnCode = b->nReturnCode == 0 ? o.commitRc : 0;
        return;
    }
    Context *gave = ctx ? ctx : newContext(ctx ? ctx->log : o.log);
    record(entry, b, o, ctx, gave);
    b->pContext = gave;
    b->pAdapterData = gave;
    b->pAdapterData2 = gave;
    b->nReturnCode = o.rc;
    if (!o.message.empty()) std::snprintf(b->szMessage, sizeof b->szMessage, "%s", o.message.c_str());
    b->nPending = o.pending ? 1 : 0;
    b->nSlotValue = 7;
    if (!get) return;
    if (!o.more) b->nCardTransaction = 0;
    if (!o.resultFile.empty()) {
        std::snprintf(b->szResultFile, sizeof b->szResultFile, "%s", o.resultFile.c_str());
        return;
    }
    if (o.from.empty()) return;
    FILE *f = std::fopen(o.from.c_str(), "rb");
    if (!f) {
        b->nReturnCode = -5;
        std::snprintf(b->szMessage, sizeof b->szMessage, "cannot read %s", o.from.c_str());
        return;
    }
    std::string data;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) data.append(buffer, n);
    std::fclose(f);
    b->pResult = static_cast<char *>(std::malloc(data.size() + 1));
    if (!b->pResult) return;
    std::memcpy(b->pResult, data.data(), data.size());
    b->dwResultLen = static_cast<uint32_t>(data.size());
}

}  // namespace

extern "C" {
void TestGet(EXIT_CALL_BLOCK *pBlock) { call(pBlock, true); }
void TestPut(EXIT_CALL_BLOCK *pBlock) { call(pBlock, false); }
}
