// vpiobject - map, card and adapter objects with their properties.
#include "vpiobject.h"

#include "vpiexcept.h"
#include "vpistream.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kObjectMagic = 0x564f424au;  // "VOBJ"
constexpr size_t kCardSourceOffset = 38;
constexpr size_t kCardSourceSize = 2051;
constexpr size_t kCardKindOffset = 2;
constexpr size_t kCardFlagsOffset = 4;
constexpr size_t kCardSourceSetOffset = 2116;

enum class Kind { Map, Card, Adapter };

struct Property {
    enum class Type { Integer, Text, Ptr, Object } type = Type::Integer;
    int64_t nValue = 0;
    std::string text;
    void* pValue = nullptr;
};

struct VpiObject {
    explicit VpiObject(Kind k) : kind(k) {}
    virtual ~VpiObject() { dwMagic = 0; }
    uint32_t dwMagic = kObjectMagic;
    Kind kind;
    std::mutex lock;
    std::map<std::pair<uint32_t, uint32_t>, Property> props;
};

struct VpiMap;

struct VpiAdapter : VpiObject {
    VpiAdapter() : VpiObject(Kind::Adapter) {}
    const VpiMap* owner = nullptr;  // the map of the adapter's card
    CVpiStream input;
    CVpiStream output;
};

// A card object; its record is the map's (cards of the map) or is only read
// when the card is attached, so the object keeps no copy of it.
struct VpiCard : VpiObject {
    VpiCard() : VpiObject(Kind::Card) {}
    VpiMap* owner = nullptr;
    std::shared_ptr<VpiAdapter> adapter;
    bool bAttached = false;
};

struct EventRecord {
    uint32_t nCount = 0;
    int32_t nBurst = 0;
    int32_t nValue = 0;
};

// The kind and source text that a card of a map object was given on top of
// its record (vpiMapSetCardSource).
struct CardSource {
    unsigned index = 0;
    uint16_t kind = 0;
    std::string text;
};

struct VpiMap : VpiObject {
    VpiMap() : VpiObject(Kind::Map) {}
    std::string path;
    std::vector<unsigned char> exeOpts;   // the copy, unless the caller's records are used
    std::vector<unsigned char> ownCards;  // the copy, unless the caller's records are used
    const unsigned char* cardData = nullptr;  // the map's card records
    bool bSharedCards = false;            // cardData are the caller's, never written here
    unsigned nCards = 0;
    std::vector<CardSource> sources;      // cards given a source of their own
    // The card objects by record, each made when it is first asked for (a
    // watch waiting for its triggers asks for none).
    std::vector<std::shared_ptr<VpiCard>> cards;
    std::vector<unsigned> inputs;         // the record of each input card
    std::vector<unsigned> outputs;        // the record of each output card
    std::vector<std::shared_ptr<VpiCard>> attached;
    VPI_MAP_STATUS_PROC lpfnStatus = nullptr;
    void* pStatusContext = nullptr;
    std::map<uint32_t, EventRecord> events;
};

// Live objects, so that a stale or foreign handle is refused, not followed.
// A call holds a reference to the object it works on, so an object destroyed
// meanwhile by another thread goes only when that call is done with it.
std::mutex gRegistryLock;
std::unordered_map<const void*, std::shared_ptr<VpiObject>>& registry()
{
    static std::unordered_map<const void*, std::shared_ptr<VpiObject>> live;
    return live;
}

void enroll(const std::shared_ptr<VpiObject>& o)
{
    std::lock_guard<std::mutex> g(gRegistryLock);
    registry()[o.get()] = o;
}

void unenroll(const void* o)
{
    std::lock_guard<std::mutex> g(gRegistryLock);
    registry().erase(o);
}

std::shared_ptr<VpiObject> lookup(VPIHANDLE h)
{
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(gRegistryLock);
    auto it = registry().find(h);
    if (it == registry().end() || it->second->dwMagic != kObjectMagic)
        return nullptr;
    return it->second;
}

