// vpistream - page-based data streams.
#include "vpistream.h"

#include "vpiexcept.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "backupfile.h"
#include "writeall.h"

namespace {
// Keeps a byte stream as an ordered list of pieces, each a run of bytes inside some page, so that
// overwriting, cutting and page insertion rearrange pieces instead of moving data. Edits go
// through ReplaceRange, apart from appends that fit the last buffer and a cut to zero. It splits
// pieces at the edges of the range, swaps them and drops pages that no piece uses. Reads find
// their place through FindPiece, which remembers the last piece found. The C entries at the end
// wrap these methods and turn exceptions into codes.
constexpr size_t kAppendPage = 16 * 1024;
}

// Owned memory is released with free, so it must come from malloc or calloc, as in Write, SetSize
// and NewPage.
CVpiStreamPage::~CVpiStreamPage()
{
    if (m_bOwner)
        free(m_pData);
}

CVpiStream::CVpiStream() : m_nPos(0), m_nSize(0) {}

CVpiStream::~CVpiStream() = default;

// The new page has no references and is not pending, so the next ReleaseUnused would delete it.
// Callers must place it with ReplaceRange or set m_bPending first.
CVpiStreamPage* CVpiStream::AddPage(unsigned char* data, size_t size, bool owner)
{
    try {
        m_pages.push_back(std::unique_ptr<CVpiStreamPage>(new CVpiStreamPage(data, size, owner)));
    } catch (const std::bad_alloc&) {
        if (owner)
            free(data);
        throw CVpiException(VPI_ERR_MEMORY, "CVpiStream::NewPage");
    }
    return m_pages.back().get();
}

// With pieces of 10, 20 and 5 bytes, position 12 gives index 1 and within 2, and the cache keeps
// index 1 with start 10. A later search for 31 starts there and ends at index 2, within 1.
bool CVpiStream::FindPiece(int64_t pos, size_t& index, size_t& within) const
{
    if (pos < 0 || pos >= m_nSize)
        return false;
    size_t i = 0;
    int64_t start = 0;
    // The cache helps only for positions at or after its start; earlier ones scan from the first
    // piece. The index test is needed because Read can leave the cache just past the last piece.
    if (m_cacheIndex < m_pieces.size() && m_cacheStart <= pos) {
        i = m_cacheIndex;
        start = m_cacheStart;
    }
    for (; i < m_pieces.size(); ++i) {
        const int64_t len = static_cast<int64_t>(m_pieces[i].length);
        if (pos < start + len) {
            m_cacheIndex = i;
            m_cacheStart = start;
            index = i;
            within = static_cast<size_t>(pos - start);
            return true;
        }
        start += len;
    }
    return false;
}

// Returns the index of the piece that begins at pos, cutting one in two if pos falls inside it. A
// 10-byte piece split at 4 becomes pieces of 4 and 6 bytes and the result is 1. A position at the
// end gives the number of pieces.
size_t CVpiStream::SplitAt(int64_t pos)
{
    // Splitting shifts indexes, so the cached one can't be kept.
    m_cacheIndex = 0;
    m_cacheStart = 0;
    int64_t start = 0;
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        const int64_t len = static_cast<int64_t>(m_pieces[i].length);
        if (pos == start)
            return i;
        if (pos < start + len) {
            Piece tail = m_pieces[i];
            const size_t cut = static_cast<size_t>(pos - start);
            tail.offset += cut;
            tail.length -= cut;
            m_pieces[i].length = cut;
            m_pieces.insert(m_pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
            // Both halves lie in the same page, which now needs one more reference to outlive the
            // removal of either.
            ++tail.page->m_nRefs;
            return i + 1;
        }
        start += len;
    }
    return m_pieces.size();
}

