// The installer's calling conventions as the plug-ins' stack and variable functions see
// them, over hand-made stacks of both character sizes.
#include "plugin_harness.h"

#include <gtest/gtest.h>

namespace {

using plugin::CallContext;
using plugin::StackEntry;

// Builds one stack entry as an installer would: a header followed by `stringSize` characters. GPTR
// zeroes the block, so the text needs no terminator of its own, and GlobalAlloc matches the
// GlobalFree in FreeAll.
template <class Char>
StackEntry<Char>* Entry(const std::basic_string<Char>& text, int stringSize, StackEntry<Char>* next) {
    auto* entry = static_cast<StackEntry<Char>*>(
        GlobalAlloc(GPTR, sizeof(StackEntry<Char>) + static_cast<size_t>(stringSize) * sizeof(Char)));
    // Stops one short of the string size, so that the last character stays NUL: size 16 keeps at
    // most 15 characters.
    for (size_t i = 0; i < text.size() && i + 1 < static_cast<size_t>(stringSize); ++i) entry->text[i] = text[i];
    entry->next = next;
    return entry;
}

template <class Char>
void FreeAll(StackEntry<Char>* top) {
    while (top) {
        // The link is read before the entry is freed, since it lies inside the freed block.
        auto* next = top->next;
        GlobalFree(top);
        top = next;
    }
}

// `stringSize` limits what an entry can hold and `capacity` what the caller's buffer can take;
// both count the NUL.
struct PopCase {
    const char* name;
    int stringSize;
    const char* pushed;  // null: the stack is empty
    size_t capacity;
    bool popped;
    std::string buffer;  // what the buffer holds afterwards
};

TEST(Conventions, PopCases) {
    // Longer than both limits, so each cut can be seen alone: a capacity of 200 leaves 199
    // characters, an entry size of 16 leaves 15.
    const std::string longText(300, 'v');
    const PopCase cases[] = {
        {"empty stack leaves the buffer", 1024, nullptr, 200, false, "keep"},
        {"a text is copied whole", 1024, "1.2.204", 200, true, "1.2.204"},
        {"the 200-character cut", 1024, longText.c_str(), 200, true, std::string(199, 'v')},
        {"an entry holds string size - 1", 16, longText.c_str(), 200, true, std::string(15, 'v')},
    };
    for (const PopCase& c : cases) {
        SCOPED_TRACE(c.name);
        StackEntry<char>* top = c.pushed ? Entry<char>(c.pushed, c.stringSize, nullptr) : nullptr;
        // The variables are one block of 25 fields with `stringSize` characters each; variable k
        // begins at k * stringSize.
        std::vector<char> variables(static_cast<size_t>(25 * c.stringSize));
        CallContext<char> context;
        // The address of `top` is handed over, not its value, so that pops and pushes move the
        // test's own pointer.
        context.Remember(c.stringSize, variables.data(), &top);
        char buffer[200] = "keep";
        EXPECT_EQ(c.popped, plugin::PopText(context, buffer, c.capacity));
        EXPECT_EQ(c.buffer, buffer);
        EXPECT_EQ(nullptr, top);
    }
}

TEST(Conventions, BeforeAnyCallNothingHappens) {
    CallContext<char> context;
    char buffer[8] = "keep";
    EXPECT_FALSE(plugin::PopText(context, buffer, sizeof buffer));
    EXPECT_STREQ("keep", buffer);
    plugin::PushText(context, "x");  // no stack known: no crash, no allocation to leak
    plugin::SetResultVariable(context, 10, "1");
}

TEST(Conventions, PushesAreCutAndTheLastIsOnTop) {
    // A string size of 8 is small enough to cut the second push but not the first.
    StackEntry<char>* top = Entry<char>("below", 8, nullptr);
    std::vector<char> variables(25 * 8);
    CallContext<char> context;
    context.Remember(8, variables.data(), &top);
    plugin::PushText(context, "first");
    plugin::PushText(context, "second-and-longer");
    ASSERT_NE(nullptr, top);
    EXPECT_STREQ("second-", top->text);  // 7 characters and the NUL
    ASSERT_NE(nullptr, top->next);
    EXPECT_STREQ("first", top->next->text);
    EXPECT_STREQ("below", top->next->next->text);
    FreeAll(top);
}

TEST(Conventions, ResultVariables) {
    const int size = 32;
    // The filling makes stray writes visible: in a zeroed block, an extra NUL written in the wrong
    // place would go unnoticed.
    std::vector<char> variables(25 * size, 'z');
    StackEntry<char>* top = nullptr;
    CallContext<char> context;
    context.Remember(size, variables.data(), &top);
    plugin::SetResultVariable(context, plugin::kResultVariable, "-1");
    EXPECT_STREQ("-1", &variables[10 * size]);
    // 24 is the last of the 25 variables. Of 100 characters, 31 fit beside the NUL.
    plugin::SetResultVariable(context, 24, std::string(100, 'r').c_str());
    EXPECT_EQ(std::string(31, 'r'), std::string(&variables[24 * size]));
    // The whole block is compared afterwards, so neither the index one past the end nor the null
    // text may change a single character.
    const std::vector<char> before = variables;
    plugin::SetResultVariable(context, 25, "no");
    plugin::SetResultVariable(context, 10, nullptr);
    EXPECT_EQ(before, variables);
}

TEST(Conventions, WideInstallersConvertAtTheBoundary) {
    const int size = 64;
    std::vector<wchar_t> variables(25 * size);
    StackEntry<wchar_t>* top = Entry<wchar_t>(L"caf\u00e9 " + std::wstring(300, L'w'), size, nullptr);
    CallContext<wchar_t> context;
    context.Remember(size, variables.data(), &top);
    char buffer[200] = "keep";
    ASSERT_TRUE(plugin::PopText(context, buffer, sizeof buffer));
    // The entry holds 63 characters: "café " takes 5 of them and 58 are left for the w. The buffer
    // of 200 is larger, so the entry's size makes the cut here.
    EXPECT_EQ(std::string("caf\xe9 ") + std::string(size - 1 - 5, 'w'), buffer);
    EXPECT_FALSE(plugin::PopText(context, buffer, sizeof buffer));
    plugin::PushText(context, "caf\xe9");
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(std::wstring(L"caf\u00e9"), top->text);
    plugin::SetResultVariable(context, 10, "-1");
    EXPECT_EQ(std::wstring(L"-1"), &variables[10 * size]);
    FreeAll(top);
}

}  // namespace