std::shared_ptr<VpiMap> lookupMap(VPIHANDLE h)
{
    std::shared_ptr<VpiObject> o = lookup(h);
    return (o && o->kind == Kind::Map) ? std::static_pointer_cast<VpiMap>(o) : nullptr;
}

void presetAdapter(VpiAdapter& a, uint16_t kind, const std::string& source)
{
    std::lock_guard<std::mutex> g(a.lock);
    Property cmd;
    cmd.type = Property::Type::Text;
    cmd.text = source;
    a.props[{VPI_PROP_ADAPTER_CMD, 0}] = cmd;
    Property k;
    k.nValue = kind;
    a.props[{VPI_PROP_ADAPTER_CARD, 0}] = k;
}

uint16_t recordKind(const unsigned char* record)
{
    uint16_t kind;
    memcpy(&kind, record + kCardKindOffset, sizeof kind);
    return kind;
}

std::string recordSource(const unsigned char* record)
{
    const char* text = reinterpret_cast<const char*>(record + kCardSourceOffset);
    return std::string(text, strnlen(text, kCardSourceSize));
}

void presetAdapter(VpiAdapter& a, const unsigned char* record)
{
    presetAdapter(a, recordKind(record), recordSource(record));
}

std::shared_ptr<VpiCard> makeCard(VpiMap* owner, const unsigned char* record)
{
    std::shared_ptr<VpiCard> c(new VpiCard);
    c->owner = owner;
    c->adapter.reset(new VpiAdapter);
    c->adapter->owner = owner;
    presetAdapter(*c->adapter, record);
    return c;
}

void enrollCard(const std::shared_ptr<VpiCard>& c)
{
    enroll(c);
    enroll(c->adapter);
}

void unenrollCard(const VpiCard* c)
{
    unenroll(c->adapter.get());
    unenroll(c);
}

}  // namespace

namespace {
int createMap(VPIHANDLE* phMap, const char* mapPath, const void* exeOpts, const void* cards, unsigned cardCount,
              VPI_MAP_STATUS_PROC statusProc, void* context, bool copyRecords)
{
    if (!phMap)
        return VPI_ERR_NULL;
    *phMap = nullptr;
    if (cardCount && !cards)
        return VPI_ERR_NULL;
    std::shared_ptr<VpiMap> m;
    try {
        m.reset(new VpiMap);
        m->path = mapPath ? mapPath : "";
        if (exeOpts && copyRecords) {
            const unsigned char* e = static_cast<const unsigned char*>(exeOpts);
            m->exeOpts.assign(e, e + VPI_EXEOPTS_SIZE);
        }
        const unsigned char* c = static_cast<const unsigned char*>(cards);
        if (cardCount && copyRecords) {
            m->ownCards.assign(c, c + static_cast<size_t>(cardCount) * VPI_CARDINFO_SIZE);
            m->cardData = m->ownCards.data();
        } else {
            m->cardData = cardCount ? c : nullptr;
            m->bSharedCards = m->cardData != nullptr;
        }
        m->nCards = cardCount;
        for (unsigned i = 0; i < cardCount; ++i) {
            const unsigned char* rec = m->cardData + static_cast<size_t>(i) * VPI_CARDINFO_SIZE;
            (rec[kCardFlagsOffset] & 1 ? m->inputs : m->outputs).push_back(i);
        }
    } catch (const std::bad_alloc&) {
        return VPI_ERR_MEMORY;
    }
    m->lpfnStatus = statusProc;
    m->pStatusContext = context;
    try {
        enroll(m);
    } catch (const std::bad_alloc&) {
        return VPI_ERR_MEMORY;
    }
    *phMap = m.get();
    return VPI_OK;
}
}  // namespace

