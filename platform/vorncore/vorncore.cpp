// vorncore - the map engine: loads compiled maps and runs them through the
// I/O function table of each run; the handles of maps and instances.
#include "vorncore.h"

#include "vorncore_int.h"
#include "vornmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

using namespace vorncore;

namespace {

// Turns compiled map files into handles, card arrays and runs. loadDef reads a map through the
// caller's I/O table and shares one decoded definition among all who hold the same image.
// LoadQuorMap wraps a definition in a map object and enters it in the table of live handles,
// RunQuorMap looks the handle up and executes it, and UnLoadQuorMap removes it; PerformMapping
// does all three in that order. Results are status codes, null or 0. The handle table, the
// definition cache and each map's breakpoints have locks of their own.
std::mutex gHandleLock;
// The set of live maps, built on first use. The caller has to hold gHandleLock for as long as it
// works with the reference.
std::unordered_set<const VornMap*>& handles()
{
    static std::unordered_set<const VornMap*> live;
    return live;
}

// The handle is the object's address as an integer. From here on the table's entry stands for
// ownership, and release() is what deletes the object.
int64_t enroll(VornMap* m)
{
    std::lock_guard<std::mutex> g(gHandleLock);
    handles().insert(m);
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(m));
}

VornMap* lookup(int64_t h)
{
    VornMap* m = reinterpret_cast<VornMap*>(static_cast<intptr_t>(h));
    std::lock_guard<std::mutex> g(gHandleLock);
    // The order matters: the pointer is looked up as a mere value, and dwMagic is read only when
    // the table knows it. The lock ends with this call, so a handle must not be released while
    // another thread still works with its map.
    return (h && handles().count(m) && m->dwMagic == kMapMagic) ? m : nullptr;
}

void release(int64_t h)
{
    VornMap* m = reinterpret_cast<VornMap*>(static_cast<intptr_t>(h));
    {
        std::lock_guard<std::mutex> g(gHandleLock);
        // Erasing under the lock decides who deletes: of two releases of one handle only the first
        // finds the entry, the other returns without touching the object.
        if (!h || !handles().erase(m))
            return;
    }
    m->dwMagic = 0;
    delete m;
}

bool usable(const IOFUNCTABLE* io)
{
    return io && io->lpfnOpen && io->lpfnRead && io->lpfnClose;
}

