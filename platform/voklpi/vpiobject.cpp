// vpiobject - map, card and adapter objects with their properties.
#include "vpiobject.h"

#include "vpiexcept.h"
#include "vpistream.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Held by each live VpiObject and cleared by its destructor; lookup refuses an object that does
// not carry it.
constexpr uint32_t kObjectMagic = 0x564f424au;  // "VOBJ"
// Byte offsets within one card record of VPI_CARDINFO_SIZE bytes. The source text takes bytes 38
// to 2088 and need not end in a zero when it fills the field, so it is read with strnlen.
constexpr size_t kCardSourceOffset = 38;
constexpr size_t kCardSourceSize = 2051;
constexpr size_t kCardKindOffset = 2;
constexpr size_t kCardFlagsOffset = 4;
constexpr size_t kCardSourceSetOffset = 2116;

// Fixed at construction and tested before an object is cast to its derived type.
enum class Kind { Map, Card, Adapter };

// A property's value; a text has a string of its own only when one is set.
struct Property {
    // Says which member below holds the value; Ptr and Object share pValue. A setter changes only
    // its own member, so the others may keep older contents and must not be read without looking
    // at the type.
    enum class Type : uint8_t { Integer, Text, Ptr, Object } type = Type::Integer;
    int64_t nValue = 0;
    std::unique_ptr<std::string> text;
    void* pValue = nullptr;
};

using PropertyKey = std::pair<uint32_t, uint32_t>;  // (number, index)

// An object's properties in the order of their keys.  An object has a few,
// and a map object stays alive as long as its watch: they are held side by
// side, the list grown a place at a time while it is short.
class PropertyList {
public:
    // The pointer is valid until the next at() that inserts, since an insertion may move the
    // entries; use it under the object's lock.
    Property* find(const PropertyKey& key)
    {
        auto it = lowerBound(key);
        return it != entries_.end() && it->first == key ? &it->second : nullptr;
    }
    // The property of `key`, made (an integer 0) when missing; throws
    // std::bad_alloc.
    Property& at(const PropertyKey& key)
    {
        auto it = lowerBound(key);
        if (it != entries_.end() && it->first == key)
            return it->second;
        if (entries_.size() == entries_.capacity()) {
            // reserve invalidates the iterator, so the place is kept as an index and turned back
            // into an iterator afterwards. A full list of 3 grows to 4, a full list of 8 to 16.
            const size_t pos = static_cast<size_t>(it - entries_.begin());
            entries_.reserve(entries_.size() < 8 ? entries_.size() + 1 : entries_.size() * 2);
            it = entries_.begin() + static_cast<std::ptrdiff_t>(pos);
        }
        return entries_.emplace(it, key, Property{})->second;
    }

private:
    // The first entry whose key is not less than `key`: either the match or the place to insert
    // at. This binary search relies on the entries staying sorted, so insertions must go through
    // at().
    std::vector<std::pair<PropertyKey, Property>>::iterator lowerBound(const PropertyKey& key)
    {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const auto& e, const PropertyKey& k) { return e.first < k; });
    }
    std::vector<std::pair<PropertyKey, Property>> entries_;
};

// Base of what a handle can point to. The registry holds one reference to each enrolled object,
// and lookup hands out another for the length of a call.
struct VpiObject {
    explicit VpiObject(Kind k) : kind(k) {}
    virtual ~VpiObject() { dwMagic = 0; }
    uint32_t dwMagic = kObjectMagic;
    Kind kind;
    // Guards props and, in a map, the card list, sources, records and run parts as well. Where
    // locks nest, a map's lock is taken first, then an adapter's lock or gRegistryLock; keep that
    // order, or two threads can block each other.
    std::mutex lock;
    PropertyList props;
};

struct VpiMap;

