// vornrun - one run of a loaded map: its cards opened, the input read and
// validated burst by burst, the outputs built and the cards closed.
#include "vorncore_int.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

using namespace vorncore;

namespace {

// Work-file card code of the card's index within its direction.
std::string workCode(unsigned index)
{
    char code[3];
    if (index < 99)
        snprintf(code, sizeof code, "%02u", index + 1);
    else if (index == 99)
        snprintf(code, sizeof code, "00");
    else
        snprintf(code, sizeof code, "%u%c", ((index - 100) / 26) % 10, static_cast<char>('A' + (index - 100) % 26));
    return code;
}

// Adapter cards hand over their data per burst, and the end of card must
// report all of it: they are read whole in each burst.
bool isWholeFetchAdapter(uint16_t kind)
{
    return kind == CARD_KIND_DATABASE || kind == CARD_KIND_APPLICATION || kind == IOTYPE_ADPFILE ||
           kind >= CARD_KIND_ADAPTER_FIRST;
}

std::vector<std::string> splitFields(const std::string& rec, const std::string& delim)
{
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t p = rec.find(delim, at);
        if (p == std::string::npos) {
            f.push_back(rec.substr(at));
            return f;
        }
        f.push_back(rec.substr(at, p - at));
        at = p + delim.size();
    }
}

size_t countFields(const std::string& rec, const std::string& delim)
{
    size_t n = 1;
    for (size_t at = rec.find(delim); at != std::string::npos; at = rec.find(delim, at + delim.size()))
        ++n;
    return n;
}

// One piece of a burst's validation: records [from, to) of one input card
// checked against the card's field counts.  It runs on the calling thread,
// or on a worker of the host (ThreadStart); a worker ends its job with
// ThreadEnd once the engine has told it the job's pool id.
struct ValidationJob {
    IOFUNCTABLE* io = nullptr;
    IOSTATE* st = nullptr;
    const CardDef* def = nullptr;
    const std::vector<std::string>* records = nullptr;
    size_t from = 0, to = 0;
    size_t firstBad = std::string::npos;  // index of the first invalid record
    size_t badFields = 0;
    std::mutex lock;
    std::condition_variable changed;
    int32_t id = 0;
    bool done = false;

    void Check()
    {
        for (size_t r = from; r < to; ++r) {
            const size_t n = countFields((*records)[r], def->delimiter);
            if (n < def->wMinFields || n > def->wMaxFields) {
                firstBad = r;
                badFields = n;
                return;
            }
        }
    }
    void Publish(int32_t poolId)
    {
        std::lock_guard<std::mutex> g(lock);
        id = poolId;
        changed.notify_all();
    }
    void AwaitDone()
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [this] { return done; });
    }
};

void* validateOnWorker(void* argument)
{
    ValidationJob* job = static_cast<ValidationJob*>(argument);
    job->Check();
    LPFN_THREADEND end = job->io->lpfnThreadEnd;
    IOSTATE* st = job->st;
    int32_t id;
    {
        std::unique_lock<std::mutex> g(job->lock);
        job->changed.wait(g, [job] { return job->id != 0; });
        id = job->id;
        job->done = true;
        job->changed.notify_all();
    }
    // The job may be gone from here on; the run waits for this end.
    end(st, id);
    return nullptr;
}

}  // namespace

namespace vorncore {

bool Run::Status(uint32_t phase)
{
    rec.dwPhase = phase;
    if (!map.lpfnStatus)
        return true;
    const int32_t go = map.lpfnStatus(st, "", &rec);
    if (rec.dwInterval == 0)
        rec.dwInterval = 1;
    untilStatus = rec.dwInterval;
    if (!go) {
        Fail(RC_ABORTED);
        return false;
    }
    return true;
}

void Run::Trace(const char* format, ...)
{
    if (hTrace == -1 || !io->lpfnWrite)
        return;
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) >= sizeof line)
        n = sizeof line - 1;
    io->lpfnWrite(st, hTrace, line, static_cast<uint32_t>(n));
}

