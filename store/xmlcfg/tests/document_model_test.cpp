// The document tree: lookups, dotted paths, adding and removing entries, growth of the
// arrays, and behaviour when allocations fail.
#include "xml_document.h"
#include "xmlcfg_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using xmlcfg::XmlAttribute;
using xmlcfg::XmlDocument;
using xmlcfg::XmlNode;
using xmlcfg_test::CountingAllocator;

// Turns a null node into readable text, so a failed lookup shows up as a mismatch instead of a
// crash.
std::wstring NameOf(const XmlNode* node) {
    return node ? std::wstring(node->name) : std::wstring(L"<null>");
}

// root
//   a (k="1")
//     b (name="x")
//       c
//   abc
//   a (second)
// root attribute top="t"
class DocumentModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        XmlNode* root = doc_.GetRoot();
        ASSERT_NE(root, nullptr);
        a_ = root->AddChild(L"a");
        ASSERT_NE(a_->AddAttributeValue(L"k", L"1"), nullptr);
        b_ = a_->AddChild(L"b");
        ASSERT_NE(b_->AddAttributeValue(L"name", L"x"), nullptr);
        c_ = b_->AddChild(L"c");
        abc_ = root->AddChild(L"abc");
        // Shares its name with a_ but comes later, so a lookup by name that returned this node
        // would show the wrong search order.
        secondA_ = root->AddChild(L"a");
        ASSERT_NE(root->AddAttributeValue(L"top", L"t"), nullptr);
        ASSERT_TRUE(a_ && b_ && c_ && abc_ && secondA_);
    }

    // Owns the whole tree. The pointers below only refer into it, and a test that removes or
    // clears nodes must not use the matching pointers afterwards.
    XmlDocument doc_;
    XmlNode* a_ = nullptr;
    XmlNode* b_ = nullptr;
    XmlNode* c_ = nullptr;
    XmlNode* abc_ = nullptr;
    XmlNode* secondA_ = nullptr;
};

TEST_F(DocumentModelTest, RootIsUnnamedContainerOfTopLevelElements) {
    XmlNode* root = doc_.GetRoot();
    EXPECT_STREQ(root->name, L"");
    EXPECT_EQ(root->childCount, 3);
    EXPECT_EQ(root->GetChild(0), a_);
    EXPECT_EQ(root->GetChild(2), secondA_);
    // Indexes just past either end give null, so callers may probe without checking childCount
    // first.
    EXPECT_EQ(root->GetChild(3), nullptr);
    EXPECT_EQ(root->GetChild(-1), nullptr);
}

TEST_F(DocumentModelTest, ChildLookupGivesFirstOfSameNameAndCountedNamesMustMatchWholly) {
    XmlNode* root = doc_.GetRoot();
    EXPECT_EQ(root->FindChild(L"a"), a_);
    // "ab" is a prefix of "abc" but not a child's whole name.
    EXPECT_EQ(root->FindChild(L"ab"), nullptr);
    // The first two code units of "abX" are "ab": still no child of exactly that name;
    // the first three of "abcdef" name "abc".
    EXPECT_EQ(root->FindChild(L"abX", 2), nullptr);
    // The count cuts the key, not the child's name: three units of "abcdef" make "abc". In the
    // same way one unit of "a.b" makes "a", so a component of a dotted path can be looked up
    // without copying it.
    EXPECT_EQ(root->FindChild(L"abcdef", 3), abc_);
    EXPECT_EQ(root->FindChild(L"a.b", 1), a_);
}

struct PathCase {
    const wchar_t* path;
    const wchar_t* expected;  // name of the element found, or null
};

