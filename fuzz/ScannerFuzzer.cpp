// ScanElement, NextChild, ParseAttributes and the two lookups on arbitrary
// text, each compared with the simple reading of the rules.
#include "Check.h"
#include "Reference.h"

#include <TVoxlin.h>

#include <cstddef>
#include <cstdint>

namespace {

// Walks the chain and the expected vector in step, then asks both lookups about every expected
// pair. A null List stands for no attributes.
void CheckList(const TVoxlin::attribute* List, const std::vector<ref::Attribute>& Expected)
{
    std::size_t i = 0;
    for (const TVoxlin::attribute* a = List; a; a = a->next.get(), ++i) {
        // Must come before the indexing below: a chain longer than Expected stops here instead of
        // reading past the vector's end.
        FUZZ_CHECK(i < Expected.size());
        FUZZ_CHECK(!a->name.empty() && !a->value.empty());
        FUZZ_CHECK(a->name == Expected[i].name && a->value == Expected[i].value);
    }
    // Catches a chain that ended too early, which the loop alone would accept.
    FUZZ_CHECK(i == Expected.size());
    FUZZ_CHECK((List == nullptr) == Expected.empty());

    // With duplicates the first in order wins: for a=1, a=2, b=1, looking up name a must give 1,
    // and looking up value 1 must give a.
    for (const ref::Attribute& pair : Expected) {
        std::string firstValue, firstName;
        for (const ref::Attribute& p : Expected)
            if (p.name == pair.name) {
                firstValue = p.value;
                break;
            }
        for (const ref::Attribute& p : Expected)
            if (p.value == pair.value) {
                firstName = p.name;
                break;
            }
        FUZZ_CHECK(TVoxlin::FindAttribute(List, pair.name) == firstValue);
        FUZZ_CHECK(TVoxlin::FindAttributeName(List, pair.value) == firstName);
    }
}

void CheckTag(const TVoxlin::tag& Tag, const ref::Tag& Expected)
{
    FUZZ_CHECK(Tag.name == Expected.name);
    FUZZ_CHECK(Tag.body == Expected.body);
    CheckList(Tag.attributes.get(), Expected.attributes);
}

// The rest must be a suffix of the scanned text, viewed in place, also when
// it is empty.
void CheckRest(std::string_view Rest, std::string_view Text, const std::string& Expected)
{
    FUZZ_CHECK(Rest == Expected);
    // Equal text is not enough, since an empty rest would match wherever it pointed; its end must
    // be the end of Text.
    FUZZ_CHECK(Rest.data() >= Text.data() && Rest.data() + Rest.size() == Text.data() + Text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);

    TVoxlin::tag tag;
    bool complete = false;
    const std::string_view rest = TVoxlin::ScanElement(tag, complete, text);
    ref::Tag expected;
    bool expectedComplete = false;
    const std::string expectedRest = ref::ScanElement(expected, expectedComplete, std::string(text));
    FUZZ_CHECK(complete == expectedComplete);
    CheckTag(tag, expected);
    CheckRest(rest, text, expectedRest);

    // The child walk, into one reused tag, to its end.
    std::string_view remaining = text;
    std::string expectedRemaining(text);
    for (;;) {
        const std::string_view before = remaining;
        const bool more = TVoxlin::NextChild(tag, remaining);
        // NextChild is held to the same reference as ScanElement, its result standing for the
        // complete flag.
        expectedRemaining = ref::ScanElement(expected, expectedComplete, expectedRemaining);
        FUZZ_CHECK(more == expectedComplete);
        // Also compared after the last, failed call, so anything left in the reused tag from an
        // earlier child shows up.
        CheckTag(tag, expected);
        CheckRest(remaining, before, expectedRemaining);
        if (!more)
            break;
        // Each child found must consume at least one byte, which bounds the loop by the input's
        // size.
        FUZZ_CHECK(remaining.size() < before.size());
    }

    // The temporary list lives until the full expression ends, so the raw pointer stays valid
    // throughout CheckList.
    CheckList(TVoxlin::ParseAttributes(text).get(), ref::ParseAttributes(std::string(text)));
    return 0;
}