uint16_t Run::Open()
{
    const unsigned nIn = def.InputCount();
    // Cards, once each, in card order, with their kind as I/O type.
    for (size_t i = 0; i < def.cards.size(); ++i) {
        const CARDINFO& c = pCards[i];
        char name[sizeof c.szSource];
        memcpy(name, c.szSource, sizeof name);
        name[sizeof name - 1] = 0;
        const uint16_t kind = c.wAdapter;
        if (i < nIn) {
            InputState in;
            in.def = &def.cards[i];
            in.wholeFetch = isWholeFetchAdapter(kind);
            in.h = io->lpfnOpen(st, name, kind, O_RDONLY);
            inputs.push_back(std::move(in));
            if (inputs.back().h == -1)
                return Fail(RC_OPENINPUT);
        } else {
            OutputState out;
            out.def = &def.cards[i];
            const uint8_t flags = c.bFlags;
            if ((flags & CARDFLAG_APPEND) && kind == CARD_KIND_FILE)
                out.h = io->lpfnOpen(st, name, kind, O_WRONLY | O_APPEND | O_CREAT);
            else
                out.h = io->lpfnCreat ? io->lpfnCreat(st, name, kind, 0) : -1;
            outputs.push_back(out);
            if (out.h == -1)
                return Fail(RC_OPENOUTPUT);
        }
    }
    // Work files: the prefix, I or O, and the card's code.
    for (size_t i = 0; i < def.cards.size(); ++i) {
        const bool input = i < nIn;
        const std::string name = std::string(pszWork ? pszWork : "") + (input ? "I" : "O") +
                                 workCode(static_cast<unsigned>(input ? i : i - nIn));
        const int32_t h = io->lpfnCreat ? io->lpfnCreat(st, name.c_str(), IOTYPE_WORK, 0) : -1;
        if (h == -1)
            return Fail(RC_OPENWORK);
        workHandles.push_back(h);
    }
    // The map trace, only when the run asks for it.
    if (pOpts && pOpts->bTraceFlags && pOpts->pszTraceFile && *pOpts->pszTraceFile && io->lpfnCreat) {
        hTrace = io->lpfnCreat(st, pOpts->pszTraceFile, IOTYPE_TRACE, 0);
        if (hTrace != -1)
            traceFlags = pOpts->bTraceFlags;
    }
    return RC_OK;
}

void Run::CloseAll()
{
    for (InputState& in : inputs)
        if (in.h != -1)
            io->lpfnClose(st, in.h, 0);
    for (OutputState& out : outputs)
        if (out.h != -1)
            io->lpfnClose(st, out.h, 0);
    for (int32_t h : workHandles)
        io->lpfnClose(st, h, 0);
    if (hTrace != -1)
        io->lpfnClose(st, hTrace, 0);
    inputs.clear();
    outputs.clear();
    workHandles.clear();
    hTrace = -1;
}

uint16_t Run::ReadBurst(InputState& in)
{
    in.records.clear();
    in.burstBytes = 0;
    if (!in.more)
        return RC_OK;
    const std::string& term = in.def->terminator;
    const uint32_t limit = def.dwBurstRecords;
    std::vector<char> buf(kReadChunk);
    auto fill = [&]() -> bool {  // false on a read failure
        const int32_t n = io->lpfnRead(st, in.h, buf.data(), static_cast<uint32_t>(buf.size()));
        if (n < 0)
            return false;
        if (n == 0)
            in.eof = true;
        else
            in.pending.append(buf.data(), static_cast<size_t>(n));
        return true;
    };
    if (in.wholeFetch) {  // the adapter hands over this burst's data whole
        in.pending.clear();
        in.off = 0;
        in.eof = false;
        while (!in.eof)
            if (!fill())
                return Fail(RC_READINPUT);
    }
    // Where the search for the next terminator goes on: a long record read
    // in many chunks is searched once, not again from its start at every
    // chunk (a file of a gigabyte without a line end took hours).
    size_t from = in.off;
    for (;;) {
        if (!in.wholeFetch && limit && in.records.size() >= limit)
            break;
        const size_t p = in.pending.find(term, from);
        if (p != std::string::npos) {
            in.records.push_back(in.pending.substr(in.off, p - in.off));
            in.burstBytes += static_cast<uint32_t>(p - in.off + term.size());
            in.off = p + term.size();
            from = in.off;
            continue;
        }
        // A terminator may begin in the last term.size() - 1 bytes and end
        // in the next chunk.
        if (in.pending.size() >= term.size())
            from = std::max(in.off, in.pending.size() - term.size() + 1);
        if (in.eof) {
            if (in.off < in.pending.size()) {  // a last record without terminator
                in.records.push_back(in.pending.substr(in.off));
                in.burstBytes += static_cast<uint32_t>(in.pending.size() - in.off);
                in.off = in.pending.size();
            }
            break;
        }
        if (in.off > kReadChunk) {
            in.pending.erase(0, in.off);
            from -= in.off;
            in.off = 0;
        }
        if (!fill())
            return Fail(RC_READINPUT);
    }
    if (in.wholeFetch) {
        in.more = limit != 0 && in.burstBytes != 0;
    } else {
        if (!in.eof && in.off >= in.pending.size() && !fill())
            return Fail(RC_READINPUT);
        in.more = !(in.eof && in.off >= in.pending.size());
    }
    if (in.off >= in.pending.size()) {
        in.pending.clear();
        in.off = 0;
    }
    return RC_OK;
}

