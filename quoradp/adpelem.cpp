// adpelem.cpp - the element tree and the OCI work of the adapter: building
// the tree from the caller's definitions, developing it over instances,
// creating instances, the conversions' outer steps and the second LOB pass.
#include "adp.h"

#include <cstring>

namespace {

// Does not return, so a caller that tests a pointer and raises may use that pointer straight
// afterwards without an else branch.
[[noreturn]] void Raise(int code, const char* method) { throw CVpiException(code, method, gAdpErrLookup, 3); }

// Tells which type codes have a pointer as their value. FieldToStruct and StructToField both ask
// it and must agree: the one adds a level of indirection for these codes, the other takes it off.
bool IsPointerValued(int code) {
    switch (code) {
    case 1: case 8: case 23: case 24: case 94: case 96: case 112: case 113:
    case 187: case 188: case 189: case 190: case 232:
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---- element data ----

void CAdpElementData::Reset() {
    // Only forgets the pointers and frees nothing. An instance, a pin or an iterator the element
    // still holds has to be released first, as _ReleaseElement does, because its flags are lost
    // here too.
    m_pValue = nullptr;
    m_pInd = nullptr;
    m_pOwn = nullptr;
    m_pType = nullptr;
    m_pIter = nullptr;
    m_nOwnInd = OCI_IND_NULL;
    m_nFlags &= ~static_cast<unsigned>(ADP_ELEM_PINNED | ADP_ELEM_CREATED);
}

// For a pointer-valued code the result is the address of the own slot, so the value is reached
// through one more step. For other codes the own slot already points at the value and is returned
// itself.
void* CAdpElementData::FieldToStruct() {
    if (m_pDef && IsPointerValued(m_pDef->nSqltCode)) return &m_pOwn;
    return m_pOwn;
}

// The reverse of FieldToStruct. With m_pValue = &m_pOwn it gives back m_pOwn; otherwise it gives
// m_pValue unchanged. The reference is to the live slot, not to a copy.
void*& CAdpElementData::StructToField() {
    if (m_pDef && IsPointerValued(m_pDef->nSqltCode)) return *static_cast<void**>(m_pValue);
    return m_pValue;
}

// ---- tree ----

void CAdp::_BuildElementTree(CAdpElement* node, Column_Def*& d) {
    // Builds one level per call. The chain position d is shared by reference with the recursion,
    // so a nested level consumes its own definitions and the caller goes on where it stopped.
    // Example: object A, scalar x, a level-end entry, scalar y. A becomes a child and the
    // recursion adds x below it, then stops at the level-end entry. The caller steps over that
    // entry and adds y beside A.
    CVpiTraceFunc tf("CAdp::_BuildElementTree", -2, m_pTrace);
    while (d) {
        if (d->wFlags & ADP_COL_OBJECT) {
            if (!(d->wFlags & ADP_COL_INCLUDED)) break;
            CAdpElement* child = node->NewAsLastChild();
            child->GetData().m_pDef = d;
            d = d->pNext;
            if (!d) break;
            _BuildElementTree(child, d);
            if (!d) break;  // the chain ran out inside the child's level
        } else {
            // The stopping entry gets no node, and d is left on it: the step at the end of the
            // caller's loop moves past it. Advancing here as well would lose the definition that
            // follows.
            if ((d->wFlags & ADP_COL_LEVEL_END) || !(d->wFlags & ADP_COL_INCLUDED)) break;
            CAdpElement* child = node->NewAsLastChild();
            child->GetData().m_pDef = d;
        }
        if (!d->pNext) {
            d = nullptr;
            break;
        }
        d = d->pNext;
    }
    tf.Success();
}

void CAdp::_ReleaseLeftovers() {
    // Instances and iterators a failed conversion left in the nodes.
    for (CAdpElement* c = m_root.GetFirstChild(); c; c = c->GetNextSibling()) _ReleaseSubtree(c);
}

// The order matters: the destructor of the element data is empty, so deleting the nodes first
// would lose the OCI instances, pins and iterators they still hold.
void CAdp::_RebuildTree() {
    _ReleaseLeftovers();
    m_root.DeleteChildren();
    Column_Def* d = m_pseudoRoot.pNext;
    _BuildElementTree(&m_root, d);
}

// True for an object that is itself a collection item and has a collection among its direct
// children. Deeper levels are not searched.
bool CAdp::_IsNestedColl(CAdpElement* node) {
    const Column_Def* d = node->GetData().m_pDef;
    if (!_IsObjectDef(d) || !_IsItemDef(d)) return false;
    for (CAdpElement* c = node->GetFirstChild(); c; c = c->GetNextSibling())
        if (_IsCollValueDef(c->GetData().m_pDef)) return true;
    return false;
}

void CAdp::_ReleaseIterator(CAdpElement* node) {
    CAdpElementData& e = node->GetData();
    if (!e.m_pIter) return;
    OCIIter* it = e.m_pIter;
    // Cleared before the delete call, so that an error raised by the check does not leave a
    // pointer that a later release would delete again.
    e.m_pIter = nullptr;
    _OraCheck(OCIIterDelete(m_pEnv, m_pErr, &it), "OCIIterDelete", "CAdp::_ReleaseIterator");
}

void CAdp::_ReleaseElement(CAdpElement* node) {
    // Gives back what the element holds in the order iterator, type pin, instance. The iterator
    // goes first because it runs over the collection that may be freed below. Each flag and
    // pointer is cleared before its OCI call, so a failure there does not lead to a second release
    // on the next attempt.
    CVpiTraceFunc tf("CAdp::_ReleaseElement", -2, m_pTrace);
    CAdpElementData& e = node->GetData();
    _ReleaseIterator(node);
    if ((e.m_nFlags & ADP_ELEM_PINNED) && e.m_pType) {
        OCIType* t = e.m_pType;
        e.m_pType = nullptr;
        e.m_nFlags &= ~static_cast<unsigned>(ADP_ELEM_PINNED);
        _OraCheck(OCIObjectUnpin(m_pEnv, m_pErr, t), "OCIObjectUnpin", "CAdp::_ReleaseElement");
    }
    if (e.m_nFlags & ADP_ELEM_CREATED) {
        // A scalar or a collection value lives in the own slot, an object
        // where the value points (its own slot stays empty); the caller's
        // definitions are not read, so that destroying needs none of them.
        void* inst = e.m_pOwn ? e.m_pOwn : e.m_pValue;
        e.m_nFlags &= ~static_cast<unsigned>(ADP_ELEM_CREATED);
        e.m_pOwn = nullptr;
        e.m_pValue = nullptr;
        if (inst) _OraCheck(OCIObjectFree(m_pEnv, m_pErr, inst, OCI_OBJECTFREE_FORCE), "OCIObjectFree",
                            "CAdp::_ReleaseElement");
    }
    e.Reset();
    tf.Success();
}

// Releases iterators and created instances of a node and everything below.
void CAdp::_ReleaseSubtree(CAdpElement* node) {
    // Works from the bottom up: what the children hold is released before the instance of their
    // parent.
    for (CAdpElement* c = node->GetFirstChild(); c; c = c->GetNextSibling()) _ReleaseSubtree(c);
    CAdpElementData& e = node->GetData();
    // A node that merely points into another instance is left as it is; its old pointers stay
    // until _OraGetChild or the next item fetch replaces them.
    if (e.m_pIter || (e.m_nFlags & (ADP_ELEM_CREATED | ADP_ELEM_PINNED))) _ReleaseElement(node);
}

void CAdp::_DeleteElementAndAfter(CAdpElement* node) {
    CVpiTraceFunc tf("CAdp::_DeleteElementAndAfter", -2, m_pTrace);
    while (node) {
        // Read before the node is detached and deleted, since the sibling link goes with it.
        CAdpElement* next = node->GetNextSibling();
        _ReleaseSubtree(node);
        node->Detach();
        delete node;
        node = next;
    }
    tf.Success();
}

// ---- OCI work ----

OCIType* CAdp::_OraTypeByName(const char* typeName) {
    // Schema and type name split at the first point; the caller's text is
    // only read.
    const char* dot = strchr(typeName, '.');
    // Example: "HR.ADDR_T" gives a schema of length 2 and the name "ADDR_T". "ADDR_T" alone leaves
    // the schema null with length 0.
    const OraText* schema = nullptr;
    ub4 schemaLen = 0;
    const char* name = typeName;
    if (dot) {
        schema = reinterpret_cast<const OraText*>(typeName);
        schemaLen = static_cast<ub4>(dot - typeName);
        name = dot + 1;
    }
    OCIType* t = nullptr;
    _OraCheck(OCITypeByName(m_pEnv, m_pErr, m_pSvc, schema, schemaLen, reinterpret_cast<const OraText*>(name),
                            static_cast<ub4>(strlen(name)), nullptr, 0, OCI_DURATION_DEFAULT, OCI_TYPEGET_HEADER, &t),
              "OCITypeByName", "CAdp::_OraTypeByName");
    return t;
}

void CAdp::_OraGetChild(CAdpElement* elem, CAdpElement* parent) {
    // Points the node at an attribute of the parent's instance, found by name. The parent must
    // already have its value, indicator and type set, so a tree is developed from the top down.
    // The child borrows the memory: no CREATED or PINNED flag is set.
    CVpiTraceFunc tf("CAdp::_OraGetChild", -2, m_pTrace);
    CAdpElementData& e = elem->GetData();
    CAdpElementData& p = parent->GetData();
    _ReleaseIterator(elem);
    e.Reset();
    if (!e.m_pDef->pszName) Raise(ADP_ERR_NULL, "CAdp::_OraGetChild");
    const OraText* names[1] = {reinterpret_cast<const OraText*>(e.m_pDef->pszName)};
    ub4 lengths[1] = {static_cast<ub4>(strlen(e.m_pDef->pszName))};
    void* ind = nullptr;
    _OraCheck(OCIObjectGetAttr(m_pEnv, m_pErr, p.m_pValue, p.m_pInd, p.m_pType, names, lengths, 1, nullptr, 0,
                               &e.m_nOwnInd, &ind, &e.m_pValue, &e.m_pType),
              "OCIObjectGetAttr", "CAdp::_OraGetChild");
    // An attribute without an indicator structure has its null status in m_nOwnInd, which the call
    // filled. Pointing m_pInd there lets later code read the status the same way in both cases.
    e.m_pInd = ind ? static_cast<short*>(ind) : &e.m_nOwnInd;
    tf.Success();
}

bool CAdp::_OraGetNextCollItem(CAdpElement* item, CAdpElement* coll) {
    // Moves the item node to the next element of the collection. The iterator is kept in the
    // collection's node between calls: the first call creates it and the call that meets the end
    // deletes it. False means that the item node has no value.
    CVpiTraceFunc tf("CAdp::_OraGetNextCollItem", -2, m_pTrace);
    CAdpElementData& e = item->GetData();
    CAdpElementData& c = coll->GetData();
    // The iterator gives no type, but _OraGetChild needs one to find the attributes of an item
    // that is an object.
    if (e.m_pDef->pszTypeName) e.m_pType = _OraTypeByName(e.m_pDef->pszTypeName);
    // A collection's m_pValue is the address of the collection pointer, not the pointer itself,
    // hence the extra dereference. A null collection counts as one without items.
    OCIColl* collection = c.m_pValue ? *static_cast<OCIColl**>(c.m_pValue) : nullptr;
    if (!collection) {
        tf.Success();
        return false;
    }
    if (!c.m_pIter)
        _OraCheck(OCIIterCreate(m_pEnv, m_pErr, collection, &c.m_pIter), "OCIIterCreate", "CAdp::_OraGetNextCollItem");
    void* value = nullptr;
    void* ind = nullptr;
    boolean eoc = 0;
    _OraCheck(OCIIterNext(m_pEnv, m_pErr, c.m_pIter, &value, &ind, &eoc), "OCIIterNext", "CAdp::_OraGetNextCollItem");
    if (eoc) {
        _ReleaseIterator(coll);
        tf.Success();
        return false;
    }
    e.m_pValue = value;
    e.m_pInd = ind ? static_cast<short*>(ind) : &e.m_nOwnInd;
    tf.Success();
    return true;
}

void CAdp::_OraEmptyColl(CAdpElement* coll) {
    // Trims all items off the end but keeps the collection itself, so that an instance kept from
    // an earlier call can be filled anew. A null or empty collection is left alone.
    CVpiTraceFunc tf("CAdp::_OraEmptyColl", -2, m_pTrace);
    CAdpElementData& c = coll->GetData();
    OCIColl* collection = c.m_pValue ? *static_cast<OCIColl**>(c.m_pValue) : nullptr;
    if (collection) {
        sb4 size = 0;
        _OraCheck(OCICollSize(m_pEnv, m_pErr, collection, &size), "OCICollSize", "CAdp::_OraEmptyColl");
        if (size > 0)
            _OraCheck(OCICollTrim(m_pEnv, m_pErr, size, collection), "OCICollTrim", "CAdp::_OraEmptyColl");
    }
    tf.Success();
}

void CAdp::_DevelopOraObjects(CAdpElement* node, int read) {
    // Connects the nodes below this one with real instances. The single item node built from the
    // definitions serves as a template and is multiplied while items come. For two items, the
    // template takes item 1 and is cloned, the clone takes item 2 and is cloned, and the third
    // fetch finds the end, so the last clone is deleted and two nodes remain. For an empty
    // collection the template itself is deleted.
    CVpiTraceFunc tf("CAdp::_DevelopOraObjects", -2, m_pTrace);
    if (!node->GetFirstChild() && _IsCollValueDef(node->GetData().m_pDef)) {
        // The item template went with an earlier value: make it again.
        Column_Def* d = node->GetData().m_pDef->pNext;
        _BuildElementTree(node, d);
    }
    CAdpElement* c = node->GetFirstChild();
    while (c) {
        CAdpElementData& e = c->GetData();
        bool item = _IsItemDef(e.m_pDef);
        if (item) {
            // When text is to be read in, old items are of no use: the collection is emptied and
            // its item nodes go. The recursion below passes 0, so this applies only to items
            // directly under the node of the outer call.
            if (read) {
                _OraEmptyColl(node);
                _DeleteElementAndAfter(c);
                break;
            }
            if (!_OraGetNextCollItem(c, node)) {
                // Also deletes nodes after this one, which exist when the tree held more items
                // before. The loop must end here, because c and e no longer exist.
                _DeleteElementAndAfter(c);
                break;
            }
        } else {
            _OraGetChild(c, node);
        }
        if (_IsObjectDef(e.m_pDef)) _DevelopOraObjects(c, 0);
        CAdpElement* next = c->GetNextSibling();
        // Cloned only at the end of the list. Item nodes left from an earlier pass are used again,
        // which keeps the LOB positions recorded in them.
        if (item && !next) {
            next = c->Clone();
            try {
                c->AddAfter(next);
            } catch (...) {
                // The clone is not part of the tree yet, so nothing else would delete it.
                delete next;
                throw;
            }
        }
        c = next;
    }
    tf.Success();
}

void CAdp::_OraCreateObject(CAdpElement* elem) {
    // Creates the instance for a node in one of three layouts. A collection is held in m_pOwn with
    // m_pValue pointing at that slot. A scalar is held in m_pOwn and reached through
    // FieldToStruct. An object is held in m_pValue, with m_pOwn left null. _ReleaseElement relies
    // on this to find what to free.
    CVpiTraceFunc tf("CAdp::_OraCreateObject", -2, m_pTrace);
    CAdpElementData& e = elem->GetData();
    const Column_Def* d = e.m_pDef;
    // Only a type looked up here is marked as pinned. One that was set before, such as the
    // caller's type in the root, is not unpinned by this context.
    if (d->pszTypeName && !e.m_pType) {
        e.m_pType = _OraTypeByName(d->pszTypeName);
        e.m_nFlags |= ADP_ELEM_PINNED;
    }
    if (_IsCollValueDef(d)) {
        // A collection kept from an earlier ProcessStream call is used again; its old items are
        // trimmed later by _DevelopOraObjects.
        if (!e.m_pOwn)
            _OraCheck(OCIObjectNew(m_pEnv, m_pErr, m_pSvc, static_cast<OCITypeCode>(d->nSqltCode), e.m_pType, nullptr,
                                   OCI_DURATION_DEFAULT, 1, &e.m_pOwn),
                      "OCIObjectNew", "CAdp::_OraCreateObject");
        e.m_nFlags |= ADP_ELEM_CREATED;
        e.m_pValue = &e.m_pOwn;
        // An indicator passed in by the caller takes precedence over the instance's own.
        if (!e.m_pInd) {
            void* ind = nullptr;
            _OraCheck(OCIObjectGetInd(m_pEnv, m_pErr, e.m_pOwn, &ind), "OCIObjectGetInd", "CAdp::_OraCreateObject");
            e.m_pInd = static_cast<short*>(ind);
        }
    } else if (!_IsObjectDef(d)) {
        _OraCheck(OCIObjectNew(m_pEnv, m_pErr, m_pSvc, static_cast<OCITypeCode>(d->nSqltCode), e.m_pType, nullptr,
                               OCI_DURATION_DEFAULT, 1, &e.m_pOwn),
                  "OCIObjectNew", "CAdp::_OraCreateObject");
        e.m_nFlags |= ADP_ELEM_CREATED;
        e.m_pValue = e.FieldToStruct();
        e.m_pInd = &e.m_nOwnInd;
    } else {
        _OraCheck(OCIObjectNew(m_pEnv, m_pErr, m_pSvc, static_cast<OCITypeCode>(d->nSqltCode), e.m_pType, nullptr,
                               OCI_DURATION_DEFAULT, 1, &e.m_pValue),
                  "OCIObjectNew", "CAdp::_OraCreateObject");
        // Set before the indicator is fetched, so that the new instance is still freed later if
        // that call fails.
        e.m_nFlags |= ADP_ELEM_CREATED;
        void* ind = nullptr;
        _OraCheck(OCIObjectGetInd(m_pEnv, m_pErr, e.m_pValue, &ind), "OCIObjectGetInd", "CAdp::_OraCreateObject");
        e.m_pInd = static_cast<short*>(ind);
    }
    e.m_nFlags |= ADP_ELEM_CREATED;
    tf.Success();
}

void CAdp::_OraSetIndicator(CAdpElement* elem, CAdpElement* parent, int present) {
    CVpiTraceFunc tf("CAdp::_OraSetIndicator", -2, m_pTrace);
    CAdpElementData& e = elem->GetData();
    CAdpElementData& p = parent->GetData();
    if (present) e.m_nOwnInd = OCI_IND_NOTNULL;
    // An item has no attribute name in a parent. Its indicator is handed over together with the
    // value in _OraAddCollItem.
    if (_IsItemDef(e.m_pDef)) {
        tf.Success();
        return;
    }
    if (!e.m_pDef->pszName) Raise(ADP_ERR_NULL, "CAdp::_OraSetIndicator");
    const OraText* names[1] = {reinterpret_cast<const OraText*>(e.m_pDef->pszName)};
    ub4 lengths[1] = {static_cast<ub4>(strlen(e.m_pDef->pszName))};
    // An object passes its whole indicator structure along with its own status. A scalar or a
    // collection passes a single status, taken from m_pInd when there is one.
    if (_IsObjectDef(e.m_pDef) && !_IsCollValueDef(e.m_pDef)) {
        _OraCheck(OCIObjectSetAttr(m_pEnv, m_pErr, p.m_pValue, p.m_pInd, p.m_pType, names, lengths, 1, nullptr, 0,
                                   e.m_nOwnInd, e.m_pInd, nullptr),
                  "OCIObjectSetAttr", "CAdp::_OraSetIndicator");
    } else {
        _OraCheck(OCIObjectSetAttr(m_pEnv, m_pErr, p.m_pValue, p.m_pInd, p.m_pType, names, lengths, 1, nullptr, 0,
                                   e.m_pInd ? *e.m_pInd : e.m_nOwnInd, nullptr, nullptr),
                  "OCIObjectSetAttr", "CAdp::_OraSetIndicator");
    }
    tf.Success();
}

void CAdp::_OraAddCollItem(CAdpElement* item, CAdpElement* coll) {
    CVpiTraceFunc tf("CAdp::_OraAddCollItem", -2, m_pTrace);
    CAdpElementData& e = item->GetData();
    CAdpElementData& c = coll->GetData();
    OCIColl* collection = c.m_pValue ? *static_cast<OCIColl**>(c.m_pValue) : nullptr;
    // An item needs an instance even when it is null: the null status travels in the indicator
    // beside the value.
    if (!collection || !e.m_pValue) Raise(ADP_ERR_NULL, "CAdp::_OraAddCollItem");
    _OraCheck(OCICollAppend(m_pEnv, m_pErr, e.StructToField(), e.m_pInd, collection), "OCICollAppend",
              "CAdp::_OraAddCollItem");
    tf.Success();
}

// ---- conversions ----

void CAdp::ProcessObject(CVpiTrace* trace, CVpiStream* stream, Column_Def* chain, OCIEnv* env, OCIError* err,
                         OCISvcCtx* svc, void* instance, short* indicator, short nullInd, OCIType* type) {
    CVpiTraceFunc tf("CAdp::ProcessObject", -2, trace ? trace : &m_trace);
    // Cleared before anything can fail. WriteLobs is refused from here on until a ProcessStream
    // call has succeeded.
    m_bLobSource = false;
    // The result of _Init decides whether the tree is built again. Otherwise the nodes are kept
    // and only what they still hold is released.
    if (_Init(trace, stream, env, err, svc, chain)) _RebuildTree();
    else _ReleaseLeftovers();
    if (!m_pStream) Raise(ADP_ERR_NULL, "CAdp::ProcessObject");
    CAdpElementData& r = m_root.GetData();
    // Without this case, writing out the collection that ProcessStream returned would free it just
    // before it is read. In the other branch the release also clears the CREATED flag, so the
    // instance set below remains the caller's.
    if ((r.m_nFlags & ADP_ELEM_CREATED) && r.m_pOwn == instance && _IsCollValueDef(&m_pseudoRoot)) {
        // The caller writes the collection this context keeps: it stays ours.
        _ReleaseIterator(&m_root);
    } else {
        // What the context still owns of an earlier value goes first.
        _ReleaseElement(&m_root);
    }
    r.m_pDef = &m_pseudoRoot;
    if (_IsCollValueDef(&m_pseudoRoot)) {
        r.m_pOwn = instance;
        r.m_pValue = &r.m_pOwn;
    } else {
        r.m_pValue = instance;
    }
    r.m_pInd = indicator;
    r.m_nOwnInd = nullInd;
    r.m_pType = type;
    _DevelopOraObjects(&m_root, 0);
    // The indicator, when given, decides about null; nullInd counts only without one.
    _WriteStream(&m_root, r.Indicator() == OCI_IND_NULL);
    tf.Success();
}

int CAdp::ProcessStream(CVpiTrace* trace, CVpiStream* stream, Column_Def* chain, OCIEnv* env, OCIError* err,
                        OCISvcCtx* svc, void*& instance, short*& indicator, short& nullInd, OCIType* type) {
    CVpiTraceFunc tf("CAdp::ProcessStream", -2, trace ? trace : &m_trace);
    m_bLobSource = false;
    if (_Init(trace, stream, env, err, svc, chain)) _RebuildTree();
    else _ReleaseLeftovers();
    if (!m_pStream) Raise(ADP_ERR_NULL, "CAdp::ProcessStream");
    CAdpElementData& r = m_root.GetData();
    bool coll = _IsCollValueDef(&m_pseudoRoot);
    if (!coll || !(r.m_nFlags & ADP_ELEM_CREATED)) {
        // Only a collection this context made is reused; an object instance
        // left from a failed call was never handed out and is freed.
        _ReleaseElement(&m_root);
    } else {
        _ReleaseIterator(&m_root);
    }
    r.m_pDef = &m_pseudoRoot;
    r.m_pInd = indicator;
    r.m_nOwnInd = nullInd;
    // Reached with the CREATED flag only for a kept collection. Releasing resets the element, so
    // the caller's indicator and null status have to be set a second time.
    if (r.m_pType != type && (r.m_nFlags & ADP_ELEM_CREATED)) {
        // Another type: the kept collection does not fit.
        _ReleaseElement(&m_root);
        r.m_pInd = indicator;
        r.m_nOwnInd = nullInd;
    }
    r.m_pType = type;
    _OraCreateObject(&m_root);
    // The instance must exist before this step, since the children are reached through it, and the
    // children must be in place before the text is read into them.
    _DevelopOraObjects(&m_root, 1);
    _ReadStream(&m_root);
    // The caller's variables are written only after all steps have succeeded; an exception leaves
    // them as they were. A returned collection stays owned by this context, which reuses or frees
    // it in a later call.
    instance = coll ? r.m_pOwn : r.m_pValue;
    indicator = r.m_pInd;
    nullInd = r.m_nOwnInd;
    // A new object instance belongs to the caller from here on.
    if (!coll) r.m_nFlags &= ~static_cast<unsigned>(ADP_ELEM_CREATED);
    // Set last, so that a conversion that failed halfway cannot serve as the source of a LOB pass.
    m_bLobSource = true;
    tf.Success();
    return m_bLobPending;
}

int CAdp::ProcessBuffer(CVpiTrace* trace, const void* buffer, unsigned long length, Column_Def* chain, OCIEnv* env,
                        OCIError* err, OCISvcCtx* svc, void*& instance, short*& indicator, short& nullInd,
                        OCIType* type, unsigned long* consumed) {
    // Drops the pages of the previous buffer. A length of 0 adds no page, and the conversion then
    // starts on an empty stream.
    m_stream.SetSize(0);
    if (length) {
        CVpiStreamPage* page = m_stream.NewPage(const_cast<void*>(buffer), length);
        if (m_stream.WritePage(page, -1) < 0) Raise(ADP_ERR_MEMORY, "CAdp::ProcessBuffer");
    }
    // Reading has to start at the first byte, not behind the page just written.
    m_stream.Seek(0, 0);
    int pending = ProcessStream(trace, &m_stream, chain, env, err, svc, instance, indicator, nullInd, type);
    // The stream position after the conversion is the number of bytes read. It is not stored when
    // the conversion throws.
    if (consumed) *consumed = static_cast<unsigned long>(m_stream.Tell());
    return pending;
}

void CAdp::_OraSelectObject(const char* select) {
    CVpiTraceFunc tf("CAdp::_OraSelectObject", -2, m_pTrace);
    OCIStmt* stmt = nullptr;
    _OraCheck(OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&stmt), OCI_HTYPE_STMT, 0, nullptr),
              "OCIHandleAlloc(OCI_HTYPE_STMT)", "CAdp::_OraSelectObject");
    // Frees the statement handle on each way out, including an exception from one of the checks
    // below.
    struct StmtGuard {
        OCIStmt* p;
        ~StmtGuard() {
            if (p) OCIHandleFree(p, OCI_HTYPE_STMT);
        }
    } guard{stmt};
    CAdpElementData& r = m_root.GetData();
    bool coll = _IsCollValueDef(&m_pseudoRoot);
    _OraCheck(OCIStmtPrepare(stmt, m_pErr, reinterpret_cast<const OraText*>(select), static_cast<ub4>(strlen(select)),
                             OCI_NTV_SYNTAX, OCI_DEFAULT),
              "OCIStmtPrepare", "CAdp::_OraSelectObject");
    OCIDefine* def = nullptr;
    _OraCheck(OCIDefineByPos(stmt, &def, m_pErr, 1, nullptr, 0, SQLT_NTY, nullptr, nullptr, nullptr, OCI_DEFAULT),
              "OCIDefineByPos", "CAdp::_OraSelectObject");
    void* fetched = nullptr;
    void* ind = nullptr;
    // The define above has no buffer; the addresses for the instance and its indicator are given
    // here. This must come before the execute, which with an iteration count of 1 also fetches the
    // first row into them.
    _OraCheck(OCIDefineObject(def, m_pErr, r.m_pType, &fetched, nullptr, &ind, nullptr), "OCIDefineObject",
              "CAdp::_OraSelectObject");
    _OraCheck(OCIStmtExecute(m_pSvc, stmt, m_pErr, 1, 0, nullptr, nullptr, OCI_DEFAULT), "OCIStmtExecute",
              "CAdp::_OraSelectObject");
    if (coll) {
        r.m_pOwn = fetched;
        r.m_pValue = &r.m_pOwn;
    } else {
        r.m_pValue = fetched;
    }
    // The root is left without an indicator structure, and _OraGetChild passes this null on when
    // it reads the attributes.
    r.m_pInd = nullptr;
    tf.Success();
}

void CAdp::WriteLobs(CVpiTrace* trace, const char* select) {
    m_pTrace = trace ? trace : &m_trace;
    CVpiTraceFunc tf("CAdp::WriteLobs", -2, m_pTrace);
    // Cleared first, so the pending state is gone even when the pass fails.
    m_bLobPending = 0;
    if (!m_bLobSource || !m_pEnv || !m_pErr || !m_pSvc || !m_pStream || !m_root.GetData().m_pType)
        Raise(ADP_ERR_NULL, "CAdp::WriteLobs");
    CAdpElementData& r = m_root.GetData();
    r.m_pDef = &m_pseudoRoot;
    // The root goes back to what it held, and the stream to where the
    // caller left it, however the pass ends.
    struct Restore {
        // The copy is taken before the root's flags are cleared below, so it still records what
        // the context owns. The iterator over the fetched collection is deleted before the copy
        // overwrites its pointer. Errors are swallowed because the destructor may run while
        // another exception is in flight. The LOB position is carried over from the current root
        // instead of the copy.
        CAdp* adp;
        CAdpElementData saved;
        int64_t pos;
        ~Restore() {
            try {
                adp->_ReleaseIterator(&adp->m_root);
            } catch (...) {
            }
            CAdpElementData& root = adp->m_root.GetData();
            int64_t off = root.m_nLobOffset, len = root.m_nLobLength;
            root = saved;
            root.m_nLobOffset = off;
            root.m_nLobLength = len;
            adp->m_pStream->Seek(pos, 0);
        }
    } restore{this, r, m_pStream->Tell()};
    // Frees the instances of the first pass but not the LOB offsets and lengths, which Reset keeps
    // and the second pass needs.
    _ReleaseLeftovers();
    // The fetched instance was not created by this context. With the flags left on, a release
    // during the pass would free or unpin the wrong thing.
    r.m_nFlags &= ~static_cast<unsigned>(ADP_ELEM_CREATED | ADP_ELEM_PINNED);
    r.m_pIter = nullptr;
    _OraSelectObject(select);
    // Walks the nodes of the first pass over the fetched object. Items are matched by order: the
    // node that recorded the LOB of item 2 receives the locator of the fetched item 2.
    _DevelopOraObjects(&m_root, 0);
    _ReadStreamLobs(&m_root);
    tf.Success();
}

void CAdp::_ReadStreamLobs(CAdpElement* node) {
    CVpiTraceFunc tf("CAdp::_ReadStreamLobs", -2, m_pTrace);
    for (CAdpElement* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
        const Column_Def* d = c->GetData().m_pDef;
        if (_IsObjectDef(d)) _ReadStreamLobs(c);
        else if (d->nSqltCode == SQLT_CLOB || d->nSqltCode == SQLT_BLOB) _OraStreamToLobField(c);
    }
    tf.Success();
}

void CAdp::_OraStreamToLobField(CAdpElement* elem) {
    CVpiTraceFunc tf("CAdp::_OraStreamToLobField", -2, m_pTrace);
    CAdpElementData& e = elem->GetData();
    m_pTrace->Printf(2, "Processing LOB field - second pass...");
    // A recorded length of 0 means null: nothing is written and no locator is required.
    if (e.m_nLobLength == 0) {
        m_pTrace->Printf(2, "LOB: NULL");
        e.m_nOwnInd = OCI_IND_NULL;
        tf.Success();
        return;
    }
    OCILobLocator* loc = e.m_pValue ? *static_cast<OCILobLocator**>(e.m_pValue) : nullptr;
    if (!loc) Raise(ADP_ERR_NULL, "CAdp::_OraStreamToLobField");
    int clob = e.m_pDef->nSqltCode == SQLT_CLOB;
    if (m_pStream->Seek(e.m_nLobOffset, 0) < 0) Raise(ADP_ERR_LOB_END, "CAdp::_OraStreamToLobField");
    // Counts the bytes of escaped text in the stream, while total counts the bytes written. The
    // two differ when release strings are dropped.
    int64_t due = e.m_nLobLength;
    unsigned long total = 0;
    LobPieces pieces;
    bool escaped = false;
    while (due > 0) {
        if (m_pStream->IsEnd()) Raise(ADP_ERR_LOB_END, "CAdp::_OraStreamToLobField");
        CVpiStreamPage* page = m_pStream->ReadPage();
        if (!page) Raise(ADP_ERR_LOB_END, "CAdp::_OraStreamToLobField");
        // The last page may reach beyond the value. With a length of 2500 and pages of 1000, take
        // is 1000, 1000 and 500; due is then 0, which marks the last page.
        int64_t take = static_cast<int64_t>(page->GetSize()) < due ? static_cast<int64_t>(page->GetSize()) : due;
        due -= take;
        total += _OraWriteLobElementFromPage(loc, page->GetData(), static_cast<unsigned long>(take), pieces, clob,
                                             due == 0, escaped);
    }
    m_pTrace->Printf(2, "LOB: size %d", static_cast<int>(total));
    e.m_nOwnInd = OCI_IND_NOTNULL;
    tf.Success();
}

unsigned long CAdp::_OraWriteLobPiece(OCILobLocator* locator, const void* data, unsigned long length, ub1 piece) {
    // A single piece states its full size. For a value sent in several pieces the total is not
    // known beforehand, which OCI takes as an amount of 0.
    ub4 amount = piece == OCI_ONE_PIECE ? static_cast<ub4>(length) : 0;
    sword st = OCILobWrite(m_pSvc, m_pErr, locator, &amount, 1, const_cast<void*>(data), static_cast<ub4>(length),
                           piece, nullptr, nullptr, 0, SQLCS_IMPLICIT);
    // OCI_NEED_DATA is the normal answer after a first or next piece: the call expects more. It
    // must not be treated as an error.
    if (st != OCI_SUCCESS && st != OCI_NEED_DATA) {
        adpOraLogError(m_pTrace, m_pEnv, m_pErr, m_pSvc, "OCILobWrite", st);
        Raise(ADP_ERR_OCI, "CAdp::_OraWriteLobElementFromPage");
    }
    return length;
}

unsigned long CAdp::_OraWriteLobElementFromPage(OCILobLocator* locator, const void* data, unsigned long length,
                                                LobPieces& pieces, int clob, bool lastPage, bool& escaped) {
    CVpiTraceFunc tf("CAdp::_OraWriteLobElementFromPage", -2, m_pTrace);
    // Takes up the escape state the previous page ended with; the state after this page is handed
    // back through escaped.
    CAdpReleseParser parser(this, data, length, clob, escaped);
    CAdpReleaseDataBlock block;
    unsigned long written = 0;
    int more;
    do {
        more = parser.GetNextBlock(m_pTrace, block);
        // In this loop, continue goes to the test of more, so an empty last block still ends it.
        if (block.GetSize() == 0) continue;
        // A block is held back until the next one shows, so that the last
        // piece of the value is known.
        if (pieces.bHeld) {
            // Example with blocks A, B and C: A is written as first piece when B shows, B as next
            // piece when C shows, and C as last piece at the end of the value. A lone block goes
            // out as one piece.
            written += _OraWriteLobPiece(locator, pieces.pData, pieces.nSize,
                                         pieces.bStarted ? OCI_NEXT_PIECE : OCI_FIRST_PIECE);
            pieces.bStarted = true;
        }
        // Only the pointer and size are kept, so the page's data must stay valid until the held
        // block is written, which may be during the call for the next page.
        pieces.pData = block.GetData();
        pieces.nSize = block.GetSize();
        pieces.bHeld = true;
    } while (more);
    escaped = parser.EscapePending();
    // On earlier pages the held block stays in pieces for the next call. If no block of the value
    // had any bytes, nothing is written at all.
    if (lastPage && pieces.bHeld) {
        written += _OraWriteLobPiece(locator, pieces.pData, pieces.nSize,
                                     pieces.bStarted ? OCI_LAST_PIECE : OCI_ONE_PIECE);
        pieces.bHeld = false;
    }
    tf.Success();
    return written;
}
