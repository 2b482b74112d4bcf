// vpialloc.h - growable buffer template of the adapter (CVpiAllocator) with
// the byte array (CVpiArray) and character string (CVpiString) on top.
#ifndef VPIALLOC_H
#define VPIALLOC_H

#include "vpilist.h"

#define VPI_ALLOC_ZEROFILL 0x1u
#define VPI_ALLOC_ATTACHED 0x2u

template <class T>
class CVpiAllocator {
public:
    CVpiAllocator(size_t size = 0, size_t grow = 0, int zeroFill = 0)
        : m_nAlloc(0), m_nUsed(0), m_nGrow(grow), m_nFlags(zeroFill ? VPI_ALLOC_ZEROFILL : 0), m_pData(nullptr) {
        if (size) _Alloc(size, nullptr);
    }
    ~CVpiAllocator() {
        DetachBuffer();
        _Free();
    }
    CVpiAllocator(const CVpiAllocator&) = delete;
    CVpiAllocator& operator=(const CVpiAllocator&) = delete;

    // Uses the caller's buffer of size elements: not owned, cannot grow.
    void Attach(T* buffer, size_t size) {
        _Free();
        m_pData = buffer;
        m_nAlloc = m_nUsed = buffer ? size : 0;
        m_nFlags |= VPI_ALLOC_ATTACHED;
    }

    // Makes room for size elements; returns p moved into the (possibly new)
    // buffer, or the buffer when p is null.
    T* _Alloc(size_t size, T* p) {
        if (m_nFlags & VPI_ALLOC_ATTACHED) {
            if (size > m_nAlloc) throw CVpiException(VPI_ERR_SMALL, "CVpiAllocator<>::Alloc");
            m_nUsed = size;
            return p ? p : m_pData;
        }
        if (m_nGrow == 0) m_nGrow = 1;
        if (size == 0) {
            _Free();
            return nullptr;
        }
        if (size > m_nAlloc) {
            size_t diff = size - m_nAlloc;
            size_t steps = (diff + m_nGrow - 1) / m_nGrow;
            if (steps > (SIZE_MAX / sizeof(T) - m_nAlloc) / m_nGrow)
                throw CVpiException(VPI_ERR_MEMORY, "CVpiAllocator<>::Alloc");
            size_t alloc = m_nAlloc + steps * m_nGrow;
            T* data = _vpirealloc(m_pData, m_nAlloc, alloc);
            if (!data) throw CVpiException(VPI_ERR_MEMORY, "CVpiAllocator<>::Alloc");
            if (m_nFlags & VPI_ALLOC_ZEROFILL) _vpiset(data + m_nAlloc, _vpizero<T>(), alloc - m_nAlloc);
            if (p) p = data + (p - m_pData);
            m_pData = data;
            m_nAlloc = alloc;
        }
        m_nUsed = size;
        return p ? p : m_pData;
    }

    T* SetSize(size_t size) { return _Alloc(size, nullptr); }
    T* GetData() const { return m_pData; }
    size_t GetSize() const { return m_nUsed; }
    size_t GetSizeAllocated() const { return m_nAlloc; }
    bool IsAttached() const { return (m_nFlags & VPI_ALLOC_ATTACHED) != 0; }

    // Forgets an attached buffer.
    void DetachBuffer() {
        if (!(m_nFlags & VPI_ALLOC_ATTACHED)) return;
        m_pData = nullptr;
        m_nAlloc = m_nUsed = 0;
        m_nFlags &= ~VPI_ALLOC_ATTACHED;
    }

    void _Free() {
        if (!(m_nFlags & VPI_ALLOC_ATTACHED)) _vpifree(m_pData);
        m_pData = nullptr;
        m_nAlloc = m_nUsed = 0;
    }

protected:
    size_t m_nAlloc;
    size_t m_nUsed;
    size_t m_nGrow;
    unsigned m_nFlags;
    T* m_pData;
};

template <class T>
class CVpiArray : public CVpiAllocator<T> {
public:
    CVpiArray(size_t size = 0, size_t grow = 0, int zeroFill = 0) : CVpiAllocator<T>(size, grow, zeroFill) {}
    T* GetPtr() const { return this->m_pData; }
};

template <class T>
class CVpiString : public CVpiAllocator<T> {
public:
    CVpiString(size_t size = 0, size_t grow = 0) : CVpiAllocator<T>(0, grow, 0) {
        if (size) SetSize(size);
    }
    // At least one element; a terminating zero at the last position (at the
    // first when there was no buffer before).
    T* SetSize(size_t size) {
        bool had = this->m_pData != nullptr;
        T* p = this->_Alloc(size ? size : 1, nullptr);
        if (had) p[this->m_nUsed - 1] = _vpizero<T>();
        else p[0] = _vpizero<T>();
        if (!had && this->m_nUsed > 1) p[this->m_nUsed - 1] = _vpizero<T>();
        return p;
    }
    T* GetPtr() {
        if (!this->m_pData) SetSize(1);
        return this->m_pData;
    }
    T GetAt(size_t index) const { return this->m_pData[index]; }
    T& operator[](size_t index) { return this->m_pData[index]; }
    operator T*() { return GetPtr(); }
};

#endif