// The records of this burst checked against their cards' field counts,
// with the map's validation setting: on this thread, or in pieces on the
// host's worker threads (a piece no worker takes is checked here).
uint16_t Run::Validate()
{
    std::vector<std::unique_ptr<ValidationJob>> jobs;
    for (InputState& in : inputs) {
        if (!in.def->wMaxFields)
            continue;
        for (size_t from = 0; from < in.records.size(); from += kValidateChunk) {
            auto job = std::make_unique<ValidationJob>();
            job->io = io;
            job->st = st;
            job->def = in.def;
            job->records = &in.records;
            job->from = from;
            job->to = std::min(in.records.size(), from + kValidateChunk);
            jobs.push_back(std::move(job));
        }
    }
    if (jobs.empty())
        return RC_OK;
    const bool threads = def.bValidation == vorn::kValidateThreads && io->lpfnThreadStart && io->lpfnThreadEnd &&
                         io->lpfnThreadsWait;
    std::vector<int32_t> ids;
    std::vector<ValidationJob*> dispatched;
    for (auto& job : jobs) {
        const int32_t id = threads ? io->lpfnThreadStart(st, validateOnWorker, job.get()) : 0;
        if (id > 0) {
            job->Publish(id);
            ids.push_back(id);
            dispatched.push_back(job.get());
        } else {
            job->Check();
        }
    }
    if (!ids.empty())
        io->lpfnThreadsWait(st, ids.data(), static_cast<int32_t>(ids.size()));
    for (ValidationJob* job : dispatched)
        job->AwaitDone();
    for (size_t c = 0; c < inputs.size(); ++c) {
        const InputState& in = inputs[c];
        for (const auto& job : jobs) {
            if (job->records != &in.records || job->firstBad == std::string::npos)
                continue;
            const uint64_t record = in.recordNo - in.records.size() + job->firstBad + 1;
            Trace("Input card %zu record %llu has %zu fields, %u to %u expected\n", c + 1,
                  static_cast<unsigned long long>(record), job->badFields, in.def->wMinFields, in.def->wMaxFields);
            return Fail(RC_INPUTINVALID);
        }
    }
    return RC_OK;
}

// The function as a failure names it: its name and what it calls (the
// program or library of EXIT, with the library's function; the library
// function of CALL; the map of RUN; the adapter of GET and PUT; the row of
// PARSE).  The queries and commands of database calls are left out.
static std::string callName(uint16_t kind, const char* fname, const std::vector<std::string>& a)
{
    auto quoted = [](const std::string& v) { return "\"" + (v.size() > 200 ? v.substr(0, 200) + "..." : v) + "\""; };
    std::string name = fname;
    if (kind == vorn::FK_DBQUERY || kind == vorn::FK_DBLOOKUP || a.empty())
        return name;
    name += " " + quoted(a[0]);
    if (kind == vorn::FK_EXIT && a.size() > 1 && a[0].find(".so") != std::string::npos)
        name += " " + quoted(a[1]);
    return name;
}

