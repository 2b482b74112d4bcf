/* vpistream.h - page-based data streams.
 *
 * A stream is a sequence of bytes held in pages, in order. A page either owns
 * its memory or lies over memory of the caller (which must outlive the
 * stream's use of it). A stream has a position; reads and writes start there
 * and move it. Data written inside the stream replaces the bytes it covers;
 * data written at the end is appended. */
#ifndef VPISTREAM_H
#define VPISTREAM_H

#include "vpibase.h"

#ifdef __cplusplus
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

class CVpiStreamPage {
public:
    unsigned char* GetData() const { return m_pData; }
    size_t GetSize() const { return m_nSize; }
    bool IsOwner() const { return m_bOwner; }
    ~CVpiStreamPage();

private:
    friend class CVpiStream;
    CVpiStreamPage(unsigned char* data, size_t size, bool owner) : m_pData(data), m_nSize(size), m_bOwner(owner) {}
    CVpiStreamPage(const CVpiStreamPage&) = delete;
    CVpiStreamPage& operator=(const CVpiStreamPage&) = delete;
    unsigned char* m_pData;
    size_t m_nSize;
    bool m_bOwner;
    bool m_bPending = false;   /* handed out by NewPage, not yet written */
    bool m_bAppend = false;    /* the stream's own buffer for Write */
    size_t m_nUsed = 0;        /* append buffers: bytes filled */
    size_t m_nRefs = 0;        /* pieces of the data that lie in this page */
};

class CVpiStream {
public:
    CVpiStream();
    ~CVpiStream();
    CVpiStream(const CVpiStream&) = delete;
    CVpiStream& operator=(const CVpiStream&) = delete;

    /* Bytes read (0 at the end). */
    size_t Read(void* buffer, size_t size);
    /* Writes size bytes at the position; returns size. Throws CVpiException
     * -10 when memory runs out. */
    size_t Write(const void* data, size_t size);
    /* origin 0 start, 1 current, 2 end; the new position, or -1 (position
     * unchanged) when it would lie before 0 or past the end. */
    int64_t Seek(int64_t offset, int origin);
    int64_t Tell() const { return m_nPos; }
    bool IsEnd() const { return m_nPos >= m_nSize; }
    int64_t GetSize() const { return m_nSize; }
    /* Cuts the stream or extends it with zero bytes; the position stays
     * where it was unless that is past the new end. SetSize(0) frees every
     * page. Throws CVpiException -10 when memory runs out. */
    void SetSize(int64_t size);

    /* A page of size bytes owned by the stream, not yet part of its data:
     * fill GetData() and hand it to WritePage. Throws -10. */
    CVpiStreamPage* NewPage(size_t size);
    /* A page over the caller's memory (not copied, never freed here). */
    CVpiStreamPage* NewPage(void* data, size_t size);
    /* Puts length bytes of the page (-1: the whole page) into the stream at
     * the position, as with Write, and moves the position past them. The
     * page then belongs to the stream's data. Returns the bytes written, or
     * -1 for a page that is not a new page of this stream or a length
     * beyond the page. */
    int64_t WritePage(CVpiStreamPage* page, int64_t length = -1);
    /* The bytes from the position to the end of the page holding it, as a
     * page view (valid until the stream is next changed); the position moves
     * past them. NULL at the end. */
    CVpiStreamPage* ReadPage();

    /* Scans from the position (which does not move) for the first place
     * where one of the stop strings begins; stops is a NULL-terminated
     * array, lengths gives each one's length. Returns the number of bytes
     * before it and its index in *pIndex (may be NULL), or -1 when none
     * occurs before the end. Stop strings may span pages. */
    int64_t GetDelimitedLength(const char* const* stops, const size_t* lengths, int* pIndex = nullptr) const;

    /* Writes the whole stream to a file (appending or replacing); 0 or -1. */
    int ToFile(const char* path, bool append) const;

private:
    struct Piece {           /* a run of bytes of one page in the data */
        CVpiStreamPage* page;
        size_t offset;
        size_t length;
    };
    void ReplaceRange(int64_t pos, int64_t count, CVpiStreamPage* page, size_t offset, size_t length);
    size_t SplitAt(int64_t pos);
    bool FindPiece(int64_t pos, size_t& index, size_t& within) const;
    void ReleaseUnused();
    CVpiStreamPage* AddPage(unsigned char* data, size_t size, bool owner);
    bool MatchAt(size_t index, size_t within, const char* stop, size_t length) const;

    mutable size_t m_cacheIndex = 0;     /* last piece found and its start */
    mutable int64_t m_cacheStart = 0;

    std::vector<Piece> m_pieces;
    std::list<std::unique_ptr<CVpiStreamPage>> m_pages;   /* every page of the stream */
    std::unique_ptr<CVpiStreamPage> m_view;               /* ReadPage's view */
    int64_t m_nPos;
    int64_t m_nSize;
};

extern "C" {
#endif

/* C entries over a stream handle (a CVpiStream*). Each returns 0 or a
 * negative code, results through the out pointers. */
VPIHANDLE vpiStreamCreate(void);
int vpiStreamDestroy(VPIHANDLE stream);
int vpiStreamRead(VPIHANDLE stream, void* buffer, uint32_t size, uint32_t* pRead);
int vpiStreamWrite(VPIHANDLE stream, const void* data, uint32_t length);
int vpiStreamSeek(VPIHANDLE stream, int64_t offset, int origin);
int vpiStreamTell(VPIHANDLE stream, int64_t* pPosition);
int vpiStreamGetSize(VPIHANDLE stream, int64_t* pSize);
int vpiStreamSetSize(VPIHANDLE stream, int64_t size);
/* A page over the caller's memory, to be written with vpiStreamWritePage. */
int vpiStreamNewPageRef(VPIHANDLE stream, void* data, uint32_t length, VPIHANDLE* phPage);
/* A new page of the given size owned by the stream; its memory through
 * vpiStreamPageGetData. */
int vpiStreamNewPage(VPIHANDLE stream, uint32_t size, VPIHANDLE* phPage);
int vpiStreamPageGetData(VPIHANDLE page, void** pData, uint32_t* pSize);
/* length -1 writes the whole page. */
int vpiStreamWritePage(VPIHANDLE stream, VPIHANDLE page, int64_t length);
int vpiStreamToFile(VPIHANDLE stream, const char* path, int append);

#ifdef __cplusplus
}
#endif

#endif
