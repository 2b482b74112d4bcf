// vpitree.h - tree template of the adapter: each node holds an element and
// its children in a list (without lock).
#ifndef VPITREE_H
#define VPITREE_H

#include "vpilist.h"

#include <memory>

#define VPI_ERR_NO_PARENT  -22
#define VPI_ERR_HAS_PARENT -23

template <class T>
class CVpiTree {
public:
    CVpiTree() : m_data(), m_pPos(nullptr), m_pParent(nullptr), m_children(0) {}
    // Copies the element and the whole subtree; the copy has no parent.
    CVpiTree(const CVpiTree& src) : m_data(src.m_data), m_pPos(nullptr), m_pParent(nullptr), m_children(0) {
        if (CVpiTree* first = src.GetFirstChild()) CopyAsFirstChild(*first);
    }
    // Copies the element only.
    CVpiTree(const CVpiTree& src, int) : m_data(src.m_data), m_pPos(nullptr), m_pParent(nullptr), m_children(0) {}
    ~CVpiTree() { DeleteChildren(); }
    CVpiTree& operator=(const CVpiTree&) = delete;

    T& GetData() { return m_data; }
    const T& GetData() const { return m_data; }
    CVpiTree* GetParent() const { return m_pParent; }
    size_t GetChildCount() const { return m_children.GetCount(); }

    CVpiTree* GetFirstChild() const {
        VPIPOSITION p = m_children.HeadPos();
        return p ? m_children.GetAtPos(p) : nullptr;
    }
    CVpiTree* GetNextSibling() const {
        if (!m_pParent || !m_pPos) return nullptr;
        VPIPOSITION p = m_pPos;
        m_pParent->m_children.MoveNext(p);
        return p ? m_pParent->m_children.GetAtPos(p) : nullptr;
    }

    // New empty node appended to the children.
    CVpiTree* NewAsLastChild() {
        CVpiTree* n = new (std::nothrow) CVpiTree;
        if (!n) throw CVpiException(VPI_ERR_MEMORY, "CVpiTree::NewAsLastChild");
        try {
            n->m_pPos = m_children.NewTail();
        } catch (...) {
            delete n;
            throw;
        }
        m_children.GetAtPos(n->m_pPos) = n;
        n->m_pParent = this;
        return n;
    }

    // Links an unlinked node after this one in the parent's list.
    void AddAfter(CVpiTree* node) {
        if (!node) throw CVpiException(VPI_ERR_NULL, "CVpiTree::AddAfter");
        if (node->m_pParent) throw CVpiException(VPI_ERR_HAS_PARENT, "CVpiTree::AddAfter");
        if (!m_pParent) throw CVpiException(VPI_ERR_NO_PARENT, "CVpiTree::AddAfter");
        node->m_pPos = m_pParent->m_children.NewAfter(m_pPos);
        m_pParent->m_children.GetAtPos(node->m_pPos) = node;
        node->m_pParent = m_pParent;
    }

    // Links an unlinked node as the first child.
    void AddAsFirstChild(CVpiTree* node) {
        if (!node) throw CVpiException(VPI_ERR_NULL, "CVpiTree::AddAsFirstChild");
        if (node->m_pParent) throw CVpiException(VPI_ERR_HAS_PARENT, "CVpiTree::AddAsFirstChild");
        node->m_pPos = m_children.NewHead();
        m_children.GetAtPos(node->m_pPos) = node;
        node->m_pParent = this;
    }

    // Removes this node from its parent's list (the node is not freed).
    void Detach() {
        if (!m_pParent) throw CVpiException(VPI_ERR_NO_PARENT, "CVpiTree::Detach");
        m_pParent->m_children.DelNode(m_pPos);
        m_pPos = nullptr;
        m_pParent = nullptr;
    }

    void DeleteChildren() {
        VPIPOSITION p = m_children.HeadPos();
        while (p) {
            CVpiTree* c = m_children.GetNext(p);
            c->m_pParent = nullptr;
            c->m_pPos = nullptr;
            delete c;
        }
        m_children.Empty();
    }

    // New unlinked node with a copy of this one's whole subtree.
    CVpiTree* Clone() const {
        CVpiTree* n = new (std::nothrow) CVpiTree(*this, 0);
        if (!n) throw CVpiException(VPI_ERR_MEMORY, "CVpiTree::Clone");
        std::unique_ptr<CVpiTree> guard(n);
        if (CVpiTree* first = GetFirstChild()) n->CopyAsFirstChild(*first);
        return guard.release();
    }

    // Copies src (element and children) as the first child, then src's
    // following siblings after it.
    CVpiTree* CopyAsFirstChild(const CVpiTree& src) {
        CVpiTree* n = new (std::nothrow) CVpiTree(src, 0);
        if (!n) throw CVpiException(VPI_ERR_MEMORY, "CVpiTree::CopyAsFirstChild");
        try {
            AddAsFirstChild(n);
        } catch (...) {
            delete n;
            throw;
        }
        n->CopyRest(src);
        return n;
    }

    // Copies src (element and children) after this node, then src's
    // following siblings after the copy.
    CVpiTree* CopyAfter(const CVpiTree& src) {
        CVpiTree* n = new (std::nothrow) CVpiTree(src, 0);
        if (!n) throw CVpiException(VPI_ERR_MEMORY, "CVpiTree::CopyAfter");
        try {
            AddAfter(n);
        } catch (...) {
            delete n;
            throw;
        }
        n->CopyRest(src);
        return n;
    }

private:
    // This node is the copy of src: copy src's children under it and src's
    // following siblings after it (siblings in a loop, depth by recursion).
    void CopyRest(const CVpiTree& src) {
        if (CVpiTree* first = src.GetFirstChild()) CopyAsFirstChild(*first);
        CVpiTree* at = this;
        for (CVpiTree* s = src.GetNextSibling(); s; s = s->GetNextSibling()) {
            CVpiTree* n = new (std::nothrow) CVpiTree(*s, 0);
            if (!n) throw CVpiException(VPI_ERR_MEMORY, "CVpiTree::CopyAfter");
            try {
                at->AddAfter(n);
            } catch (...) {
                delete n;
                throw;
            }
            if (CVpiTree* first = s->GetFirstChild()) n->CopyAsFirstChild(*first);
            at = n;
        }
    }

    T m_data;
    VPIPOSITION m_pPos;
    CVpiTree* m_pParent;
    CVpiList<CVpiTree*> m_children;
};

#endif