extern "C" int vpiMapCreateAllObjects(VPIHANDLE* phMap, const char* mapPath, const void* exeOpts,
                                      const void* cards, unsigned cardCount,
                                      VPI_MAP_STATUS_PROC statusProc, void* context)
{
    return createMap(phMap, mapPath, exeOpts, cards, cardCount, statusProc, context, true);
}

extern "C" int vpiMapCreateAllObjectsOn(VPIHANDLE* phMap, const char* mapPath, const void* exeOpts,
                                        const void* cards, unsigned cardCount, VPI_MAP_STATUS_PROC statusProc,
                                        void* context)
{
    return createMap(phMap, mapPath, exeOpts, cards, cardCount, statusProc, context, false);
}

namespace {
const CardSource* ownSource(const VpiMap& m, unsigned index)
{
    for (const CardSource& s : m.sources)
        if (s.index == index)
            return &s;
    return nullptr;
}

// The card object of record `index`, made on first use (under the map's
// lock); throws std::bad_alloc.
VpiCard* cardObject(VpiMap& m, unsigned index)
{
    if (m.cards.size() < m.nCards)
        m.cards.resize(m.nCards);
    if (!m.cards[index]) {
        std::shared_ptr<VpiCard> c = makeCard(&m, m.cardData + static_cast<size_t>(index) * VPI_CARDINFO_SIZE);
        if (const CardSource* own = ownSource(m, index))
            presetAdapter(*c->adapter, own->kind, own->text);
        try {
            enrollCard(c);
        } catch (const std::bad_alloc&) {
            unenrollCard(c.get());
            throw;
        }
        m.cards[index] = std::move(c);
    }
    return m.cards[index].get();
}
}  // namespace

extern "C" int vpiMapSetCardSource(VPIHANDLE hMap, unsigned index, uint16_t kind, const char* source)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    if (!source)
        return VPI_ERR_NULL;
    std::lock_guard<std::mutex> g(m->lock);
    if (index >= m->nCards)
        return VPI_ERR_NOTFOUND;
    try {
        std::string text(source, strnlen(source, kCardSourceSize - 1));
        CardSource* own = const_cast<CardSource*>(ownSource(*m, index));
        if (!own) {
            m->sources.emplace_back();
            own = &m->sources.back();
            own->index = index;
        }
        own->kind = kind;
        own->text = text;
        if (index < m->cards.size() && m->cards[index])
            presetAdapter(*m->cards[index]->adapter, kind, text);
    } catch (const std::bad_alloc&) {
        return VPI_ERR_MEMORY;
    }
    return VPI_OK;
}

extern "C" int vpiMapGetCardSource(VPIHANDLE hMap, unsigned index, uint16_t* pKind, int* pSet, char* buffer,
                                   size_t size)
{
    if (!pKind || !pSet || !buffer || size == 0)
        return VPI_ERR_NULL;
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(m->lock);
    if (index >= m->nCards)
        return VPI_ERR_NOTFOUND;
    const CardSource* own = ownSource(*m, index);
    const unsigned char* rec = m->cardData + static_cast<size_t>(index) * VPI_CARDINFO_SIZE;
    const char* text;
    size_t length;
    if (own) {
        *pKind = own->kind;
        *pSet = 1;
        text = own->text.data();
        length = own->text.size();
    } else {
        *pKind = recordKind(rec);
        int32_t set;
        memcpy(&set, rec + kCardSourceSetOffset, sizeof set);
        *pSet = set != 0;
        text = reinterpret_cast<const char*>(rec + kCardSourceOffset);
        length = strnlen(text, kCardSourceSize);
    }
    const size_t n = length < size ? length : size - 1;
    memcpy(buffer, text, n);
    buffer[n] = 0;
    return n < length ? VPI_ERR_SMALL : VPI_OK;
}

