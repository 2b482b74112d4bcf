// adpchain.h - definition chains of the adapter's callers, built attribute
// by attribute, for the adapter tests and the fuzz target of its reader.
#ifndef ADPCHAIN_H
#define ADPCHAIN_H

#include "quoradp.h"

#include <cstring>
#include <memory>
#include <vector>

// Definition chain built in order; pointers stay valid while it lives.
class Chain {
public:
    // Appends a definition and links the previous one to it. Fields not set here are zero or null.
    // The name is kept as a pointer and must outlive the chain.
    Column_Def* Add(const char* name, int16_t code, uint16_t flags = ADP_COL_INCLUDED) {
        auto d = std::make_unique<Column_Def>();
        memset(d.get(), 0, sizeof(Column_Def));
        d->pszName = name;
        d->nSqltCode = code;
        d->wFlags = flags;
        d->nExtType = 5;
        if (!m_defs.empty()) m_defs.back()->pNext = d.get();
        // The vector may move its pointers as it grows, but the definitions stay where they are,
        // which keeps pNext and the returned pointers valid.
        m_defs.push_back(std::move(d));
        return m_defs.back().get();
    }
    Column_Def* Text(const char* name) { return Add(name, SQLT_CHR); }
    Column_Def* Number(const char* name, int p = 10, int s = 0, int ext = 5, int bin = 0) {
        Column_Def* d = Add(name, SQLT_NUM);
        d->nPrecision = p;
        d->nScale = static_cast<int16_t>(s);
        d->nExtType = static_cast<int16_t>(ext);
        d->nBinLength = bin;
        return d;
    }
    Column_Def* Date(const char* name) {
        Column_Def* d = Add(name, SQLT_DAT);
        d->nExtType = 12;
        d->nTextLength = 19;
        return d;
    }
    Column_Def* Object(const char* name, const char* type) {
        Column_Def* d = Add(name, SQLT_NTY, ADP_COL_OBJECT | ADP_COL_INCLUDED);
        d->pszTypeName = type;
        return d;
    }
    Column_Def* Coll(const char* name, const char* type) {
        Column_Def* d = Add(name, SQLT_NCO, ADP_COL_OBJECT | ADP_COL_INCLUDED);
        d->pszTypeName = type;
        return d;
    }
    Column_Def* Item(int16_t code, const char* type = nullptr) {
        // An object or collection item opens a level of its own and is flagged like an attribute
        // of that kind.
        uint16_t flags = ADP_COL_INCLUDED | ((code == SQLT_NTY || code == SQLT_NCO) ? ADP_COL_OBJECT : 0);
        Column_Def* d = Add("", code, flags);
        d->nCollItem = 1;
        d->pszTypeName = type;
        if (code == SQLT_NUM) d->nScale = -127;  // NUMBER without precision
        return d;
    }
    // Closes the innermost open level. Each Object, Coll and object Item needs one, and so does
    // the chain as a whole.
    Column_Def* End() { return Add("", 0, ADP_COL_LEVEL_END); }
    Column_Def* Head() { return m_defs.empty() ? nullptr : m_defs.front().get(); }
    Column_Def** HeadRef() {
        // Refreshed on each call, as the chain may have been empty before. The address returned
        // stays the same while the chain stays in place.
        m_head = Head();
        return &m_head;
    }

private:
    std::vector<std::unique_ptr<Column_Def>> m_defs;
    Column_Def* m_head = nullptr;
};

#endif
