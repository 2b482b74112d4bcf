// A small in-memory I/O function table for engine tests: named files in a
// map, handles as the engine sees them, and a log of the card and burst ends.
#ifndef FAKE_IO_H
#define FAKE_IO_H

#include "quorio.h"

#include <fcntl.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Gives the engine an I/O layer held in memory: the constructor fills a function table with static
// callbacks, and each one that needs data finds its FakeIO through the state's table pointer and
// the owner behind it. Tests put inputs into the file map before a run and read outputs, handles
// and end calls from it afterwards. Handles are not reused, so closed ones remain for inspection.
// Adapter inputs come from a queue of chunks that the end-of-card call advances.
struct FakeIO;

// The callbacks receive an IOSTATE and no user pointer. The added owner leads back to the FakeIO,
// and the cast in of() holds because pTable points at this derived type.
struct FakeTable : IOFUNCTABLE {
    FakeIO* owner;
};

struct FakeIO {
    struct Handle {
        std::string name;
        uint16_t type;
        uint16_t flags;
        size_t pos = 0;
        bool eof = false;
        bool open = true;
    };
    struct EndCard {
        int32_t h;
        uint32_t bytes;
        int32_t more;
        uint16_t status;
    };
    std::map<std::string, std::string> files;
    // Adapter inputs: the data each burst hands over, by card name.
    std::map<std::string, std::vector<std::string>> adapterBursts;
    std::vector<Handle> handles;   // handle h is handles[h - 2]
    std::vector<EndCard> endCards;
    std::vector<uint16_t> endBursts;
    int32_t burstVerdict = 0;      // what quorEndBurst answers
    size_t failOpenAt = 0;         // 1-based open that fails, 0 none
    // Counts while failOpenAt is set; opens made before that are not included.
    size_t opens = 0;
    FakeTable table;
    IOSTATE state;

    FakeIO()
    {
        // Clears the base part, so callbacks not set below stay null. A test can fill in more,
        // such as the thread functions, before its run.
        memset(static_cast<IOFUNCTABLE*>(&table), 0, sizeof(IOFUNCTABLE));
        memset(&state, 0, sizeof state);
        table.owner = this;
        table.lpfnOpen = &Open;
        table.lpfnCreat = &Creat;
        table.lpfnSeek = &Seek;
        table.lpfnRead = &Read;
        table.lpfnWrite = &Write;
        table.lpfnClose = &Close;
        table.lpfnEndCard = &End;
        table.lpfnEndBurst = &Burst;
        table.pIOState = &state;
        state.pTable = &table;
        state.wSlots = 1;
    }
    // The table and the state hold pointers into this object, so a copy would still lead to the
    // original.
    FakeIO(const FakeIO&) = delete;
    IOFUNCTABLE* io() { return &table; }

    static FakeIO& of(IOSTATE* st) { return *static_cast<FakeTable*>(st->pTable)->owner; }
    Handle* get(int32_t h)
    {
        // Valid handles run from 2 to handles.size() + 1. A closed handle is treated like one that
        // was not given out.
        if (h < 2 || static_cast<size_t>(h - 2) >= handles.size() || !handles[h - 2].open)
            return nullptr;
        return &handles[h - 2];
    }
    int32_t add(const std::string& name, uint16_t type, uint16_t flags)
    {
        if (failOpenAt && ++opens == failOpenAt)
            return -1;
        handles.push_back(Handle{name, type, flags});
        // The size is taken after the push, so the first handle is 2 and its entry is handles[0].
        return static_cast<int32_t>(handles.size()) + 1;
    }
    size_t openCount() const
    {
        size_t n = 0;
        for (const Handle& h : handles)
            n += h.open ? 1 : 0;
        return n;
    }

