// vpilist.h - doubly linked list template of the adapter (CVpiList with its
// nodes CVpiListNode) and the small buffer helpers the containers use.
#ifndef VPILIST_H
#define VPILIST_H

#include "vpiexcept.h"
#include "vpisync.h"

#include <cstdlib>
#include <cstring>
#include <new>

// A position in a list: one of its nodes.
struct _VPIPOS {};
typedef _VPIPOS* VPIPOSITION;

// ---- buffer helpers ----

// Deletes count elements at pos of a buffer of len elements by moving the
// rest left.
template <class T>
inline void _vpibdel(T* buffer, size_t len, size_t pos, size_t count) {
    // An empty or out-of-range request changes nothing. Past this test len - pos is at least 1, so
    // the clamp below can't wrap around.
    if (!buffer || pos >= len) return;
    if (count > len - pos) count = len - pos;
    // With len 5, pos 1 and count 2, the two elements at 3 and 4 move to 1 and 2. Source and
    // target may overlap, hence memmove. The slots behind them keep their old bytes, and the
    // caller has to lower its own length.
    memmove(buffer + pos, buffer + pos + count, (len - pos - count) * sizeof(T));
}

// New buffer of newSize elements holding the smaller of the two sizes of the
// old one, which is freed; null (old buffer kept) when allocation fails.
template <class T>
inline T* _vpirealloc(T* buffer, size_t oldSize, size_t newSize) {
    // A size of 0 still asks for one byte, so that null can only mean failure.
    T* p = static_cast<T*>(malloc(newSize ? newSize * sizeof(T) : 1));
    if (!p) return nullptr;
    if (buffer) {
        // Growing from 4 to 10 copies 4 elements and leaves the other 6 uninitialised. The copy is
        // bytewise, so T must be a type that can be moved that way.
        memcpy(p, buffer, (oldSize < newSize ? oldSize : newSize) * sizeof(T));
        free(buffer);
    }
    return p;
}

template <class T>
inline void _vpiset(T* buffer, T value, size_t count) {
    for (size_t i = 0; i < count; ++i) buffer[i] = value;
}

template <class T>
inline void _vpibcpy(T* target, const T* source, size_t count) {
    for (size_t i = 0; i < count; ++i) target[i] = source[i];
}

template <class T>
inline void _vpifree(T* buffer) {
    // Runs no destructors; the buffer must come from malloc or its relatives, as those of
    // _vpirealloc do.
    free(buffer);
}

template <class T>
inline T _vpizero() {
    return T();
}

template <class T>
class CVpiList;

template <class T>
class CVpiListNode : public _VPIPOS {
public:
    // Records the owner but links nothing. The element is value-initialised, so a pointer or
    // number starts as zero.
    explicit CVpiListNode(CVpiList<T>* list) : m_data(), m_pList(list), m_pPrev(nullptr), m_pNext(nullptr) {}
    // Joins the two neighbours only. The list's head, tail and count are left alone, which is why
    // DelNode updates them before the delete.
    ~CVpiListNode() {
        if (m_pPrev) m_pPrev->m_pNext = m_pNext;
        if (m_pNext) m_pNext->m_pPrev = m_pPrev;
    }
    CVpiListNode(const CVpiListNode&) = delete;
    CVpiListNode& operator=(const CVpiListNode&) = delete;

    CVpiListNode* Next() const { return m_pNext; }
    CVpiListNode* Prev() const { return m_pPrev; }
    bool IsFirst() const { return m_pPrev == nullptr; }
    bool IsLast() const { return m_pNext == nullptr; }
    // Compares the stored owner instead of walking the list, so the node must still be alive.
    bool InList(const CVpiList<T>* list) const { return m_pList == list; }

    // New node of the same list linked after / before this one.
    CVpiListNode* NewAfter() {
        CVpiListNode* n = new (std::nothrow) CVpiListNode(m_pList);
        // Thrown before any link changes, so the list stays as it was.
        if (!n) throw CVpiException(VPI_ERR_MEMORY, "CVpiListNode<>::NewAfter");
        n->m_pPrev = this;
        n->m_pNext = m_pNext;
        // Without a next neighbour this node was the tail, and the new one takes over that role.
        // m_pNext must be read here before it is overwritten below.
        if (m_pNext) m_pNext->m_pPrev = n;
        else if (m_pList) m_pList->m_pTail = n;
        m_pNext = n;
        if (m_pList) m_pList->m_nCount++;
        return n;
    }
    CVpiListNode* NewBefore() {
        CVpiListNode* n = new (std::nothrow) CVpiListNode(m_pList);
        if (!n) throw CVpiException(VPI_ERR_MEMORY, "CVpiListNode<>::NewBefore");
        n->m_pNext = this;
        n->m_pPrev = m_pPrev;
        // Mirror of NewAfter: without a previous neighbour the new node becomes the head.
        if (m_pPrev) m_pPrev->m_pNext = n;
        else if (m_pList) m_pList->m_pHead = n;
        m_pPrev = n;
        if (m_pList) m_pList->m_nCount++;
        return n;
    }