extern "C" int vpiMapUpdateCardInfos(VPIHANDLE hMap, const void* cards)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    if (!cards)
        return VPI_ERR_NULL;
    std::lock_guard<std::mutex> g(m->lock);
    const unsigned char* c = static_cast<const unsigned char*>(cards);
    if (m->nCards && m->cardData != c) {
        // Records that are the caller's are never written: the object takes
        // a copy of its own from here on.
        try {
            if (m->bSharedCards) {
                m->ownCards.resize(static_cast<size_t>(m->nCards) * VPI_CARDINFO_SIZE);
                m->bSharedCards = false;
            }
        } catch (const std::bad_alloc&) {
            return VPI_ERR_MEMORY;
        }
        memmove(m->ownCards.data(), c, static_cast<size_t>(m->nCards) * VPI_CARDINFO_SIZE);
        m->cardData = m->ownCards.data();
    }
    m->sources.clear();
    // Card objects not made yet take the new records when they are.
    for (unsigned i = 0; i < m->cards.size(); ++i)
        if (m->cards[i])
            presetAdapter(*m->cards[i]->adapter, m->cardData + static_cast<size_t>(i) * VPI_CARDINFO_SIZE);
    return VPI_OK;
}

static int getCard(VPIHANDLE hMap, unsigned card, VPIHANDLE* phCard, bool input)
{
    if (!phCard)
        return VPI_ERR_NULL;
    *phCard = nullptr;
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(m->lock);
    const auto& list = input ? m->inputs : m->outputs;
    if (card < 1 || card > list.size())
        return VPI_ERR_NOTFOUND;
    try {
        *phCard = cardObject(*m, list[card - 1]);
    } catch (const std::bad_alloc&) {
        return VPI_ERR_MEMORY;
    }
    return VPI_OK;
}

extern "C" int vpiMapGetInputCardObject(VPIHANDLE hMap, unsigned card, VPIHANDLE* phCard)
{
    return getCard(hMap, card, phCard, true);
}

extern "C" int vpiMapGetOutputCardObject(VPIHANDLE hMap, unsigned card, VPIHANDLE* phCard)
{
    return getCard(hMap, card, phCard, false);
}

extern "C" int vpiMapAttachCard(VPIHANDLE hMap, const void* card, VPIHANDLE* phCard)
{
    if (!phCard || !card)
        return VPI_ERR_NULL;
    *phCard = nullptr;
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::shared_ptr<VpiCard> c;
    try {
        c = makeCard(m.get(), static_cast<const unsigned char*>(card));
        c->bAttached = true;
        std::lock_guard<std::mutex> g(m->lock);
        m->attached.push_back(c);
    } catch (const std::bad_alloc&) {
        return VPI_ERR_MEMORY;
    }
    try {
        enrollCard(c);
    } catch (const std::bad_alloc&) {
        vpiMapDetachCard(hMap, c.get());
        return VPI_ERR_MEMORY;
    }
    *phCard = c.get();
    return VPI_OK;
}

extern "C" int vpiMapDetachCard(VPIHANDLE hMap, VPIHANDLE hCard)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::shared_ptr<VpiCard> gone;
    {
        std::lock_guard<std::mutex> g(m->lock);
        for (auto it = m->attached.begin(); it != m->attached.end(); ++it)
            if (it->get() == hCard) {
                gone = std::move(*it);
                m->attached.erase(it);
                break;
            }
    }
    if (!gone)
        return VPI_ERR_NOTFOUND;
    unenrollCard(gone.get());
    return VPI_OK;
}

extern "C" int vpiCardGetAdapterObject(VPIHANDLE hCard, VPIHANDLE* phAdapter)
{
    if (!phAdapter)
        return VPI_ERR_NULL;
    *phAdapter = nullptr;
    std::shared_ptr<VpiObject> o = lookup(hCard);
    if (!o || o->kind != Kind::Card)
        return VPI_ERR_HANDLE;
    *phAdapter = static_cast<VpiCard*>(o.get())->adapter.get();
    return VPI_OK;
}