    static int32_t Open(IOSTATE* st, const char* name, uint16_t type, uint16_t flags)
    {
        FakeIO& f = of(st);
        const bool write = (flags & O_ACCMODE) != O_RDONLY;
        if (!write && !f.files.count(name) && !f.adapterBursts.count(name))
            return -1;
        // Opening for writing creates a missing file but keeps the contents of an existing one;
        // Creat is the call that empties it.
        if (write && !f.files.count(name))
            f.files[name];
        const int32_t h = f.add(name, type, flags);
        if (h != -1 && (flags & O_APPEND))
            f.handles[h - 2].pos = f.files[name].size();
        return h;
    }
    static int32_t Creat(IOSTATE* st, const char* name, uint16_t type, uint16_t flags)
    {
        FakeIO& f = of(st);
        const int32_t h = f.add(name, type, flags);
        if (h != -1)
            f.files[name].clear();
        return h;
    }
    static int32_t Seek(IOSTATE*, int32_t, int32_t, uint16_t) { return -1; }
    static int32_t Read(IOSTATE* st, int32_t h, void* buf, uint32_t size)
    {
        FakeIO& f = of(st);
        Handle* x = f.get(h);
        if (!x)
            return -1;
        // An adapter read stays within the front chunk and returns 0 at its end, until End moves
        // on to the next one.
        if (auto a = f.adapterBursts.find(x->name); a != f.adapterBursts.end()) {
            if (a->second.empty())
                return 0;
            std::string& chunk = a->second.front();
            const size_t n = std::min<size_t>(size, chunk.size() - std::min(chunk.size(), x->pos));
            memcpy(buf, chunk.data() + x->pos, n);
            x->pos += n;
            return static_cast<int32_t>(n);
        }
        const std::string& d = f.files[x->name];
        // The inner min keeps the subtraction from wrapping when the position is past the end: 10
        // bytes at position 10 leave 0 to read.
        const size_t n = std::min<size_t>(size, d.size() - std::min(d.size(), x->pos));
        memcpy(buf, d.data() + x->pos, n);
        x->pos += n;
        // The end is noted by a read that gets nothing, not by the one that takes the last byte.
        if (n == 0)
            x->eof = true;
        return static_cast<int32_t>(n);
    }
    static int32_t Write(IOSTATE* st, int32_t h, const void* data, uint32_t len)
    {
        FakeIO& f = of(st);
        Handle* x = f.get(h);
        if (!x)
            return -1;
        std::string& d = f.files[x->name];
        // Overwrites what is there and extends the rest: writing "XY" at position 3 of "abcd"
        // gives "abcXY".
        d.replace(x->pos, std::min<size_t>(len, d.size() - x->pos), static_cast<const char*>(data), len);
        x->pos += len;
        return static_cast<int32_t>(len);
    }
    static int32_t Close(IOSTATE* st, int32_t h, int32_t)
    {
        Handle* x = of(st).get(h);
        if (!x)
            return -1;
        x->open = false;
        return 0;
    }
    static int32_t End(IOSTATE* st, int32_t h, uint32_t bytes, int32_t more, uint16_t status)
    {
        FakeIO& f = of(st);
        // Logged before the checks, so refused calls show up in the log too.
        f.endCards.push_back(EndCard{h, bytes, more, status});
        Handle* x = f.get(h);
        if (x) {
            if (auto a = f.adapterBursts.find(x->name); a != f.adapterBursts.end()) {
                if (!a->second.empty() && bytes != a->second.front().size())
                    return -1;  // an adapter card must report all its data
                if (!a->second.empty())
                    a->second.erase(a->second.begin());
                // The next chunk is read from its start. With two chunks queued, the first end
                // answers 0 and the second 1.
                x->pos = 0;
                return a->second.empty() ? 1 : 0;
            }
        }
        return x && x->eof ? 1 : 0;
    }
    static int32_t Burst(IOSTATE* st, uint16_t status, uint16_t)
    {
        FakeIO& f = of(st);
        f.endBursts.push_back(status);
        ++st->dwBurstCount;
        return f.burstVerdict;
    }
};

#endif