// The streams are members, so the stream pointers that withProperty gives out are valid only while
// the adapter lives.
struct VpiAdapter : VpiObject {
    VpiAdapter() : VpiObject(Kind::Adapter) {}
    // Used only as a key for lookupMap and not followed, because an adapter held by a call can
    // outlive its map.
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
    // True for cards added by vpiMapAttachCard, the only ones that can be destroyed one by one.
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

// What a map object has only once it is asked for: copies of the records it
// was made with (or given), the cards attached for map functions and the
// events reported.  A watch's map object, waiting for its triggers on the
// caller's records, has none of it.
struct MapRunParts {
    std::vector<unsigned char> exeOpts;
    std::vector<unsigned char> ownCards;
    std::vector<std::shared_ptr<VpiCard>> attached;
    std::map<uint32_t, EventRecord> events;
};

struct VpiMap : VpiObject {
    VpiMap() : VpiObject(Kind::Map) {}
    std::string path;
    // Points either at the caller's array or into run->ownCards, and is null when there are no
    // cards. Whatever resizes ownCards must set it again.
    const unsigned char* cardData = nullptr;  // the map's card records
    bool bSharedCards = false;            // cardData are the caller's, never written here
    unsigned nCards = 0;
    std::vector<CardSource> sources;      // cards given a source of their own
    // The card objects by record, each made when it is first asked for (a
    // watch waiting for its triggers asks for none).
    std::vector<std::shared_ptr<VpiCard>> cards;
    VPI_MAP_STATUS_PROC lpfnStatus = nullptr;
    void* pStatusContext = nullptr;
    std::unique_ptr<MapRunParts> run;