TEST_F(DocumentModelTest, FindElementWalksDottedPathsFromTheRoot) {
    // An empty component fails wherever it stands: as the whole path, at the start, in the middle
    // or at the end. "a.b.c.d" fails because c has no children, and "ab" because a prefix of "abc"
    // is no match.
    const PathCase cases[] = {
        {L"a", L"a"},     {L"a.b", L"b"},   {L"a.b.c", L"c"}, {L"abc", L"abc"},
        {L"", nullptr},   {L"a.", nullptr}, {L"ab", nullptr}, {L"a.x", nullptr},
        {L".a", nullptr}, {L"a..b", nullptr}, {L"a.b.c.d", nullptr},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        XmlNode* found = doc_.FindElement(c.path);
        if (c.expected) {
            EXPECT_EQ(NameOf(found), c.expected);
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
    EXPECT_EQ(doc_.FindElement(L"a.b"), b_);  // through the first "a"
    EXPECT_EQ(doc_.FindElement(nullptr), nullptr);
}

TEST_F(DocumentModelTest, FindAttributeTakesTheLastComponentAsAttributeName) {
    XmlAttribute* name = doc_.FindAttribute(L"a.b.name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->value, L"x");
    XmlAttribute* top = doc_.FindAttribute(L"top");  // no dot: an attribute of the root
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(top->value, L"t");
    EXPECT_EQ(doc_.FindAttribute(L"a.k")->value, a_->FindAttribute(L"k")->value);
    // Three different misses: an empty attribute name after the last dot, an element path that
    // breaks at x, and an element that exists but lacks the attribute.
    EXPECT_EQ(doc_.FindAttribute(L"a.b."), nullptr);
    EXPECT_EQ(doc_.FindAttribute(L"a.x.name"), nullptr);
    EXPECT_EQ(doc_.FindAttribute(L"a.b.missing"), nullptr);
}

TEST_F(DocumentModelTest, AttributeNamesAreUniqueWithinAnElement) {
    // A duplicate is refused rather than overwritten, both with and without a value, so the count
    // stays 1 and the first value "1" survives.
    EXPECT_EQ(a_->AddAttribute(L"k"), nullptr);
    EXPECT_EQ(a_->AddAttributeValue(L"k", L"2"), nullptr);
    EXPECT_EQ(a_->attributeCount, 1);
    const wchar_t* value = nullptr;
    ASSERT_TRUE(a_->GetAttributeValue(L"k", &value));
    EXPECT_STREQ(value, L"1");
    // Another element may use the same name.
    EXPECT_NE(secondA_->AddAttribute(L"k"), nullptr);
}

TEST_F(DocumentModelTest, AttributeWithoutValueIsFoundButHasNoValue) {
    // A null value of length 0 marks an attribute that has no value yet. GetAttributeValue reports
    // false for it although FindAttribute would find it; setting an empty string below turns it
    // into a real value.
    XmlAttribute* bare = c_->AddAttribute(L"bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->value, nullptr);
    EXPECT_EQ(bare->valueLength, 0);
    const wchar_t* value = L"untouched";
    EXPECT_FALSE(c_->GetAttributeValue(L"bare", &value));
    ASSERT_TRUE(c_->SetAttribute(L"bare", L""));
    EXPECT_TRUE(c_->GetAttributeValue(L"bare", &value));  // an empty value still counts
    EXPECT_STREQ(value, L"");
}

TEST_F(DocumentModelTest, SetAttributeOnlyReplacesExistingValues) {
    EXPECT_FALSE(b_->SetAttribute(L"other", L"v"));
    EXPECT_EQ(b_->attributeCount, 1);
    // A refused null must leave the old value in place, both here and in the direct SetValue call
    // at the end of this test.
    EXPECT_FALSE(b_->SetAttribute(L"name", nullptr));
    EXPECT_STREQ(b_->FindAttribute(L"name")->value, L"x");
    ASSERT_TRUE(b_->SetAttribute(L"name", L"longer value"));
    XmlAttribute* name = b_->FindAttribute(L"name");
    EXPECT_STREQ(name->value, L"longer value");
    EXPECT_EQ(name->valueLength, 12);
    // A counted SetValue keeps exactly that many code units.
    ASSERT_TRUE(name->SetValue(L"abcdef", 3));
    EXPECT_STREQ(name->value, L"abc");
    EXPECT_EQ(name->valueLength, 3);
    EXPECT_FALSE(name->SetValue(nullptr));
    EXPECT_STREQ(name->value, L"abc");
}

TEST_F(DocumentModelTest, AddAttributeValueWithoutValueLeavesNoAttribute) {
    // The call is all or nothing: when there is no value to store, no bare attribute may stay
    // behind under that name.
    EXPECT_EQ(c_->AddAttributeValue(L"v", nullptr), nullptr);
    EXPECT_EQ(c_->attributeCount, 0);
    EXPECT_EQ(c_->FindAttribute(L"v"), nullptr);
}

TEST_F(DocumentModelTest, RemovingEntriesChecksOwnershipAndClosesTheGap) {
    XmlNode* root = doc_.GetRoot();
    // Only direct children count as owned: c_ lies below a_, but two levels down, so a_ must
    // refuse it.
    EXPECT_FALSE(a_->RemoveChild(c_));  // c belongs to b
    EXPECT_FALSE(root->RemoveAttribute(a_->FindAttribute(L"k")));
    EXPECT_FALSE(c_->RemoveChild(nullptr));

    // This frees the node, so abc_ must not be used from here on. Later siblings move down one
    // place: secondA_ goes from index 2 to index 1.
    ASSERT_TRUE(root->RemoveChild(abc_));
    EXPECT_EQ(root->childCount, 2);
    EXPECT_EQ(root->GetChild(0), a_);
    EXPECT_EQ(root->GetChild(1), secondA_);
    EXPECT_EQ(root->FindChild(L"abc"), nullptr);
    EXPECT_FALSE(root->RemoveChild(a_->GetChild(0)));

    ASSERT_NE(a_->AddAttributeValue(L"m", L"2"), nullptr);
    ASSERT_NE(a_->AddAttributeValue(L"n", L"3"), nullptr);
    // The first of three attributes is removed, so both m and n have to move, and they must keep
    // their order.
    ASSERT_TRUE(a_->RemoveAttribute(a_->FindAttribute(L"k")));
    ASSERT_EQ(a_->attributeCount, 2);
    EXPECT_STREQ(a_->GetAttribute(0)->name, L"m");
    EXPECT_STREQ(a_->GetAttribute(1)->name, L"n");
}

TEST_F(DocumentModelTest, ClearEmptiesTheRootButKeepsItsText) {
    XmlNode* root = doc_.GetRoot();
    ASSERT_TRUE(root->AppendText(L"kept", -1));
    // The root node itself survives, so root stays usable, but a_, b_, c_, abc_ and secondA_ all
    // refer to freed nodes after this call.
    doc_.Clear();
    EXPECT_EQ(doc_.GetRoot(), root);
    EXPECT_EQ(root->childCount, 0);
    EXPECT_EQ(root->attributeCount, 0);
    EXPECT_STREQ(root->text, L"kept");
    EXPECT_EQ(doc_.FindElement(L"a"), nullptr);
    // The emptied root takes new children.
    EXPECT_NE(root->AddChild(L"again"), nullptr);
}

TEST_F(DocumentModelTest, ClearChildrenDropsWholeSubtrees) {
    // Takes b and, with it, c; the attribute k of a_ is not a child and stays.
    a_->ClearChildren();
    EXPECT_EQ(a_->childCount, 0);
    EXPECT_EQ(a_->attributeCount, 1);
    EXPECT_EQ(doc_.FindElement(L"a.b"), nullptr);
}

TEST(DocumentArraysTest, GrowByFourKeepingOrder) {
    XmlDocument doc;
    XmlNode* root = doc.GetRoot();
    for (int i = 0; i < 9; ++i) {
        const std::wstring name = L"n" + std::to_wstring(i);
        ASSERT_NE(root->AddChild(name.c_str()), nullptr);
        ASSERT_NE(root->AddAttributeValue(name.c_str(), name.c_str()), nullptr);
    }
    // Nine entries need three steps of four, 4, 8 and 12, where doubling from 4 would already give
    // 16. Together with the next test this fixes the growth rule from both sides: small steps for
    // short arrays, proportional ones for long arrays.
    EXPECT_EQ(root->childCapacity, 12);
    EXPECT_EQ(root->attributeCapacity, 12);
    for (int i = 0; i < 9; ++i) {
        const std::wstring name = L"n" + std::to_wstring(i);
        EXPECT_EQ(NameOf(root->GetChild(i)), name);
        EXPECT_STREQ(root->GetAttribute(i)->value, name.c_str());
    }
    // Arrays never shrink.
    root->ClearChildren();
    EXPECT_EQ(root->childCapacity, 12);
}

// An element of many children (a catalogue of 100,000 items) must fill in linear time:
// the array is copied a few dozen times, not once per handful of entries.
TEST(DocumentArraysTest, ManyChildrenGrowGeometrically) {
    XmlDocument doc;
    XmlNode* root = doc.GetRoot();
    int grown = 0;
    std::int32_t capacity = 0;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_NE(root->AddChild(L"item"), nullptr);
        // A changed capacity stands for one reallocation of the array, so counting the changes
        // counts the copies.
        if (root->childCapacity != capacity) {
            ++grown;
            capacity = root->childCapacity;
        }
    }
    // Steps of four would need 25,000 growths for 100,000 children, while a factor of one and a
    // half needs about 25. The second check limits the unused room to less than the number of
    // children, so growth may not be made too generous either.
    EXPECT_LT(grown, 40);
    EXPECT_LT(root->childCapacity, 2 * root->childCount);
}

TEST(DocumentTextTest, AppendTextConcatenatesCountedPieces) {
    XmlDocument doc;
    XmlNode* e = doc.GetRoot()->AddChild(L"e");
    ASSERT_TRUE(e->AppendText(L"abcdef", 2));
    ASSERT_TRUE(e->AppendText(L"\n", 1));
    // A count of -1 means up to the terminator, so the pieces are "ab", the line break and the
    // whole of "xyz".
    ASSERT_TRUE(e->AppendText(L"xyz", -1));
    EXPECT_STREQ(e->text, L"ab\nxyz");
}

TEST(DocumentModelStringsTest, NodesKeepCopiesNotTheCallersStrings) {
    XmlDocument doc;
    wchar_t name[] = L"item";
    wchar_t value[] = L"v1";
    XmlNode* e = doc.GetRoot()->AddChild(name);
    ASSERT_NE(e->AddAttributeValue(name, value), nullptr);
    // Had the node or its attribute kept the caller's pointer, the name would now read "Xtem".
    name[0] = L'X';
    value[0] = L'X';
    EXPECT_STREQ(e->name, L"item");
    EXPECT_STREQ(e->FindAttribute(L"item")->value, L"v1");
}

// Builds a small tree through the table; every operation checks its own result.
// Returns true when everything succeeded.
bool BuildSample(XmlDocument& doc) {
    XmlNode* root = doc.GetRoot();
    // The root is missing when the document's very first allocation failed.
    if (!root) {
        return false;
    }
    bool ok = true;
    XmlNode* top = root->AddChild(L"install");
    // Once ok is false it stays false and the loop does not run, so a null top is never used.
    ok = ok && top;
    for (int i = 0; ok && i < 6; ++i) {
        XmlNode* soft = top->AddChild(L"soft");
        // The order matters: soft is tested before it is used, and "bare" must exist before
        // SetAttribute can fill it. The second AppendText has to extend existing text, and six
        // children outgrow a first array of four, so failures while growing are covered as well.
        ok = soft && soft->AddAttributeValue(L"id", std::to_wstring(i).c_str()) && soft->AddAttribute(L"bare") &&
             soft->SetAttribute(L"bare", L"now set") && soft->AppendText(L"t", -1) && soft->AppendText(L"u", -1);
    }
    return ok;
}

// Fails each allocation in turn: every operation must report the failure, leave the
// tree consistent (it can still be saved and cleared) and leak nothing.
TEST(DocumentAllocationTest, EachFailedAllocationIsReportedAndLeaksNothing) {
    long needed = 0;
    {
        // The counter has to outlive the document, which frees its memory through the counter's
        // table. That is why the document sits in an inner scope and live() is read only after it.
        CountingAllocator counter;
        {
            XmlDocument doc(counter.table());
            ASSERT_TRUE(BuildSample(doc));
        }
        needed = counter.allocations();
        EXPECT_EQ(counter.live(), 0);
    }
    // Keeps the loop below from passing with hardly any iterations if the count were wrong.
    ASSERT_GT(needed, 20);
    for (long n = 1; n <= needed; ++n) {
        SCOPED_TRACE(n);
        CountingAllocator counter;
        counter.FailAllocation(n);
        {
            XmlDocument doc(counter.table());
            EXPECT_FALSE(BuildSample(doc));
            EXPECT_TRUE(counter.failed());
            xmlcfg_test::MemoryOutputStream out;
            // What was built before the failure must still form a tree that can be written. With n
            // = 1 there is not even a root, and Save still has to succeed.
            EXPECT_TRUE(doc.Save(out));
            doc.Clear();
        }
        EXPECT_EQ(counter.live(), 0);
    }
}

TEST(DocumentAllocationTest, DocumentWithoutRootFindsNothing) {
    CountingAllocator counter;
    counter.FailAllocation(1);  // the root's name
    XmlDocument doc(counter.table());
    EXPECT_EQ(doc.GetRoot(), nullptr);
    EXPECT_EQ(doc.FindElement(L"a"), nullptr);
    EXPECT_EQ(doc.FindAttribute(L"a"), nullptr);
    // Clear has to cope with the missing root, while Load must report failure because there is no
    // node to hang elements on.
    doc.Clear();
    xmlcfg_test::MemoryInputStream in(xmlcfg_test::Utf16LeWithBom(L"<a/>"));
    EXPECT_FALSE(doc.Load(in));
}

// --- the default table's contracts, which the lookups and the writer build on --------

TEST(DefaultAllocatorTest, ByteComparisonGivesTheDifference) {
    const xmlcfg::XmlAllocator* t = xmlcfg::GetDefaultAllocator();
    const unsigned char a[] = {1, 5, 9};
    const unsigned char b[] = {1, 2, 200};
    EXPECT_EQ(t->CompareBytes(a, b, 0), 0);
    EXPECT_EQ(t->CompareBytes(a, b, 1), 0);
    // The first differing byte decides: 5 - 2 = 3. The later pair 9 and 200 is not looked at, and
    // swapping the arguments flips the sign.
    EXPECT_EQ(t->CompareBytes(a, b, 3), 3);
    EXPECT_EQ(t->CompareBytes(b, a, 2), -3);
}

TEST(DefaultAllocatorTest, StringComparisonIsUnsignedAndNormalised) {
    const xmlcfg::XmlAllocator* t = xmlcfg::GetDefaultAllocator();
    EXPECT_EQ(t->CompareStrings(L"abc", L"abc", -1), 0);
    // Unlike CompareBytes, the result is cut to -1, 0 or 1; as a plain difference, 0xFFFF against
    // "a" would give 65438. A string that is a prefix of the other sorts first.
    EXPECT_EQ(t->CompareStrings(L"abc", L"abd", -1), -1);
    EXPECT_EQ(t->CompareStrings(L"\xFFFF", L"a", -1), 1);  // unsigned 16-bit order
    EXPECT_EQ(t->CompareStrings(L"ab", L"abc", -1), -1);
    EXPECT_EQ(t->CompareStrings(L"abX", L"abY", 2), 0);
    EXPECT_EQ(t->CompareStrings(L"ab", L"ab", 10), 0);  // stops at the terminator
}

TEST(DefaultAllocatorTest, DuplicateAndConcatenateHonourLengths) {
    const xmlcfg::XmlAllocator* t = xmlcfg::GetDefaultAllocator();
    std::int32_t length = -1;
    // The length works both ways: a negative one asks for measuring and receives the result, while
    // a given one limits the copy, so 2 yields "he".
    wchar_t* whole = t->DuplicateString(L"hello", &length);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(length, 5);  // measured and written back
    length = 2;
    wchar_t* part = t->DuplicateString(L"hello", &length);
    EXPECT_STREQ(part, L"he");
    // The count applies to the second string only, so five units of "world!" are added to all of
    // "hello". The result is a new string and the inputs remain the caller's to free.
    wchar_t* joined = t->Concatenate(whole, L"world!", 5);
    EXPECT_STREQ(joined, L"helloworld");
    wchar_t* all = t->Concatenate(part, L"llo", -1);
    EXPECT_STREQ(all, L"hello");
    t->FreeString(whole);
    t->FreeString(part);
    t->FreeString(joined);
    t->FreeString(all);
    // Both freeing functions must accept null.
    t->FreeString(nullptr);
    t->Free(nullptr);
}

// Freeing must not recurse once per level: a thread with a small stack frees a chain of
// nested elements far deeper than that stack could unwind.
DWORD WINAPI BuildAndFreeDeepTree(void* result) {
    constexpr int kDepth = 100000;
    bool built = true;
    {
        // The inner scope makes the destructor run on this thread, and so on its small stack,
        // before the result is stored.
        XmlDocument doc;
        XmlNode* node = doc.GetRoot();
        for (int i = 0; i < kDepth && node; ++i) node = node->AddChild(L"a");
        built = node != nullptr;
        // A second branch and siblings, so that freeing takes more than one path.
        XmlNode* wide = doc.GetRoot()->AddChild(L"w");
        for (int i = 0; i < 10 && wide; ++i) wide->AddChild(L"s")->AddChild(L"t");
        // Child 0 heads the deep chain. Removing its one child frees 99,999 levels through
        // RemoveChild; the head and the "w" branch are left for the destructor, so both ways of
        // freeing are used.
        XmlNode* deep = doc.GetRoot()->GetChild(0);
        built = built && deep && deep->RemoveChild(deep->GetChild(0));  // frees a deep subtree on its own
    }
    *static_cast<bool*>(result) = built;
    return 0;
}

TEST(DocumentModelDepthTest, DeepTreeIsFreedWithoutRecursion) {
    bool built = false;
    // The flag makes 64 KB the reserved stack size; without it the number would set only the
    // initial commit and the thread would get the larger default reserve. At 100,000 levels that
    // is less than one byte per level, so recursion cannot fit.
    HANDLE thread = CreateThread(nullptr, 64 * 1024, BuildAndFreeDeepTree, &built, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread writes to built, a local of this test, so it may be read only once the thread has
    // ended.
    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(built);
}

TEST(DocumentModelDepthTest, FreeingADeepTreeReleasesEveryBlock) {
    CountingAllocator counter;
    {
        XmlDocument doc(counter.table());
        XmlNode* node = doc.GetRoot();
        // Each level has its own name, attribute and text, so a kind of block that the freeing
        // loop forgot would show in the live count. The depth is modest because this test is about
        // leaks, not stack use.
        for (int i = 0; i < 2000 && node; ++i) {
            node = node->AddChild(L"a");
            ASSERT_NE(node, nullptr);
            ASSERT_NE(node->AddAttributeValue(L"k", L"v"), nullptr);
            ASSERT_TRUE(node->AppendText(L"t", -1));
        }
    }
    EXPECT_EQ(counter.live(), 0);
}

}  // namespace