extern "C" int vpiAdapterGetMapObject(VPIHANDLE hAdapter, VPIHANDLE* phMap)
{
    if (!phMap)
        return VPI_ERR_NULL;
    *phMap = nullptr;
    std::shared_ptr<VpiObject> o = lookup(hAdapter);
    if (!o || o->kind != Kind::Adapter)
        return VPI_ERR_HANDLE;
    // The map may be gone while its adapter is still in a call.
    std::shared_ptr<VpiMap> m = lookupMap(const_cast<VpiMap*>(static_cast<VpiAdapter*>(o.get())->owner));
    if (!m)
        return VPI_ERR_NOTFOUND;
    *phMap = m.get();
    return VPI_OK;
}

extern "C" int vpiMapReportEvent(VPIHANDLE hMap, uint32_t event, int32_t burst, int32_t count)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(m->lock);
    try {
        EventRecord& r = m->events[event];
        ++r.nCount;
        r.nBurst = burst;
        r.nValue = count;
    } catch (const std::bad_alloc&) {
        return VPI_ERR_MEMORY;
    }
    return VPI_OK;
}

extern "C" int vpiMapGetEventCount(VPIHANDLE hMap, uint32_t event, uint32_t* pCount,
                                   int32_t* pLastBurst, int32_t* pLastCount)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(m->lock);
    EventRecord r;
    if (auto it = m->events.find(event); it != m->events.end())
        r = it->second;
    if (pCount)
        *pCount = r.nCount;
    if (pLastBurst)
        *pLastBurst = r.nBurst;
    if (pLastCount)
        *pLastCount = r.nValue;
    return VPI_OK;
}

extern "C" int vpiMapStatusProcedure(VPIHANDLE hMap)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return 0;
    VPI_MAP_STATUS_PROC proc;
    void* ctx;
    {
        std::lock_guard<std::mutex> g(m->lock);
        proc = m->lpfnStatus;
        ctx = m->pStatusContext;
    }
    return proc ? proc(ctx, "", nullptr) : 1;
}

extern "C" const char* vpiMapGetPath(VPIHANDLE hMap)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    return m ? m->path.c_str() : nullptr;
}

extern "C" const void* vpiMapGetCardInfo(VPIHANDLE hMap, unsigned* pCardCount)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (pCardCount)
        *pCardCount = m ? m->nCards : 0;
    return (m && m->nCards) ? m->cardData : nullptr;
}

extern "C" void vpiMapThreadDone(void)
{
    VpiClearLastException();
}

extern "C" int vpiObjectDestroy(VPIHANDLE hObject)
{
    if (!hObject)
        return VPI_OK;
    std::shared_ptr<VpiObject> o = lookup(hObject);
    if (!o)
        return VPI_ERR_HANDLE;
    if (o->kind == Kind::Card) {
        VpiCard* c = static_cast<VpiCard*>(o.get());
        if (!c->bAttached)
            return VPI_ERR_HANDLE;  // the cards of a map go with the map
        return vpiMapDetachCard(c->owner, c);
    }
    if (o->kind != Kind::Map)
        return VPI_ERR_HANDLE;
    VpiMap* m = static_cast<VpiMap*>(o.get());
    {
        std::lock_guard<std::mutex> g(m->lock);
        for (auto* list : {&m->cards, &m->attached})
            for (auto& c : *list)
                if (c)
                    unenrollCard(c.get());
    }
    unenroll(m);  // freed when the last call that holds it is done
    return VPI_OK;
}