    T m_data;

private:
    friend class CVpiList<T>;
    CVpiList<T>* m_pList;
    CVpiListNode* m_pPrev;
    CVpiListNode* m_pNext;
};

template <class T>
class CVpiList {
public:
    typedef CVpiListNode<T> Node;

    explicit CVpiList(int lock = 0) : m_pHead(nullptr), m_pTail(nullptr), m_pLock(nullptr), m_nCount(0) {
        if (lock) {
            m_pLock = static_cast<VPI_CRITICAL_SECTION*>(calloc(1, sizeof(VPI_CRITICAL_SECTION)));
            if (!m_pLock) throw CVpiException(VPI_ERR_MEMORY, "CVpiList<>::CVpiList");
            vpiCriticalSectionInitialize(m_pLock, 0);
        }
    }
    ~CVpiList() {
        // Frees the nodes, not what pointer elements point to; CVpiTree deletes its children
        // itself before emptying its list.
        Empty();
        if (m_pLock) {
            vpiCriticalSectionDestroy(m_pLock);
            free(m_pLock);
        }
    }
    // A copy would share the nodes, which name one owner and would be freed twice.
    CVpiList(const CVpiList&) = delete;
    CVpiList& operator=(const CVpiList&) = delete;

    VPIPOSITION HeadPos() const { return m_pHead; }
    VPIPOSITION TailPos() const { return m_pTail; }
    size_t GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }

    // 0 valid, -8 null, -9 a node of another list.
    int _CheckValidPos(VPIPOSITION pos) const {
        // Null is tested first because InList reads the node.
        if (!pos) return VPI_ERR_NULL;
        if (!static_cast<const Node*>(pos)->InList(this)) return VPI_ERR_POSITION;
        return 0;
    }

    T& GetAtPos(VPIPOSITION pos) {
        Check(pos, "CVpiList<>::GetAtPos");
        return static_cast<Node*>(pos)->m_data;
    }
    const T& GetAtPos(VPIPOSITION pos) const {
        Check(pos, "CVpiList<>::GetAtPos");
        return static_cast<const Node*>(pos)->m_data;
    }
    void MoveNext(VPIPOSITION& pos) const {
        Check(pos, "CVpiList<>::MoveNext");
        pos = static_cast<Node*>(pos)->m_pNext;
    }
    T& GetNext(VPIPOSITION& pos) {
        Check(pos, "CVpiList<>::GetNext");
        Node* n = static_cast<Node*>(pos);
        // Moves on before the element is returned, so the caller may delete what it refers to.
        // After the tail pos is null, and passing that in again throws.
        pos = n->m_pNext;
        return n->m_data;
    }

    VPIPOSITION NewHead() {
        // An empty list has no node to link against, so the first one is set up separately.
        if (!m_pHead) return NewFirst("CVpiList<>::NewHead");
        return m_pHead->NewBefore();
    }
    VPIPOSITION NewTail() {
        if (!m_pTail) return NewFirst("CVpiList<>::NewTail");
        return m_pTail->NewAfter();
    }
    VPIPOSITION NewAfter(VPIPOSITION pos) {
        Check(pos, "CVpiList<>::NewAfter");
        Node* n = static_cast<Node*>(pos);
        if (!n) throw CVpiException(VPI_ERR_NULL, "CVpiList<>::NewAfter");
        return n->NewAfter();
    }

    // Unlinks and frees the node; pos moves to the previous node (backwards)
    // or the next one.
    void DelNode(VPIPOSITION& pos, int backwards = 0) {
        Check(pos, "CVpiList<>::DelNode");
        Node* n = static_cast<Node*>(pos);
        // Read before the node is freed. In A, B, C, deleting B leaves pos at C, or at A when
        // backwards; at the end of the list it becomes null.
        pos = backwards ? n->m_pPrev : n->m_pNext;
        if (m_pHead == n) m_pHead = n->m_pNext;
        if (m_pTail == n) m_pTail = n->m_pPrev;
        m_nCount--;
        delete n;
    }

    void Empty() {
        Node* n = m_pHead;
        while (n) {
            Node* next = n->m_pNext;
            // With both links cleared the destructor can't write to the previous node, which is
            // already freed.
            n->m_pPrev = n->m_pNext = nullptr;
            delete n;
            n = next;
        }
        m_pHead = m_pTail = nullptr;
        m_nCount = 0;
    }

private:
    friend class CVpiListNode<T>;
    void Check(VPIPOSITION pos, const char* name) const {
        int rc = _CheckValidPos(pos);
        if (rc) throw CVpiException(rc, name);
    }
    VPIPOSITION NewFirst(const char* name) {
        Node* n = new (std::nothrow) Node(this);
        if (!n) throw CVpiException(VPI_ERR_MEMORY, name);
        // Reached only from an empty list, so the single node is both ends and the count is set,
        // not raised.
        m_pHead = m_pTail = n;
        m_nCount = 1;
        return n;
    }

    Node* m_pHead;
    Node* m_pTail;
    VPI_CRITICAL_SECTION* m_pLock;
    // Zero exactly when head and tail are null; code that links or frees a node must keep all
    // three in step.
    size_t m_nCount;
};

#endif