bool Run::Call(const Term& t, size_t index, const OutputState& out, std::string& value)
{
    std::vector<std::string> a;
    for (const Expr& e : t.args) {
        std::string v;
        if (!Eval(e, index, out, v))
            return false;
        a.push_back(std::move(v));
    }
    static const char* names[] = {"", "EXIT", "", "RUN", "DBQUERY", "DBLOOKUP", "GET", "PUT", "PARSE", "CALL"};
    const char* fname = names[t.kind <= 9 ? t.kind : 0];
    if (!map.lpfnExit) {
        Fail(RC_FUNCTION, std::string(fname) + " failed: no exit procedure");
        return false;
    }
    auto roomy = [](const std::string& s) {  // text with room for in-place resolution
        std::vector<char> b(s.size() + kRoom + 1, 0);
        memcpy(b.data(), s.data(), s.size());
        return b;
    };
    std::vector<char> first, second, data;
    std::vector<char*> argv;
    struct ParserRecord {
        uint16_t wIndex;
        uint16_t wReserved;
        uint32_t dwLength;
        char* pData;
    } parser{};
    EXIT_CALL_BLOCK b;
    memset(&b, 0, sizeof b);
    b.dwSize = EXIT_CALL_BLOCK_SIZE;
    auto setData = [&](const std::string& d) {
        data = roomy(d);
        b.pInput = data.data();
        b.dwInputLen = static_cast<uint32_t>(d.size() + kRoom);
    };
    char* p1 = nullptr;
    char* p2 = nullptr;
    switch (t.kind) {
    case vorn::FK_RUN: {
        first = roomy(a[0]);
        p1 = first.data();
        const std::string opts = a.size() > 1 ? a[1] : std::string();
        data.assign(kRunNameArea + opts.size() + 2 * kRoom + kRunNameArea + 1, 0);
        memcpy(data.data(), a[0].data(), a[0].size() < kRunNameArea - 1 ? a[0].size() : kRunNameArea - 1);
        memcpy(data.data() + kRunNameArea, opts.data(), opts.size());
        b.pInput = data.data();
        b.dwInputLen = static_cast<uint32_t>(kRunNameArea + opts.size());
        break;
    }
    case vorn::FK_PARSE: {
        const std::string& d = a[1];
        setData(d);
        parser.wIndex = static_cast<uint16_t>(strtoul(a[0].c_str(), nullptr, 10));
        parser.dwLength = static_cast<uint32_t>(d.size());
        parser.pData = data.data();
        b.pContext = &parser;
        break;
    }
    case vorn::FK_CALL:
    case vorn::FK_EXIT:
    default: {
        first = roomy(a[0]);
        p1 = first.data();
        if (t.kind != vorn::FK_CALL && a.size() > 1) {
            second = roomy(a[1]);
            p2 = second.data();
        }
        const size_t dataArg = t.kind == vorn::FK_CALL ? 1 : 2;
        if (a.size() > dataArg)
            setData(a[dataArg]);
        if (t.kind == vorn::FK_EXIT || t.kind == vorn::FK_CALL) {
            for (size_t i = t.kind == vorn::FK_CALL ? 1 : 0; i < a.size(); ++i)
                argv.push_back(const_cast<char*>(a[i].c_str()));
            argv.push_back(nullptr);
            b.pContext = argv.data();
        }
        break;
    }
    }
    const int32_t ok = map.lpfnExit(st, t.kind, p1, p2, &b);
    if (!ok) {
        char msg[100];
        memcpy(msg, b.szMessage, 99);
        msg[99] = 0;
        free(b.pResult);
        // A function that failed because the run was asked to stop (its
        // program ended by the stop) ends the run as stopped.
        if (!Status(0))
            return false;
        Fail(RC_FUNCTION, callName(t.kind, fname, a) + " failed (" + std::to_string(b.nReturnCode) + ")" +
                              (msg[0] ? std::string(": ") + msg : std::string()));
        return false;
    }
    if (b.pResult && b.dwResultLen)
        value.append(b.pResult, b.dwResultLen);
    free(b.pResult);
    return true;
}