    // Throws std::bad_alloc.
    MapRunParts& runParts()
    {
        if (!run)
            run = std::make_unique<MapRunParts>();
        return *run;
    }
    // The record of the `number`-th (from 1) input or output card; false
    // when there is none.
    bool cardRecord(bool input, unsigned number, unsigned* record) const
    {
        for (unsigned i = 0; i < nCards; ++i) {
            const bool isInput = cardData[static_cast<size_t>(i) * VPI_CARDINFO_SIZE + kCardFlagsOffset] & 1;
            if (isInput == input && --number == 0) {
                *record = i;
                return true;
            }
        }
        return false;
    }
};

// Live objects, so that a stale or foreign handle is refused, not followed.
// A call holds a reference to the object it works on, so an object destroyed
// meanwhile by another thread goes only when that call is done with it.
std::mutex gRegistryLock;
// Callers must hold gRegistryLock for as long as they use the map or an iterator into it. As a
// local static it is built on first use.
std::unordered_map<const void*, std::shared_ptr<VpiObject>>& registry()
{
    static std::unordered_map<const void*, std::shared_ptr<VpiObject>> live;
    return live;
}

// May throw std::bad_alloc, so callers enroll before they hand the handle out.
void enroll(const std::shared_ptr<VpiObject>& o)
{
    std::lock_guard<std::mutex> g(gRegistryLock);
    registry()[o.get()] = o;
}

// Later lookups of the handle fail from here on, while calls that already hold a reference go on.
// Erasing an object that was never enrolled does nothing, which the undo paths rely on.
void unenroll(const void* o)
{
    std::lock_guard<std::mutex> g(gRegistryLock);
    registry().erase(o);
}

// The handle serves only as a key until it is found, so a stale pointer is not read. The reference
// is copied under the lock, so the object cannot be freed between being found and being used.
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

// Overwrites the adapter's command text and card kind at index 0 and leaves its other properties
// alone.
void presetAdapter(VpiAdapter& a, uint16_t kind, const std::string& source)
{
    std::lock_guard<std::mutex> g(a.lock);
    // Finish with `cmd` before the next at(): inserting the second property can move the entries
    // and leave this reference dangling.
    Property& cmd = a.props.at({VPI_PROP_ADAPTER_CMD, 0});
    cmd.type = Property::Type::Text;
    cmd.text = std::make_unique<std::string>(source);
    Property& k = a.props.at({VPI_PROP_ADAPTER_CARD, 0});
    k.type = Property::Type::Integer;
    k.nValue = kind;
}

// memcpy reads the two bytes without assuming that the record is aligned.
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

// The record is read only during this call. The card and its adapter are not enrolled yet, so
// their handles are refused until enrollCard has run.
std::shared_ptr<VpiCard> makeCard(VpiMap* owner, const unsigned char* record)
{
    std::shared_ptr<VpiCard> c(new VpiCard);
    c->owner = owner;
    c->adapter.reset(new VpiAdapter);
    c->adapter->owner = owner;
    presetAdapter(*c->adapter, record);
    return c;
}

// The adapter needs an entry of its own because callers look it up by its own handle. If the
// second enroll throws, the card stays registered, and the caller must undo that with unenrollCard
// or a detach.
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
// Builds the map completely before enrolling it, and sets *phMap last, so on failure the caller
// gets null. No card objects are made here; cardObject makes them on demand.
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
        m = std::make_shared<VpiMap>();  // the object and its count in one block
        m->path = mapPath ? mapPath : "";
        if (exeOpts && copyRecords) {
            const unsigned char* e = static_cast<const unsigned char*>(exeOpts);
            m->runParts().exeOpts.assign(e, e + VPI_EXEOPTS_SIZE);
        }
        const unsigned char* c = static_cast<const unsigned char*>(cards);
        // A copy goes into the run parts. Without copying, or with no cards, the run parts are not
        // needed for records: cardData then is the caller's pointer, or null for a count of 0.
        if (cardCount && copyRecords) {
            std::vector<unsigned char>& own = m->runParts().ownCards;
            own.assign(c, c + static_cast<size_t>(cardCount) * VPI_CARDINFO_SIZE);
            m->cardData = own.data();
        } else {
            m->cardData = cardCount ? c : nullptr;
            // Set only for a real array of the caller's, so a map with no cards does not count as
            // sharing.
            m->bSharedCards = m->cardData != nullptr;
        }
        m->nCards = cardCount;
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
// Call under the map's lock. The pointer goes stale when `sources` grows or is cleared. Null means
// that the card's record applies.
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
    // The list gets its full length at the first request for any card; its entries stay null until
    // each is made.
    if (m.cards.size() < m.nCards)
        m.cards.resize(m.nCards);
    if (!m.cards[index]) {
        std::shared_ptr<VpiCard> c = makeCard(&m, m.cardData + static_cast<size_t>(index) * VPI_CARDINFO_SIZE);
        // The record was applied by makeCard, so a source given before the card object existed is
        // laid over it here.
        if (const CardSource* own = ownSource(m, index))
            presetAdapter(*c->adapter, own->kind, own->text);
        try {
            enrollCard(c);
        } catch (const std::bad_alloc&) {
            // Takes back whichever of the two entries was made. The list entry is still null, so a
            // later request starts afresh.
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
    // Held to the end, so the stored source and an existing card object's adapter are changed
    // together as far as other map calls can see.
    std::lock_guard<std::mutex> g(m->lock);
    if (index >= m->nCards)
        return VPI_ERR_NOTFOUND;
    try {
        // Cut to 2050 bytes, one less than the record's field, and copied before the list is
        // touched.
        std::string text(source, strnlen(source, kCardSourceSize - 1));
        CardSource* own = const_cast<CardSource*>(ownSource(*m, index));
        if (!own) {
            m->sources.emplace_back();
            own = &m->sources.back();
            own->index = index;
        }
        own->kind = kind;
        own->text = text;
        // A card object not made yet needs nothing here: cardObject applies the stored source when
        // it makes one.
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
    // The map's own source wins over the record. The text is copied out under the lock, so a later
    // change of source cannot pull it away from the caller.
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
    // Leaves room for the zero: a text of 5 bytes in a buffer of 4 copies 3 bytes and returns
    // VPI_ERR_SMALL, while a buffer of 6 takes it whole.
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
    // When the caller passes the array already in use, nothing is copied, but the sources are
    // still dropped and the adapters set again. `cards` must hold as many records as the map was
    // created with.
    if (m->nCards && m->cardData != c) {
        // Records that are the caller's are never written: the object takes
        // a copy of its own from here on.
        std::vector<unsigned char>* own = nullptr;
        try {
            own = &m->runParts().ownCards;
            // The flag changes only after the resize has succeeded, so when memory runs out the
            // map stays on the caller's records. A map that copied at creation already has room
            // for all its records.
            if (m->bSharedCards) {
                own->resize(static_cast<size_t>(m->nCards) * VPI_CARDINFO_SIZE);
                m->bSharedCards = false;
            }
        } catch (const std::bad_alloc&) {
            return VPI_ERR_MEMORY;
        }
        // memmove, because the caller may pass a pointer into the map's own array, such as one
        // taken from vpiMapGetCardInfo.
        memmove(own->data(), c, static_cast<size_t>(m->nCards) * VPI_CARDINFO_SIZE);
        m->cardData = own->data();
    }
    // Must come before any card object is made again, or cardObject would lay the old sources over
    // the new records.
    m->sources.clear();
    // Card objects not made yet take the new records when they are.
    for (unsigned i = 0; i < m->cards.size(); ++i)
        if (m->cards[i])
            presetAdapter(*m->cards[i]->adapter, m->cardData + static_cast<size_t>(i) * VPI_CARDINFO_SIZE);
    return VPI_OK;
}

// The handle given out carries no reference: it is good until the map is destroyed, after which
// lookup refuses it. Asking again for the same card gives the same handle.
static int getCard(VPIHANDLE hMap, unsigned card, VPIHANDLE* phCard, bool input)
{
    if (!phCard)
        return VPI_ERR_NULL;
    *phCard = nullptr;
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(m->lock);
    unsigned record = 0;
    // Card 0 is refused first because cardRecord counts down from the number.
    if (card < 1 || !m->cardRecord(input, card, &record))
        return VPI_ERR_NOTFOUND;
    try {
        *phCard = cardObject(*m, record);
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
        // Set before the card can be reached by others, so vpiObjectDestroy sees it as attached
        // from the start.
        c->bAttached = true;
        std::lock_guard<std::mutex> g(m->lock);
        m->runParts().attached.push_back(c);
    } catch (const std::bad_alloc&) {
        return VPI_ERR_MEMORY;
    }
    try {
        enrollCard(c);
    } catch (const std::bad_alloc&) {
        // The map's lock was released at the end of the try block above, so the detach can take it
        // again. It removes the card from the list and any registry entry that was made.
        vpiMapDetachCard(hMap, c.get());
        return VPI_ERR_MEMORY;
    }
    *phCard = c.get();
    return VPI_OK;
}

// Compares the handle with the attached cards without following it, so a stale handle, or a card
// from the map's own records, ends in VPI_ERR_NOTFOUND.
extern "C" int vpiMapDetachCard(VPIHANDLE hMap, VPIHANDLE hCard)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::shared_ptr<VpiCard> gone;
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (m->run) {
            auto& attached = m->run->attached;
            for (auto it = attached.begin(); it != attached.end(); ++it)
                if (it->get() == hCard) {
                    // Moving the reference out keeps the card alive past the erase, so it is
                    // unenrolled, and perhaps freed, after the map's lock is released.
                    gone = std::move(*it);
                    attached.erase(it);
                    break;
                }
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
    // The handle is the same for the life of the card; it adds no reference.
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

// The first report of an event makes its record with zeros. Reporting event 4 with (1, 100) and
// then (2, 250) leaves a count of 2, last burst 2 and last count 250.
extern "C" int vpiMapReportEvent(VPIHANDLE hMap, uint32_t event, int32_t burst, int32_t count)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    if (!m)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(m->lock);
    try {
        EventRecord& r = m->runParts().events[event];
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
    // Starts as zeros, which is what an event never reported returns, with VPI_OK.
    EventRecord r;
    if (m->run)
        if (auto it = m->run->events.find(event); it != m->run->events.end())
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
    // The procedure and its context are read together under the lock but called after it is
    // released, so the procedure may call back into this map without blocking itself. The
    // reference in `m` keeps the map alive meanwhile.
    VPI_MAP_STATUS_PROC proc;
    void* ctx;
    {
        std::lock_guard<std::mutex> g(m->lock);
        proc = m->lpfnStatus;
        ctx = m->pStatusContext;
    }
    return proc ? proc(ctx, "", nullptr) : 1;
}

// The pointer is to the map's own string, written only at creation, and is valid until the map is
// destroyed.
extern "C" const char* vpiMapGetPath(VPIHANDLE hMap)
{
    std::shared_ptr<VpiMap> m = lookupMap(hMap);
    return m ? m->path.c_str() : nullptr;
}

// Gives the array the map uses now, the caller's or its own copy. Sources given with
// vpiMapSetCardSource are not in these records; vpiMapGetCardSource returns them.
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

// Maps and attached cards can be destroyed. An adapter, or a card made from the map's records,
// gets VPI_ERR_HANDLE, since it belongs to something that still refers to it.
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
        // The owner is passed as a handle and looked up again, so an owner that is already gone
        // gives an error and is not followed.
        return vpiMapDetachCard(c->owner, c);
    }
    if (o->kind != Kind::Map)
        return VPI_ERR_HANDLE;
    VpiMap* m = static_cast<VpiMap*>(o.get());
    {
        std::lock_guard<std::mutex> g(m->lock);
        // Covers the card objects made so far and the attached cards, if there are run parts. All
        // of them leave the registry before the map does; their memory goes with the map's lists
        // or with the last call that holds them.
        for (auto* list : {&m->cards, m->run ? &m->run->attached : nullptr})
            for (size_t i = 0; list && i < list->size(); ++i)
                if ((*list)[i])
                    unenrollCard((*list)[i].get());
    }
    unenroll(m);  // freed when the last call that holds it is done
    return VPI_OK;
}

namespace {

// Looks up the object and runs `f` on the property under the object's lock. For getters (`create`
// false) a missing property arrives as null; for setters it is made first. `f` must not call a
// property function on the same object, as the mutex is not recursive.
template <typename F>
int withProperty(VPIHANDLE h, uint32_t id, uint32_t index, bool create, F f)
{
    std::shared_ptr<VpiObject> o = lookup(h);
    if (!o)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(o->lock);
    // The streams are members and not entries of the list, so a temporary property stands for them
    // while `f` runs. They can be read as objects but not replaced: a setter gets VPI_ERR_TYPE. At
    // an index other than 0 these numbers are ordinary properties.
    if (o->kind == Kind::Adapter && (id == VPI_PROP_INPUT_STREAM || id == VPI_PROP_OUTPUT_STREAM) && index == 0) {
        VpiAdapter* a = static_cast<VpiAdapter*>(o.get());
        Property p;
        p.type = Property::Type::Object;
        p.pValue = id == VPI_PROP_INPUT_STREAM ? &a->input : &a->output;
        return create ? VPI_ERR_TYPE : f(&p);
    }
    const PropertyKey key(id, index);
    Property* p = o->props.find(key);
    if (p == nullptr) {
        if (!create)
            return f(nullptr);
        try {
            p = &o->props.at(key);
        } catch (const std::bad_alloc&) {
            return VPI_ERR_MEMORY;
        }
    }
    return f(p);
}

}  // namespace

// Replaces a value of any other type; setters do not check what was there before.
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
            if (p->text)
                *p->text = text ? text : "";
            else
                p->text = std::make_unique<std::string>(text ? text : "");
        } catch (const std::bad_alloc&) {
            return VPI_ERR_MEMORY;
        }
        // Set only once the text is stored, so when memory runs out an existing property keeps its
        // old type.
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
        // An empty text is returned both for a missing property and for one without a string.
        const std::string& t = p && p->text ? *p->text : empty;
        const size_t n = t.size() < size ? t.size() : size - 1;
        memcpy(buffer, t.data(), n);
        buffer[n] = 0;
        return n < t.size() ? VPI_ERR_SMALL : VPI_OK;
    });
}

// Only the pointer is kept; the caller must keep its target alive as long as others may read it.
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
        // Stored as given, without a lookup, so the handle may be stale by the time it is read.
        p->pValue = value;
        return VPI_OK;
    });
}

extern "C" int vpiPropertyGetObject(VPIHANDLE h, uint32_t id, uint32_t index, VPIHANDLE* pValue)
{
    if (!pValue)
        return VPI_ERR_NULL;
    // Also the way to an adapter's streams, which withProperty presents as Object properties.
    return withProperty(h, id, index, false, [&](Property* p) {
        if (p && p->type != Property::Type::Object)
            return VPI_ERR_TYPE;
        *pValue = p ? p->pValue : nullptr;
        return VPI_OK;
    });
}