// Replaces count bytes at pos with length bytes of page; a null page or zero length only removes.
// Overwriting 3 bytes at 4 in a single 10-byte piece gives pieces of 4, 3 and 3, and the middle
// one is exchanged for the new piece.
void CVpiStream::ReplaceRange(int64_t pos, int64_t count, CVpiStreamPage* page, size_t offset, size_t length)
{
    // Two splits and one insertion add at most three pieces. Reserving them now means memory can
    // only run out before anything has changed.
    try {
        m_pieces.reserve(m_pieces.size() + 3);
    } catch (const std::bad_alloc&) {
        throw CVpiException(VPI_ERR_MEMORY, "CVpiStream::Write");
    }
    const size_t first = SplitAt(pos);
    // The second split is at or after the first, so the index in first stays valid.
    const size_t last = count > 0 ? SplitAt(pos + count) : first;
    for (size_t i = first; i < last; ++i)
        --m_pieces[i].page->m_nRefs;
    m_pieces.erase(m_pieces.begin() + static_cast<std::ptrdiff_t>(first),
                   m_pieces.begin() + static_cast<std::ptrdiff_t>(last));
    // Empty pieces are never stored; Read and MatchAt count on each piece holding at least one
    // byte.
    if (page && length) {
        m_pieces.insert(m_pieces.begin() + static_cast<std::ptrdiff_t>(first), Piece{page, offset, length});
        ++page->m_nRefs;
    }
    m_nSize = m_nSize - count + static_cast<int64_t>(length);
    m_cacheIndex = 0;
    m_cacheStart = 0;
    ReleaseUnused();
}

// Pending pages have no references yet but are still in the caller's hands, so they are kept.
void CVpiStream::ReleaseUnused()
{
    for (auto it = m_pages.begin(); it != m_pages.end();) {
        if ((*it)->m_nRefs == 0 && !(*it)->m_bPending)
            it = m_pages.erase(it);
        else
            ++it;
    }
}

size_t CVpiStream::Read(void* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    size_t index, within;
    // This also sets the cache to the starting piece, which the loop then moves along with index.
    if (!FindPiece(m_nPos, index, within))
        return 0;
    while (done < size && index < m_pieces.size()) {
        const Piece& p = m_pieces[index];
        const size_t n = std::min(size - done, p.length - within);
        memcpy(out + done, p.page->m_pData + p.offset + within, n);
        done += n;
        // At the end of a piece the cache steps to the next one, so a following sequential read
        // finds its place at once.
        if (within + n == p.length) {
            m_cacheStart += static_cast<int64_t>(p.length);
            m_cacheIndex = ++index;
            within = 0;
        } else {
            within += n;
        }
    }
    m_nPos += static_cast<int64_t>(done);
    return done;
}

size_t CVpiStream::Write(const void* data, size_t size)
{
    if (!data || size == 0)
        return 0;
    // Appending at the end continues the stream's own append buffer.
    if (m_nPos == m_nSize && !m_pieces.empty()) {
        // The last piece must end exactly where the buffer's filled part ends. After a cut it ends
        // earlier, and a new page is used. A write of 50 bytes after one of 100 lands at offset
        // 100 of the same 16 KB page and the piece grows to 150.
        Piece& last = m_pieces.back();
        CVpiStreamPage* pg = last.page;
        if (pg->m_bAppend && last.offset + last.length == pg->m_nUsed && pg->m_nSize - pg->m_nUsed >= size) {
            memcpy(pg->m_pData + pg->m_nUsed, data, size);
            pg->m_nUsed += size;
            last.length += size;
            m_nSize += static_cast<int64_t>(size);
            m_nPos = m_nSize;
            return size;
        }
    }
    const bool atEnd = m_nPos == m_nSize;
    // Pages made at the end get spare room for later appends; those that overwrite data are
    // exactly as large as needed.
    const size_t cap = atEnd ? std::max(size, kAppendPage) : size;
    unsigned char* mem = static_cast<unsigned char*>(malloc(cap));
    if (!mem)
        throw CVpiException(VPI_ERR_MEMORY, "CVpiStream::Write");
    // The bytes are copied before ReplaceRange can free any page, so data may point into the
    // stream itself.
    memcpy(mem, data, size);
    CVpiStreamPage* pg = AddPage(mem, cap, true);
    pg->m_bAppend = atEnd;
    pg->m_nUsed = size;
    // A write may run past the end: 5 bytes at position 8 of a 10-byte stream cover 2, and the
    // size becomes 10 - 2 + 5 = 13.
    const int64_t covered = std::min<int64_t>(static_cast<int64_t>(size), m_nSize - m_nPos);
    ReplaceRange(m_nPos, covered, pg, 0, size);
    m_nPos += static_cast<int64_t>(size);
    return size;
}