// Reads a compiled map through the I/O table (as a plain file).
uint16_t loadDef(IOFUNCTABLE* io, const char* path, std::shared_ptr<const MapDef>& out)
{
    if (!usable(io) || !path)
        return RC_INTERNAL;
    // The file is read in full on every call, even if its map is already decoded, because the
    // cache is keyed by content and not by path. A map rebuilt under the same name is therefore
    // noticed.
    IOSTATE* st = io->pIOState;
    const int32_t h = io->lpfnOpen(st, path, IOTYPE_PLAIN, O_RDONLY);
    if (h == -1)
        return RC_OPENMAP;
    std::string image;
    uint16_t rc = RC_OK;
    try {
        std::vector<char> buf(kReadChunk);
        for (;;) {
            const int32_t n = io->lpfnRead(st, h, buf.data(), static_cast<uint32_t>(buf.size()));
            if (n < 0) {
                rc = RC_READMAP;
                break;
            }
            if (n == 0)
                break;
            // Checked before appending, so the image never grows beyond kMaxImage.
            if (image.size() + static_cast<size_t>(n) > kMaxImage) {
                rc = RC_READMAP;
                break;
            }
            image.append(buf.data(), static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        rc = RC_NOMEMORY;
    }
    // Reached on success, read error and lack of memory alike, since the loop leaves by break and
    // the exception is caught above; the file is closed once on each path.
    io->lpfnClose(st, h, 0);
    if (rc != RC_OK)
        return rc;
    // One decoded map per image: watches, instances and queries of the same
    // compiled map share it for as long as any of them holds it.
    static std::mutex cacheLock;
    // Weak pointers, so the cache itself keeps no definition alive.
    static std::map<std::string, std::weak_ptr<const MapDef>> cache;
    try {
        std::lock_guard<std::mutex> g(cacheLock);
        auto it = cache.find(image);
        if (it != cache.end()) {
            // lock() either yields a share that keeps the definition alive or nothing, if the last
            // holder has let go in the meantime.
            if (std::shared_ptr<const MapDef> shared = it->second.lock()) {
                out = std::move(shared);
                return RC_OK;
            }
            cache.erase(it);
        }
        // Decoding happens under cacheLock, so two threads loading the same new image do not both
        // decode it; the second finds the first one's entry. An image that fails to decode is not
        // cached.
        auto def = std::make_shared<MapDef>();
        rc = vorn::DecodeImage(image, *def);
        if (rc == RC_OK) {
            // Each insertion sweeps out entries whose definition is gone, along with the image
            // text they hold as key.
            for (auto e = cache.begin(); e != cache.end();)
                e = e->second.expired() ? cache.erase(e) : std::next(e);
            cache.emplace(std::move(image), def);
            // Only after the emplace, which needs def to make its weak pointer.
            out = std::move(def);
        }
    } catch (const std::bad_alloc&) {
        rc = RC_NOMEMORY;
    }
    return rc;
}

// Copies bytes to an offset within the record; memcpy makes no demand on alignment or on the type
// declared there.
void putAt(CARDINFO& c, size_t offset, const void* v, size_t n)
{
    memcpy(reinterpret_cast<unsigned char*>(&c) + offset, v, n);
}

// Fills a zeroed record (buildCards allocates with calloc): only the fields
// written here are touched, so the rest of the record takes no memory.
void fillCard(CARDINFO& c, const CardDef& d, uint16_t number)
{
    c.wCard = number;
    c.wAdapter = d.wKind;
    c.bFlags = d.bFlags;
    // At most 32 bytes are copied and no zero is added, so a longer name is cut and one of 32
    // bytes has no terminator from here.
    memcpy(reinterpret_cast<unsigned char*>(&c) + VORN_CARD_NAME_OFFSET, d.name.data(), d.name.size() < 32 ? d.name.size() : 32);
    // One byte less than the field is copied, so the zero from calloc always ends the text; a
    // longer source is cut.
    memcpy(c.szSource, d.source.data(), d.source.size() < sizeof c.szSource - 1 ? d.source.size() : sizeof c.szSource - 1);
    const int32_t retries = d.nRetryCount, wait = d.nRetryInterval, rollback = d.bRollback ? 1 : 0;
    putAt(c, offsetof(CARDINFO, nRetryCount), &retries, 4);
    putAt(c, offsetof(CARDINFO, nRetryInterval), &wait, 4);
    putAt(c, offsetof(CARDINFO, bRollback), &rollback, 4);
    const int16_t scope = static_cast<int16_t>(d.wScope);
    putAt(c, offsetof(CARDINFO, wPMode), &scope, 2);
    // Holds the reverse of bTransaction: 1 for a card without a transaction.
    const uint32_t notU = d.bTransaction ? 0 : 1;
    putAt(c, offsetof(CARDINFO, bNotU), &notU, 4);
    const uint16_t onSuccess = d.wOnSuccess;
    const int32_t retrySet = d.bRetrySet ? 1 : 0;
    // Rollback and the retry values are stored a second time at these fixed offsets; a change has
    // to reach both places.
    putAt(c, VORN_CARD_ONSUCCESS_OFFSET, &onSuccess, 2);
    putAt(c, VORN_CARD_ROLLBACK_OFFSET, &rollback, 4);
    putAt(c, VORN_CARD_RETRYCOUNT_OFFSET, &retries, 4);
    putAt(c, VORN_CARD_RETRYWAIT_OFFSET, &wait, 4);
    putAt(c, VORN_CARD_RETRYSET_OFFSET, &retrySet, 4);
}

CARDINFO* buildCards(const MapDef& def)
{
    CARDINFO* cards = static_cast<CARDINFO*>(calloc(def.cards.size(), sizeof(CARDINFO)));
    if (!cards)
        return nullptr;
    // Cards are numbered from 1, so the card at index 0 gets number 1.
    for (size_t i = 0; i < def.cards.size(); ++i)
        fillCard(cards[i], def.cards[i], static_cast<uint16_t>(i + 1));
    return cards;
}

}  // namespace

extern "C" CARDINFO* GetCardInfo(const char* pszMapPath, uint16_t* pwCards, IOFUNCTABLE* io, EXEOPTS* pExeOpts,
                                 uint16_t* pwStatus)
{
    std::shared_ptr<const MapDef> def;
    uint16_t rc = loadDef(io, pszMapPath, def);
    CARDINFO* cards = nullptr;
    if (rc == RC_OK) {
        cards = buildCards(*def);
        if (!cards) {
            rc = RC_NOMEMORY;
        } else {
            // Count and options are written only on success, the status in every case. The array
            // is a separate calloc block that becomes the caller's and does not depend on the
            // definition.
            if (pwCards)
                *pwCards = static_cast<uint16_t>(def->cards.size());
            if (pExeOpts)
                *pExeOpts = def->exeOpts;
        }
    }
    if (pwStatus)
        *pwStatus = rc;
    return cards;
}

extern "C" void* GetDBInfo(const char* pszCardText)
{
    if (!pszCardText)
        return nullptr;
    // The database is the word after "-DB", else the text's first word.
    const char* t = pszCardText;
    const char* db = strstr(t, "-DB ");
    // In "-DB orders -T" the word starts 4 bytes after the match and n becomes 6, giving "orders";
    // "orders -T" gives the same through the first word.
    const char* w = db ? db + 4 : t;
    while (*w == ' ' || *w == '\t')
        ++w;
    size_t n = 0;
    while (w[n] && w[n] != ' ' && w[n] != '\t')
        ++n;
    const size_t textLen = strlen(t);
    // Record, word and full text share one block, so a single free releases them all. With
    // "orders" the text copy starts 7 bytes after the word, behind its zero.
    VORNDBINFO* info = static_cast<VORNDBINFO*>(malloc(sizeof(VORNDBINFO) + n + 1 + textLen + 1));
    if (!info)
        return nullptr;
    char* res = reinterpret_cast<char*>(info + 1);
    memcpy(res, w, n);
    res[n] = 0;
    char* whole = res + n + 1;
    memcpy(whole, t, textLen + 1);
    info->pszResource = res;
    info->pszBackup = nullptr;
    info->pszText = whole;
    return info;
}

extern "C" void* GetDBInfoFromKVB(const char* pszMapPath, const char* pszCardName, IOFUNCTABLE* io)
{
    if (!pszCardName)
        return nullptr;
    std::shared_ptr<const MapDef> def;
    if (loadDef(io, pszMapPath, def) != RC_OK)
        return nullptr;
    // The first database card with exactly this name wins. GetDBInfo copies the text, so the
    // result stays valid when the definition is let go on return.
    for (const CardDef& c : def->cards)
        if (c.wKind == CARD_KIND_DATABASE && c.name == pszCardName)
            return GetDBInfo(c.source.c_str());
    return nullptr;
}

extern "C" int64_t LoadQuorMap(const char* pszMapPath, LPFN_RUNSTATUSPROC lpfnStatus, LOADOPTIONS*, IOFUNCTABLE* io,
                               LPFN_QUOREXITPROC lpfnExit, uint16_t* pwStatus)
{
    std::shared_ptr<const MapDef> def;
    uint16_t rc = loadDef(io, pszMapPath, def);
    int64_t h = 0;
    if (rc == RC_OK) {
        VornMap* m = new (std::nothrow) VornMap;
        if (!m) {
            rc = RC_NOMEMORY;
        } else {
            // The map holds a share of the definition, which keeps it alive and in the cache until
            // the handle is released.
            m->def = std::move(def);
            m->lpfnStatus = lpfnStatus;
            m->lpfnExit = lpfnExit;
            h = enroll(m);
        }
    }
    if (pwStatus)
        *pwStatus = rc;
    return h;
}

extern "C" uint16_t RunQuorMap(int64_t hMap, CARDINFO* pCards, uint16_t wCards, const char* pszWorkPrefix,
                               int32_t hAuditBurst, IOFUNCTABLE* io, MAPRESULTAREA* pResult, LOADOPTIONS* pOptions)
{
    VornMap* m = lookup(hMap);
    if (!m || !usable(io))
        return RC_INTERNAL;
    std::shared_ptr<const MapDef> def = m->def;  // kept alive for the run
    // Without a card array (debug runs) the map runs with its compiled cards.
    std::unique_ptr<CARDINFO, decltype(&free)> own(nullptr, &free);
    // The array built here belongs to own, which is declared outside the try block, so it outlives
    // the run and is freed on every return.
    if (!pCards || wCards == 0) {
        own.reset(buildCards(*def));
        if (!own)
            return RC_NOMEMORY;
        pCards = own.get();
        wCards = static_cast<uint16_t>(def->cards.size());
    }
    // Cards are matched by position, so an array of any other length than the compiled map's is
    // refused before the run starts.
    if (wCards != def->cards.size())
        return RC_BADCARDNO;
    try {
        Run run(*m, *def, pCards, pszWorkPrefix, hAuditBurst, io, pResult, pOptions);
        return run.Execute();
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes a status code like the other failures, so this exception
        // does not leave the C interface.
        return RC_NOMEMORY;
    }
}

extern "C" uint16_t PerformMapping(const char* pszMapPath, LPFN_RUNSTATUSPROC lpfnStatus, LOADOPTIONS* pOptions,
                                   IOFUNCTABLE* io, LPFN_QUOREXITPROC lpfnExit, MAPRESULTAREA* pResult)
{
    uint16_t rc = RC_OK;
    const int64_t h = LoadQuorMap(pszMapPath, lpfnStatus, pOptions, io, lpfnExit, &rc);
    if (!h)
        return rc;
    VornMap* m = lookup(h);
    CARDINFO* own = nullptr;
    // Cards from the options stay the caller's. Only when there are none is an array built here,
    // and own remembers it for the free below; otherwise own stays null and free does nothing.
    CARDINFO* cards = pOptions ? pOptions->pCards : nullptr;
    uint16_t count = pOptions ? static_cast<uint16_t>(pOptions->nCards) : 0;
    if (!cards) {
        own = buildCards(*m->def);
        cards = own;
        count = static_cast<uint16_t>(m->def->cards.size());
    }
    rc = cards ? RunQuorMap(h, cards, count, pOptions ? pOptions->pszWorkPrefix : nullptr,
                            pOptions ? pOptions->hAuditBurst : -1, io, pResult, pOptions)
               : static_cast<uint16_t>(RC_NOMEMORY);
    free(own);
    // Unloaded only after the run has returned, whatever its result, since the run works on the
    // map behind the handle.
    UnLoadQuorMap(h, io);
    return rc;
}

extern "C" void UnLoadQuorMap(int64_t hMap, IOFUNCTABLE*)
{
    release(hMap);
}

extern "C" int64_t GetInstance(int64_t hMap, IOFUNCTABLE*)
{
    VornMap* m = lookup(hMap);
    if (!m)
        return 0;
    VornMap* inst = new (std::nothrow) VornMap;
    if (!inst)
        return 0;
    // An instance shares the definition and the callbacks but has its own handle and takes no
    // breakpoints over. It holds its own share, so it stays usable after the original map is
    // unloaded, and it has to be released separately.
    inst->def = m->def;
    inst->lpfnStatus = m->lpfnStatus;
    inst->lpfnExit = m->lpfnExit;
    return enroll(inst);
}

extern "C" void FreeInstance(int64_t hInstance, IOFUNCTABLE*)
{
    release(hInstance);
}

extern "C" int32_t SetBreakPoint(int64_t hMap, IOFUNCTABLE*, const void* pRecord, int32_t bMore)
{
    VornMap* m = lookup(hMap);
    if (!m || !pRecord)
        return 0;
    Breakpoint bp;
    // The record is two 32-bit values, card number and then record number, copied bytewise because
    // the pointer may be unaligned.
    memcpy(&bp.dwCard, pRecord, 4);
    memcpy(&bp.dwRecord, static_cast<const char*>(pRecord) + 4, 4);
    std::lock_guard<std::mutex> g(m->bpLock);
    // Without bMore the new breakpoint replaces the earlier ones. A record of 0, 0 with bMore 0
    // therefore just clears them, as the test below adds nothing when either number is 0; the
    // answer is still 1.
    if (!bMore)
        m->breakpoints.clear();
    if (bp.dwCard && bp.dwRecord)
        m->breakpoints.push_back(bp);
    return 1;
}