namespace {

template <typename F>
int withProperty(VPIHANDLE h, uint32_t id, uint32_t index, bool create, F f)
{
    std::shared_ptr<VpiObject> o = lookup(h);
    if (!o)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(o->lock);
    if (o->kind == Kind::Adapter && (id == VPI_PROP_INPUT_STREAM || id == VPI_PROP_OUTPUT_STREAM) && index == 0) {
        VpiAdapter* a = static_cast<VpiAdapter*>(o.get());
        Property p;
        p.type = Property::Type::Object;
        p.pValue = id == VPI_PROP_INPUT_STREAM ? &a->input : &a->output;
        return create ? VPI_ERR_TYPE : f(&p);
    }
    auto key = std::make_pair(id, index);
    auto it = o->props.find(key);
    if (it == o->props.end()) {
        if (!create)
            return f(nullptr);
        try {
            it = o->props.emplace(key, Property{}).first;
        } catch (const std::bad_alloc&) {
            return VPI_ERR_MEMORY;
        }
    }
    return f(&it->second);
}

}  // namespace

extern "C" int vpiPropertySetInteger(VPIHANDLE h, uint32_t id, uint32_t index, int64_t value)
{
    return withProperty(h, id, index, true, [&](Property* p) {
        p->type = Property::Type::Integer;
        p->nValue = value;
        return VPI_OK;
    });
}

extern "C" int vpiPropertyGetInteger(VPIHANDLE h, uint32_t id, uint32_t index, int64_t* pValue)
{
    if (!pValue)
        return VPI_ERR_NULL;
    return withProperty(h, id, index, false, [&](Property* p) {
        if (p && p->type != Property::Type::Integer)
            return VPI_ERR_TYPE;
        *pValue = p ? p->nValue : 0;
        return VPI_OK;
    });
}

extern "C" int vpiPropertySetText(VPIHANDLE h, uint32_t id, uint32_t index, const char* text)
{
    return withProperty(h, id, index, true, [&](Property* p) {
        try {
            p->text = text ? text : "";
        } catch (const std::bad_alloc&) {
            return VPI_ERR_MEMORY;
        }
        p->type = Property::Type::Text;
        return VPI_OK;
    });
}

extern "C" int vpiPropertyGetText(VPIHANDLE h, uint32_t id, uint32_t index, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return VPI_ERR_NULL;
    return withProperty(h, id, index, false, [&](Property* p) {
        if (p && p->type != Property::Type::Text)
            return VPI_ERR_TYPE;
        const std::string empty;
        const std::string& t = p ? p->text : empty;
        const size_t n = t.size() < size ? t.size() : size - 1;
        memcpy(buffer, t.data(), n);
        buffer[n] = 0;
        return n < t.size() ? VPI_ERR_SMALL : VPI_OK;
    });
}

extern "C" int vpiPropertySetPtr(VPIHANDLE h, uint32_t id, uint32_t index, void* value)
{
    return withProperty(h, id, index, true, [&](Property* p) {
        p->type = Property::Type::Ptr;
        p->pValue = value;
        return VPI_OK;
    });
}

extern "C" int vpiPropertyGetPtr(VPIHANDLE h, uint32_t id, uint32_t index, void** pValue)
{
    if (!pValue)
        return VPI_ERR_NULL;
    return withProperty(h, id, index, false, [&](Property* p) {
        if (p && p->type != Property::Type::Ptr)
            return VPI_ERR_TYPE;
        *pValue = p ? p->pValue : nullptr;
        return VPI_OK;
    });
}

extern "C" int vpiPropertySetObject(VPIHANDLE h, uint32_t id, uint32_t index, VPIHANDLE value)
{
    return withProperty(h, id, index, true, [&](Property* p) {
        p->type = Property::Type::Object;
        p->pValue = value;
        return VPI_OK;
    });
}

extern "C" int vpiPropertyGetObject(VPIHANDLE h, uint32_t id, uint32_t index, VPIHANDLE* pValue)
{
    if (!pValue)
        return VPI_ERR_NULL;
    return withProperty(h, id, index, false, [&](Property* p) {
        if (p && p->type != Property::Type::Object)
            return VPI_ERR_TYPE;
        *pValue = p ? p->pValue : nullptr;
        return VPI_OK;
    });
}