int64_t CVpiStream::Seek(int64_t offset, int origin)
{
    int64_t base;
    switch (origin) {
    case 0: base = 0; break;
    case 1: base = m_nPos; break;
    case 2: base = m_nSize; break;
    default: return -1;
    }
    // The end itself is a valid position, where Write appends. Keeping the position between 0 and
    // the size is what lets Write and WritePage compute a covered count that is not negative.
    const int64_t to = base + offset;
    if (to < 0 || to > m_nSize)
        return -1;
    m_nPos = to;
    return m_nPos;
}

void CVpiStream::SetSize(int64_t size)
{
    if (size < 0)
        size = 0;
    // Pages from NewPage that are still unwritten survive this, as ReleaseUnused keeps them.
    if (size == 0) {
        for (Piece& p : m_pieces)
            --p.page->m_nRefs;
        m_pieces.clear();
        m_nSize = 0;
        m_nPos = 0;
        m_cacheIndex = 0;
        m_cacheStart = 0;
        ReleaseUnused();
        return;
    }
    if (size < m_nSize) {
        ReplaceRange(size, m_nSize - size, nullptr, 0, 0);
    } else if (size > m_nSize) {
        // The added zeros form one page of their own without the append mark, so the next write at
        // the end starts a new buffer.
        const size_t grow = static_cast<size_t>(size - m_nSize);
        unsigned char* mem = static_cast<unsigned char*>(calloc(1, grow));
        if (!mem)
            throw CVpiException(VPI_ERR_MEMORY, "CVpiStream::SetSize");
        CVpiStreamPage* pg = AddPage(mem, grow, true);
        ReplaceRange(m_nSize, 0, pg, 0, grow);
    }
    if (m_nPos > m_nSize)
        m_nPos = m_nSize;
}

CVpiStreamPage* CVpiStream::NewPage(size_t size)
{
    // malloc(0) may return null, which would look like a lack of memory, so one byte is asked for;
    // the page still reports size 0.
    unsigned char* mem = static_cast<unsigned char*>(malloc(size ? size : 1));
    if (!mem)
        throw CVpiException(VPI_ERR_MEMORY, "CVpiStream::NewPage");
    CVpiStreamPage* pg = AddPage(mem, size, true);
    // Without this mark, any edit made before WritePage would delete the page while the caller is
    // filling it.
    pg->m_bPending = true;
    return pg;
}

CVpiStreamPage* CVpiStream::NewPage(void* data, size_t size)
{
    CVpiStreamPage* pg = AddPage(static_cast<unsigned char*>(data), data ? size : 0, false);
    pg->m_bPending = true;
    return pg;
}

// The page is linked in, not copied, so later changes to its memory show in the stream. A page can
// be written once, since the pending mark is then gone. Writing 5 bytes of an 8-byte page leaves
// its last 3 out of the data.
int64_t CVpiStream::WritePage(CVpiStreamPage* page, int64_t length)
{
    if (!page || !page->m_bPending)
        return -1;
    // The pending mark does not say which stream made the page, so ownership is settled by looking
    // through m_pages.
    bool mine = false;
    for (const auto& p : m_pages)
        if (p.get() == page) {
            mine = true;
            break;
        }
    if (!mine)
        return -1;
    // Any negative length means the whole page, not just -1.
    if (length < 0)
        length = static_cast<int64_t>(page->m_nSize);
    if (length > static_cast<int64_t>(page->m_nSize))
        return -1;
    page->m_bPending = false;
    const int64_t covered = std::min<int64_t>(length, m_nSize - m_nPos);
    ReplaceRange(m_nPos, covered, page, 0, static_cast<size_t>(length));  // frees an empty page
    m_nPos += length;
    return length;
}

