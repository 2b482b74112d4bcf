// The adapter's container templates and the building of its element tree.
#include "adptest.h"

#include "adp.h"
#include "vpialloc.h"
#include "vpilist.h"
#include "vpitree.h"

namespace {

// Runs the callable and turns a thrown CVpiException into its code, so a refusal can be compared
// like a return value. 0 means nothing was thrown; an exception of another type passes through and
// fails the test.
template <class F>
int CodeOf(F&& f) {
    try {
        f();
    } catch (const CVpiException& e) {
        return e.GetCode();
    }
    return 0;
}

std::vector<int> Values(CVpiList<int>& l) {
    std::vector<int> out;
    // GetNext hands back the element at p and moves p on, so the loop needs no step of its own. An
    // empty list has a null head and yields an empty vector.
    for (VPIPOSITION p = l.HeadPos(); p;) out.push_back(l.GetNext(p));
    return out;
}

TEST(VpiList, LinksAndPositions) {
    CVpiList<int> l;
    l.GetAtPos(l.NewTail()) = 2;
    l.GetAtPos(l.NewHead()) = 1;
    VPIPOSITION tail = l.NewTail();
    l.GetAtPos(tail) = 4;
    // The inserts run out of order on purpose: 2, then 1 before it, then 4 at the tail, and 15
    // behind the head give 1, 15, 2, 4.
    l.GetAtPos(l.NewAfter(l.HeadPos())) = 15;
    EXPECT_EQ((std::vector<int>{1, 15, 2, 4}), Values(l));
    EXPECT_EQ(4u, l.GetCount());
    EXPECT_EQ(tail, l.TailPos());

    // Deleting moves the position forwards or backwards.
    VPIPOSITION p = l.HeadPos();
    // p now stands on 15. Deleting it moves p forwards to 2; deleting 2 with the second argument 1
    // moves p back to 1.
    l.MoveNext(p);
    l.DelNode(p);
    EXPECT_EQ(2, l.GetAtPos(p));
    l.DelNode(p, 1);
    EXPECT_EQ(1, l.GetAtPos(p));
    EXPECT_EQ((std::vector<int>{1, 4}), Values(l));
    // There is nothing behind the tail, so deleting it leaves the position null. The same holds
    // for the last node left, which must also clear head and tail.
    p = l.TailPos();
    l.DelNode(p);
    EXPECT_EQ(nullptr, p);
    p = l.HeadPos();
    l.DelNode(p);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(nullptr, l.HeadPos());
    EXPECT_EQ(nullptr, l.TailPos());
    EXPECT_EQ(0u, l.GetCount());

    // Positions of nobody or of another list are refused.
    CVpiList<int> other(1);
    VPIPOSITION foreign = other.NewTail();
    EXPECT_EQ(VPI_ERR_NULL, CodeOf([&] { l.GetAtPos(nullptr); }));
    EXPECT_EQ(VPI_ERR_POSITION, CodeOf([&] { l.GetAtPos(foreign); }));
    EXPECT_EQ(VPI_ERR_POSITION, CodeOf([&] { l.DelNode(foreign); }));
    EXPECT_EQ(VPI_ERR_NULL, CodeOf([&] { l.NewAfter(nullptr); }));
    EXPECT_EQ(1u, other.GetCount());
}

TEST(VpiList, NodeLinksKeepTheListWhole) {
    CVpiList<int> l;
    // A position is the node itself behind an opaque pointer. Inserting through the node must
    // update the list's head, tail and count just as inserting through the list does.
    auto* n = static_cast<CVpiListNode<int>*>(l.NewTail());
    n->m_data = 1;
    n->NewBefore()->m_data = 0;
    n->NewAfter()->m_data = 2;
    EXPECT_EQ((std::vector<int>{0, 1, 2}), Values(l));
    EXPECT_EQ(3u, l.GetCount());
    EXPECT_TRUE(static_cast<CVpiListNode<int>*>(l.HeadPos())->IsFirst());
    EXPECT_TRUE(static_cast<CVpiListNode<int>*>(l.TailPos())->IsLast());
    EXPECT_TRUE(n->InList(&l));
}

struct Item {
    int v = 0;
};
typedef CVpiTree<Item> Tree;

// Writes a subtree as text, parent first and children in brackets: a node 1 with the children 2
// and 3 gives "1(2,3)". A leaf is just its number.
std::string Shape(const Tree& t) {
    std::string s = std::to_string(t.GetData().v);
    if (Tree* c = t.GetFirstChild()) {
        s += "(";
        for (; c; c = c->GetNextSibling()) {
            s += Shape(*c);
            if (c->GetNextSibling()) s += ",";
        }
        s += ")";
    }
    return s;
}

TEST(VpiTree, CopiesAndLinks) {
    Tree root;
    root.GetData().v = 1;
    Tree* a = root.NewAsLastChild();
    a->GetData().v = 2;
    Tree* b = root.NewAsLastChild();
    b->GetData().v = 3;
    a->NewAsLastChild()->GetData().v = 4;
    Tree* a2 = a->NewAsLastChild();
    a2->GetData().v = 5;
    a2->NewAsLastChild()->GetData().v = 6;
    EXPECT_EQ("1(2(4,5(6)),3)", Shape(root));

    // Two levels of children copied in order; the clone has no parent.
    std::unique_ptr<Tree> c(a->Clone());
    EXPECT_EQ("2(4,5(6))", Shape(*c));
    EXPECT_EQ(nullptr, c->GetParent());
    Tree copy(root);
    EXPECT_EQ("1(2(4,5(6)),3)", Shape(copy));
    // The second argument 0 leaves the children out of the copy.
    Tree only(root, 0);
    EXPECT_EQ("1", Shape(only));

    // Linking.
    b->AddAfter(c.release());
    EXPECT_EQ("1(2(4,5(6)),3,2(4,5(6)))", Shape(root));
    Tree* loose = new Tree;
    loose->GetData().v = 9;
    root.AddAsFirstChild(loose);
    EXPECT_EQ("1(9,2(4,5(6)),3,2(4,5(6)))", Shape(root));
    // a already has a place under root, and a node can't be linked twice. Both ways of adding must
    // refuse it with -23.
    EXPECT_EQ(-23, CodeOf([&] { b->AddAfter(a); }));
    EXPECT_EQ(-23, CodeOf([&] { root.AddAsFirstChild(a); }));
    Tree lone;
    Tree* free1 = new Tree;
    // A node without a parent can have no siblings, hence -22. The refused node was not taken
    // over, so the test deletes it itself.
    EXPECT_EQ(-22, CodeOf([&] { lone.AddAfter(free1); }));
    delete free1;
    EXPECT_EQ(-22, CodeOf([&] { root.Detach(); }));
    // Detaching closes the gap between b's neighbours and hands b back to the test, which then
    // deletes it.
    b->Detach();
    delete b;
    EXPECT_EQ("1(9,2(4,5(6)),2(4,5(6)))", Shape(root));
    EXPECT_EQ(nullptr, root.GetNextSibling());
    root.DeleteChildren();
    EXPECT_EQ(nullptr, root.GetFirstChild());
}

TEST(VpiAllocator, GrowthAttachAndStrings) {
    CVpiAllocator<unsigned char> a(3, 8, 1);
    EXPECT_EQ(8u, a.GetSizeAllocated());
    unsigned char* p = a.GetData();
    p[0] = 'x';
    // The size grows in steps of 8, so 20 becomes 24. The pointer passed in comes back at the same
    // offset in the new block, as the block may have moved.
    unsigned char* moved = a._Alloc(20, p + 1);
    EXPECT_EQ(24u, a.GetSizeAllocated());
    EXPECT_EQ(a.GetData() + 1, moved);
    EXPECT_EQ('x', a.GetData()[0]);
    EXPECT_EQ(0, a.GetData()[23]);
    EXPECT_EQ(nullptr, a.SetSize(0));
    EXPECT_EQ(0u, a.GetSizeAllocated());

    // A size beyond what can be addressed is memory exhaustion, not a wrap.
    CVpiAllocator<uint64_t> huge(0, 16, 0);
    // With a 64-bit size_t this is 2^62 - 1 elements of 8 bytes, about twice what size_t can
    // count, so a plain multiplication would wrap.
    EXPECT_EQ(VPI_ERR_MEMORY, CodeOf([&] { huge.SetSize(SIZE_MAX / 4); }));
    EXPECT_EQ(nullptr, huge.GetData());

    unsigned char buf[4];
    CVpiAllocator<unsigned char> at;
    at.Attach(buf, sizeof buf);
    // An attached buffer has a fixed size: 4 bytes fit and the same pointer comes back, while 5
    // are refused instead of moving to the heap.
    EXPECT_EQ(buf, at.SetSize(4));
    EXPECT_EQ(VPI_ERR_SMALL, CodeOf([&] { at.SetSize(5); }));
    at.DetachBuffer();
    EXPECT_EQ(nullptr, at.GetData());

    CVpiString<char> s;
    EXPECT_STREQ("", s.GetPtr());
    s.SetSize(4);
    // Only the three letters are copied; the terminating zero has to be there already from
    // SetSize.
    memcpy(s.GetPtr(), "abc", 3);
    EXPECT_STREQ("abc", static_cast<char*>(s));
    EXPECT_EQ('b', s.GetAt(1));
    CVpiArray<unsigned char> arr(5, 0, 1);
    EXPECT_EQ(5u, arr.GetSizeAllocated());
    EXPECT_EQ(0, arr.GetPtr()[4]);

    char text[] = "abcdef";
    // Removes 2 bytes at offset 1, "bc", and closes the gap. Just the 4 remaining bytes are
    // compared.
    _vpibdel(text, 6, 1, 2);
    EXPECT_EQ(std::string("adef"), std::string(text, 4));
    char* r = _vpirealloc(static_cast<char*>(malloc(3)), 3, 10);
    ASSERT_NE(nullptr, r);
    _vpifree(r);
}

// Building the element tree from definition chains.
std::string TreeShape(CAdpElement* node) {
    std::string s;
    for (CAdpElement* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
        if (!s.empty()) s += ",";
        const char* n = c->GetData().m_pDef->pszName;
        s += (n && *n) ? n : "item";
        if (c->GetFirstChild()) {
            s += '(';
            s += TreeShape(c);
            s += ')';
        }
    }
    return s;
}

TEST(ElementTree, BuiltFromChains) {
    struct Case {
        const char* what;
        void (*make)(Chain&);
        const char* shape;
    } cases[] = {
        {"scalars and a nested object",
         [](Chain& c) {
             c.Number("A");
             c.Object("B", "B_T");
             c.Number("x");
             c.Number("y");
             c.End();
             c.Number("C");
             c.End();
         },
         "A,B(x,y),C"},
        {"a scalar without the included flag ends its level",
         [](Chain& c) {
             c.Number("A");
             // The flags argument 0 lacks the included flag, so B gets no node and C behind it is
             // not reached.
             c.Add("B", SQLT_NUM, 0);
             c.Number("C");
             c.End();
         },
         "A"},
        {"an object without the included flag ends its level",
         [](Chain& c) {
             c.Number("A");
             c.Add("B", SQLT_NTY, ADP_COL_OBJECT);
             c.Number("C");
         },
         "A"},
        {"a collection with its item template",
         [](Chain& c) {
             c.Coll("L", "L_T");
             c.Item(SQLT_NTY, "P_T");
             c.Number("x");
             // The first End closes the item and the second the collection, which puts T back on
             // the outer level.
             c.End();
             c.End();
             c.Text("T");
             c.End();
         },
         "L(item(x)),T"},
        {"the chain runs out inside a level",
         [](Chain& c) {
             c.Number("A");
             c.Object("B", "B_T");
             c.Number("x");
         },
         "A,B(x)"},
    };
    for (const Case& k : cases) {
        Chain c;
        k.make(c);
        CAdp adp(nullptr);
        // The builder is called directly here and not through an entry, so the test sets the trace
        // pointer itself.
        adp.m_pTrace = &adp.m_trace;
        Column_Def* d = c.Head();
        adp._BuildElementTree(&adp.m_root, d);
        EXPECT_EQ(k.shape, TreeShape(&adp.m_root)) << k.what;
    }
}

}  // namespace