bool Run::Eval(const Expr& e, size_t index, const OutputState& out, std::string& value)
{
    for (const Term& t : e.terms) {
        switch (t.type) {
        case Term::Literal: value += t.text; break;
        case Term::Field: {
            const unsigned card = t.card ? t.card : out.def->wFrom;
            if (card < 1 || card > inputs.size())
                break;  // a map without inputs has no fields
            const InputState& in = inputs[card - 1];
            if (index >= in.records.size())
                break;
            if (t.field == 0) {
                value += in.records[index];
                break;
            }
            const std::vector<std::string> f = splitFields(in.records[index], in.def->delimiter);
            if (t.field <= f.size())
                value += f[t.field - 1];
            else
                Warn(RC_INPUTERRWARN);  // the record lacks a field the rules use
            break;
        }
        case Term::Func:
            if (!Call(t, index, out, value))
                return false;
            break;
        }
    }
    return true;
}

uint16_t Run::Build(OutputState& out, std::string& data)
{
    size_t count = 1;  // a map without inputs builds one record per output
    if (!inputs.empty())
        count = inputs[out.def->wFrom - 1].records.size();
    const unsigned cardNo = out.def->wNumber;
    for (size_t i = 0; i < count; ++i) {
        std::string v;
        if (!Eval(out.def->record, i, out, v))
            return wFailure;
        if (out.def->dwMaxLength && v.size() > out.def->dwMaxLength) {
            v.resize(out.def->dwMaxLength);
            out.wStatus = RC_OUTPUTINVALID;
            Warn(RC_OUTPUTINVALID);
        }
        ++out.recordNo;
        ++out.burstRecords;
        ++rec.dwOutRecords;
        ++rec.dwObjectsBuilt;
        if ((traceFlags & LOADTRACE_OUTPUTS) && (!pOpts->wOutTraceCard || pOpts->wOutTraceCard == cardNo))
            Trace("Output card %u record %llu: %s\n", cardNo, static_cast<unsigned long long>(out.recordNo), v.c_str());
        data += v;
        data += out.def->terminator;
        if (--untilStatus == 0 && !Status(0))
            return wFailure;
    }
    return RC_OK;
}