CVpiStreamPage* CVpiStream::ReadPage()
{
    size_t index, within;
    if (!FindPiece(m_nPos, index, within))
        return nullptr;
    const Piece& p = m_pieces[index];
    try {
        // The view borrows the page's bytes and frees only itself. It replaces the one before, so
        // a pointer from an earlier ReadPage ends here.
        m_view.reset(new CVpiStreamPage(p.page->m_pData + p.offset + within, p.length - within, false));
    } catch (const std::bad_alloc&) {
        throw CVpiException(VPI_ERR_MEMORY, "CVpiStream::ReadPage");
    }
    m_nPos += static_cast<int64_t>(p.length - within);
    return m_view.get();
}

// Compares piece by piece, so a stop string may cross a boundary: for CR LF with CR as the last
// byte of one piece, one byte is compared there and one at the start of the next. Running out of
// pieces means no match.
bool CVpiStream::MatchAt(size_t index, size_t within, const char* stop, size_t length) const
{
    size_t k = 0;
    while (k < length) {
        if (index >= m_pieces.size())
            return false;
        const Piece& p = m_pieces[index];
        const size_t n = std::min(length - k, p.length - within);
        if (memcmp(p.page->m_pData + p.offset + within, stop + k, n) != 0)
            return false;
        k += n;
        ++index;
        within = 0;
    }
    return true;
}

int64_t CVpiStream::GetDelimitedLength(const char* const* stops, const size_t* lengths, int* pIndex) const
{
    if (!stops || !lengths)
        return -1;
    size_t index, within;
    if (!FindPiece(m_nPos, index, within))
        return -1;
    int64_t scanned = 0;
    for (; index < m_pieces.size(); ++index, within = 0) {
        const Piece& p = m_pieces[index];
        for (; within < p.length; ++within, ++scanned) {
            const unsigned char c = p.page->m_pData[p.offset + within];
            // When several stop strings begin at the same byte, the first in the array wins, not
            // the longest: "a" listed before "ab" hides it. Empty ones are skipped, and the
            // first-byte test avoids most calls to MatchAt.
            for (int s = 0; stops[s]; ++s) {
                if (lengths[s] == 0 || static_cast<unsigned char>(stops[s][0]) != c)
                    continue;
                if (MatchAt(index, within, stops[s], lengths[s])) {
                    if (pIndex)
                        *pIndex = s;
                    return scanned;
                }
            }
        }
    }
    return -1;
}

int CVpiStream::ToFile(const char* path, bool append) const
{
    if (!path || !*path)
        return -1;
    // Opened as the file cards' backups are: no link is followed.
    const int fd = openBackupFile(path, append);
    if (fd < 0)
        return -1;
    int rc = 0;
    // Writes from the first piece whatever the position is, and leaves the position alone.
    for (const Piece& p : m_pieces) {
        if (!writeAll(fd, p.page->m_pData + p.offset, p.length)) {
            rc = -1;
            break;
        }
    }
    // Some write errors are reported only by close, so its result counts; it also runs after a
    // failed write to release the descriptor.
    if (close(fd) != 0)
        rc = -1;
    return rc;
}

// ---- C entries ----

namespace {
CVpiStream* asStream(VPIHANDLE h) { return static_cast<CVpiStream*>(h); }
}

extern "C" VPIHANDLE vpiStreamCreate(void)
{
    // Gives null, not an exception, when memory runs out.
    return new (std::nothrow) CVpiStream;
}

// Also ends every page handle taken from this stream, written or not. A null stream is accepted.
extern "C" int vpiStreamDestroy(VPIHANDLE stream)
{
    delete asStream(stream);
    return VPI_OK;
}

extern "C" int vpiStreamRead(VPIHANDLE stream, void* buffer, uint32_t size, uint32_t* pRead)
{
    if (!stream || (!buffer && size))
        return VPI_ERR_NULL;
    // Reaching the end is not an error: the result is VPI_OK with *pRead at 0, so callers must
    // look at the count.
    const size_t n = asStream(stream)->Read(buffer, size);
    if (pRead)
        *pRead = static_cast<uint32_t>(n);
    return VPI_OK;
}