uint16_t Run::Execute()
{
    // The test delay asks the status procedure every 100 ms, so that a run
    // asked to stop does not wait it out.
    for (uint32_t left = def.dwDelayMs; left > 0;) {
        const uint32_t step = left < 100 ? left : 100;
        timespec ts{0, static_cast<long>(step) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        left -= step;
        if (!Status(0))
            return wFailure;
    }
    untilStatus = rec.dwInterval;
    if (Open() != RC_OK) {
        CloseAll();
        return wFailure;
    }
    const unsigned nIn = def.InputCount();
    uint32_t burst = 0;
    bool go = true;
    while (go) {
        ++burst;
        rec.dwBurst = burst;
        rec.dwInRecords = 0;
        rec.dwOutRecords = 0;
        for (OutputState& out : outputs) {
            out.burstBytes = 0;
            out.burstRecords = 0;
        }
        bool ok = Status(1);
        // Read this burst of every input card.
        for (size_t c = 0; ok && c < inputs.size(); ++c) {
            InputState& in = inputs[c];
            if (ReadBurst(in) != RC_OK) {
                ok = false;
                break;
            }
            for (size_t r = 0; r < in.records.size(); ++r) {
                ++in.recordNo;
                ++rec.dwInRecords;
                ++rec.dwObjectsFound;
                for (const Breakpoint& bp : breakpoints)
                    if (bp.dwCard == c + 1 && bp.dwRecord == in.recordNo) {
                        Fail(RC_ABORTED);  // a debug run stops at its breakpoint
                        ok = false;
                    }
                if (!ok)
                    break;
                if ((traceFlags & LOADTRACE_INPUTS) && (!pOpts->wInTraceCard || pOpts->wInTraceCard == c + 1) &&
                    (!pOpts->nTraceFrom || (in.recordNo >= static_cast<uint64_t>(pOpts->nTraceFrom) &&
                                            in.recordNo <= static_cast<uint64_t>(pOpts->nTraceTo))))
                    Trace("Input card %zu record %llu: %s\n", c + 1, static_cast<unsigned long long>(in.recordNo),
                          in.records[r].c_str());
                if (--untilStatus == 0 && !Status(1)) {
                    ok = false;
                    break;
                }
            }
            if (ok && !in.records.empty()) {
                std::string raw;
                for (const std::string& r : in.records)
                    raw += r + in.def->terminator;
                if (io->lpfnWrite(st, workHandles[c], raw.data(), static_cast<uint32_t>(raw.size())) != static_cast<int32_t>(raw.size())) {
                    Fail(RC_DISKWRITE);
                    ok = false;
                }
            }
        }
        if (ok && Validate() != RC_OK)
            ok = false;
        // Build and write this burst of every output card.
        for (size_t o = 0; ok && o < outputs.size(); ++o) {
            OutputState& out = outputs[o];
            std::string data;
            if (Build(out, data) != RC_OK) {
                ok = false;
                break;
            }
            if (!data.empty()) {
                const int32_t hWork = workHandles[nIn + o];
                const int32_t n1 = io->lpfnWrite(st, hWork, data.data(), static_cast<uint32_t>(data.size()));
                const int32_t n2 = io->lpfnWrite(st, out.h, data.data(), static_cast<uint32_t>(data.size()));
                if (n1 != static_cast<int32_t>(data.size()) || n2 != static_cast<int32_t>(data.size())) {
                    Fail(RC_DISKWRITE);
                    ok = false;
                    break;
                }
            }
            out.burstBytes = static_cast<uint32_t>(data.size());
        }
        if (ok)
            ok = Status(0);
        // The engine's data of this burst for the audit log.
        if (hAudit > 0 && io->lpfnWrite) {
            std::string a;
            char line[200];
            for (size_t c = 0; c < inputs.size(); ++c) {
                snprintf(line, sizeof line, "   <Card number=\"%zu\" direction=\"Input\" records=\"%zu\" bytes=\"%u\"/>\n",
                         c + 1, inputs[c].records.size(), inputs[c].burstBytes);
                a += line;
            }
            for (size_t o = 0; o < outputs.size(); ++o) {
                snprintf(line, sizeof line, "   <Card number=\"%zu\" direction=\"Output\" records=\"%u\" bytes=\"%u\"/>\n",
                         o + 1, outputs[o].burstRecords, outputs[o].burstBytes);
                a += line;
            }
            io->lpfnWrite(st, hAudit, a.data(), static_cast<uint32_t>(a.size()));
        }
        // End of each card, in card order, then end of burst.
        const uint16_t burstStatus = wFailure ? wFailure : wWarning;
        bool anyMore = false;
        for (InputState& in : inputs) {
            const uint16_t cardStatus = wFailure ? wFailure : in.wStatus;
            const int32_t rc = io->lpfnEndCard ? io->lpfnEndCard(st, in.h, in.burstBytes, in.more ? 1 : 0, cardStatus) : 0;
            if (rc == -1) {
                Fail(RC_READINPUT);
                in.more = false;
            } else if (rc == 1) {
                in.more = false;  // the source has no more data
            }
            anyMore = anyMore || in.more;
        }
        for (OutputState& out : outputs) {
            const uint16_t cardStatus = wFailure ? wFailure : out.wStatus;
            if (io->lpfnEndCard && io->lpfnEndCard(st, out.h, out.burstBytes, 0, cardStatus) == -1)
                Fail(RC_BUILDOUTPUT);
        }
        if (io->lpfnEndBurst) {
            const int32_t verdict = io->lpfnEndBurst(st, wFailure ? wFailure : burstStatus, 0);
            if (verdict != 0 && !wFailure)
                Fail(static_cast<uint16_t>(verdict));
        }
        go = !wFailure && nIn > 0 && anyMore;
    }
    if (traceFlags & LOADTRACE_SUMMARY)
        Trace("Map %s: %u bursts, %u input records, %u output records, status %u\n", def.name.c_str(), burst,
              rec.dwObjectsFound, rec.dwObjectsBuilt, wFailure ? wFailure : wWarning);
    CloseAll();
    uint16_t status = wFailure ? wFailure : wWarning;
    if (!wFailure && def.wForcedReturn != vorn::kNoForcedReturn)
        status = def.wForcedReturn;
    if (status == RC_FUNCTION && pResult) {
        char* text = static_cast<char*>(malloc(failText.size() + 1));
        if (text) {
            memcpy(text, failText.c_str(), failText.size() + 1);
            pResult->pResult = text;
            pResult->dwResultLen = static_cast<uint32_t>(failText.size());
        }
    }
    return status;
}

}  // namespace vorncore