extern "C" int vpiStreamWrite(VPIHANDLE stream, const void* data, uint32_t length)
{
    if (!stream || (!data && length))
        return VPI_ERR_NULL;
    // Exceptions must not pass into C callers, so the code carried by the exception is returned
    // instead.
    try {
        asStream(stream)->Write(data, length);
    } catch (const CVpiException& e) {
        return e.GetCode();
    }
    return VPI_OK;
}

extern "C" int vpiStreamSeek(VPIHANDLE stream, int64_t offset, int origin)
{
    if (!stream)
        return VPI_ERR_NULL;
    return asStream(stream)->Seek(offset, origin) < 0 ? VPI_ERR_POSITION : VPI_OK;
}

extern "C" int vpiStreamTell(VPIHANDLE stream, int64_t* pPosition)
{
    if (!stream || !pPosition)
        return VPI_ERR_NULL;
    *pPosition = asStream(stream)->Tell();
    return VPI_OK;
}

extern "C" int vpiStreamGetSize(VPIHANDLE stream, int64_t* pSize)
{
    if (!stream || !pSize)
        return VPI_ERR_NULL;
    *pSize = asStream(stream)->GetSize();
    return VPI_OK;
}

extern "C" int vpiStreamSetSize(VPIHANDLE stream, int64_t size)
{
    if (!stream)
        return VPI_ERR_NULL;
    try {
        asStream(stream)->SetSize(size);
    } catch (const CVpiException& e) {
        return e.GetCode();
    }
    return VPI_OK;
}

extern "C" int vpiStreamNewPageRef(VPIHANDLE stream, void* data, uint32_t length, VPIHANDLE* phPage)
{
    // Null data is allowed with length 0 and gives an empty page.
    if (!stream || !phPage || (!data && length))
        return VPI_ERR_NULL;
    try {
        *phPage = asStream(stream)->NewPage(data, length);
    } catch (const CVpiException& e) {
        return e.GetCode();
    }
    return VPI_OK;
}

extern "C" int vpiStreamNewPage(VPIHANDLE stream, uint32_t size, VPIHANDLE* phPage)
{
    if (!stream || !phPage)
        return VPI_ERR_NULL;
    try {
        *phPage = asStream(stream)->NewPage(static_cast<size_t>(size));
    } catch (const CVpiException& e) {
        return e.GetCode();
    }
    return VPI_OK;
}

extern "C" int vpiStreamPageGetData(VPIHANDLE page, void** pData, uint32_t* pSize)
{
    if (!page)
        return VPI_ERR_NULL;
    CVpiStreamPage* pg = static_cast<CVpiStreamPage*>(page);
    if (pData)
        *pData = pg->GetData();
    // Pages made through the C entries have 32-bit sizes, so the cast loses nothing for them.
    if (pSize)
        *pSize = static_cast<uint32_t>(pg->GetSize());
    return VPI_OK;
}

extern "C" int vpiStreamWritePage(VPIHANDLE stream, VPIHANDLE page, int64_t length)
{
    if (!stream || !page)
        return VPI_ERR_NULL;
    try {
        // A foreign page, one already written and a length beyond the page all give
        // VPI_ERR_POSITION; zero bytes written counts as success.
        return asStream(stream)->WritePage(static_cast<CVpiStreamPage*>(page), length) < 0 ? VPI_ERR_POSITION : VPI_OK;
    } catch (const CVpiException& e) {
        return e.GetCode();
    }
}

extern "C" int vpiStreamToFile(VPIHANDLE stream, const char* path, int append)
{
    if (!stream || !path)
        return VPI_ERR_NULL;
    // An empty path passes the null test above but is refused by ToFile, so it gives VPI_ERR_FAIL.
    return asStream(stream)->ToFile(path, append != 0) == 0 ? VPI_OK : VPI_ERR_FAIL;
}
