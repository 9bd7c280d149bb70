// The element scanner, the attribute parser, the lookups, the child walk and
// the decoder, each as a table of named cases.
#include "Reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <random>

using namespace std::string_literals;
using voxlin_test::Pairs;
using voxlin_test::PairsOf;

namespace {

// Supplies the test name suffix for each row, so every table's labels must be unique within their
// suite and use only letters, digits and underscores, which is what GoogleTest accepts in a
// parameterised test name.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& Info)
{
    return Info.param.label;
}

} // namespace

// ---- ScanElement -----------------------------------------------------------

struct ScanRow {
    std::string label;
    std::string input;
    std::string name;
    // Expected pairs in list order, compared as a sequence, so swapped or merged attributes fail
    // the row. An empty list stands for a tag without attributes.
    Pairs pairs;
    std::string body;
    // Whether the element was properly ended, by a self-closing slash or a matching close tag. The
    // rows that expect false also expect an empty body, while a name and pairs read before the end
    // may still be filled in.
    bool complete;
    // What remains after the element. In the incomplete rows it is the text after the head's
    // closing '>', or empty when the head has no such end: "<j type='x'>abc" leaves "abc", "<jo"
    // leaves nothing.
    std::string rest;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ScanRow. Without it a failing row would be shown as a dump of the struct's raw
// bytes.
void PrintTo(const ScanRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

class ScanElementTest : public ::testing::TestWithParam<ScanRow> {};

TEST_P(ScanElementTest, Scans)
{
    const ScanRow& row = GetParam();
    TVoxlin::tag tag;
    // Starts as the opposite of the expected result, so a scan that forgets to write the flag
    // fails the row whichever value is expected.
    bool complete = !row.complete;
    // The view points into the row's own string, which outlives the test body. The pointer checks
    // below depend on that; scanning a temporary copy would leave the returned rest nothing valid
    // to be compared with.
    const std::string_view input = row.input;
    const std::string_view rest = TVoxlin::ScanElement(tag, complete, input);
    EXPECT_EQ(tag.name, row.name);
    EXPECT_EQ(PairsOf(tag.attributes.get()), row.pairs);
    EXPECT_EQ(tag.body, row.body);
    EXPECT_EQ(complete, row.complete);
    EXPECT_EQ(rest, row.rest);
    // The rest is a suffix viewed in place, also when it is empty.
    EXPECT_GE(rest.data(), input.data());
    // Comparing the end pointers catches what string equality can't: an empty rest equals any
    // other empty view, but it must still sit at the end of the input so a caller can go on
    // computing offsets from it.
    EXPECT_EQ(rest.data() + rest.size(), input.data() + input.size());
}

// Runs the whole table again over a tag that already holds data. Rows such as "empty_text" matter
// most here, because the scan finds nothing to store and must still clear the name, the
// attributes, the body and the flag.
TEST_P(ScanElementTest, ScanIntoAUsedTagReplacesEverything)
{
    const ScanRow& row = GetParam();
    TVoxlin::tag tag;
    bool complete = false;
    // Fills every part of the tag, with two attributes and the flag set to true, so that anything
    // the second scan leaves behind shows up in the comparison.
    TVoxlin::ScanElement(tag, complete, "<old a='1' b='2'>old body</old>");
    TVoxlin::ScanElement(tag, complete, row.input);
    EXPECT_EQ(tag.name, row.name);
    EXPECT_EQ(PairsOf(tag.attributes.get()), row.pairs);
    EXPECT_EQ(tag.body, row.body);
    EXPECT_EQ(complete, row.complete);
}

// Rules worth knowing before changing a row: the body runs to the first exact close tag without
// counting nesting, so "<j><j>in</j>out</j>" gives the body "<j>in" and the rest "out</j>". The
// head ends at the first '>' even within quotes. A slash closes the element only directly before
// that '>'; in a cut head it joins the value, as in "a/". An empty name doesn't by itself mean
// failure, since "<>x</>y" is complete. Rows with NUL bytes need the s suffix, or the literal
// would be cut at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanElementTest,
    ::testing::Values(
        ScanRow{"junk_before_element", "junk<j a=1 b=2>body</j>rest", "j", {{"a", "1"}, {"b", "2"}}, "body", true,
                "rest"},
        ScanRow{"self_closing_with_pair", "<j type='x'/>", "j", {{"type", "x"}}, "", true, ""},
        ScanRow{"self_closing_bare", "<j/>", "j", {}, "", true, ""},
        ScanRow{"self_closing_after_space", "<j />", "j", {}, "", true, ""},
        ScanRow{"self_closing_keeps_what_follows", "<j/><j>x</j>", "j", {}, "", true, "<j>x</j>"},
        ScanRow{"self_closing_unquoted_value", "<j a=x/>", "j", {{"a", "x"}}, "", true, ""},
        ScanRow{"slash_inside_quotes_is_not_self_closing", "<j a='x/'>b</j>", "j", {{"a", "x/"}}, "b", true, ""},
        ScanRow{"slash_before_space_is_not_self_closing", "<j type='x' / >tail", "j", {{"type", "x"}}, "", false,
                "tail"},
        ScanRow{"same_name_child_ends_element", "<j><j>in</j>out</j>", "j", {}, "<j>in", true, "out</j>"},
        ScanRow{"first_close_tag_ends_element", "<say>a</say>b</say>", "say", {}, "a", true, "b</say>"},
        ScanRow{"close_tag_of_other_case_is_body", "<j>x</J></j>", "j", {}, "x</J>", true, ""},
        ScanRow{"missing_close_tag", "<j type='x'>abc", "j", {{"type", "x"}}, "", false, "abc"},
        ScanRow{"close_tag_cut", "<j>a</j", "j", {}, "", false, "a</j"},
        ScanRow{"space_inside_close_tag", "<j>x</j >", "j", {}, "", false, "x</j >"},
        ScanRow{"cut_head", "<j type='a'", "j", {{"type", "a"}}, "", false, ""},
        ScanRow{"cut_head_ending_in_slash", "<j type='a'/", "j", {{"type", "a/"}}, "", false, ""},
        ScanRow{"cut_name", "<jo", "jo", {}, "", false, ""},
        ScanRow{"lone_lt", "<", "", {}, "", false, ""},
        ScanRow{"empty_text", "", "", {}, "", false, ""},
        ScanRow{"no_element", "no markup here", "", {}, "", false, ""},
        ScanRow{"bare_attribute", "<j a>", "j", {}, "", false, ""},
        ScanRow{"empty_quoted_value", "<j a=''>", "j", {}, "", false, ""},
        ScanRow{"pair_then_bare_name", "<j a='1' b>", "j", {{"a", "1"}}, "", false, ""},
        ScanRow{"empty_value_runs_on", "<j a='' b='c'>", "j", {{"a", "b=c"}}, "", false, ""},
        ScanRow{"space_inside_name", "<j a b=c>", "j", {{"ab", "c"}}, "", false, ""},
        ScanRow{"double_quotes", "<j a=\"1\" b='2'>", "j", {{"a", "1"}, {"b", "2"}}, "", false, ""},
        ScanRow{"gt_inside_quotes_ends_head", "<j a='x>y'>b</j>", "j", {{"a", "x"}}, "y'>b", true, ""},
        ScanRow{"tab_does_not_end_name", "<j\ttype='x'>b</j>", "j\ttype='x'", {}, "", false, "b</j>"},
        ScanRow{"spaces_around_name", "<  j   a='1'  >x</j>", "j", {{"a", "1"}}, "x", true, ""},
        ScanRow{"upper_case_name", "<J>x</J>", "J", {}, "x", true, ""},
        ScanRow{"stray_close_tag", "</j>tail", "", {}, "", false, "tail"},
        ScanRow{"empty_tag_with_body", "<>x</>y", "", {}, "x", true, "y"},
        ScanRow{"entity_references_stay_raw", "<j a='&lt;'>&amp;&lt;</j>", "j", {{"a", "&lt;"}}, "&amp;&lt;", true,
                ""},
        ScanRow{"line_ends_are_ordinary", "<j a='1\r\n'>\r\nx\n</j>", "j", {{"a", "1\r\n"}}, "\r\nx\n", true, ""},
        ScanRow{"nul_bytes", "\0<j a='x\0y'>b\0c</j>\0"s, "j", {{"a", "x\0y"s}}, "b\0c"s, true, "\0"s},
        ScanRow{"nul_in_name", "<a\0b>x</a\0b>"s, "a\0b"s, {}, "x", true, ""},
        ScanRow{"high_bytes", "<\xc3\xa9 \xff='\x80'>\xfe</\xc3\xa9>", "\xc3\xa9", {{"\xff", "\x80"}}, "\xfe", true,
                ""}),
    RowName<ScanRow>);

// ---- ParseAttributes -------------------------------------------------------

struct AttributeRow {
    std::string label;
    std::string text;
    // Expected pairs in the order written, repeated names included. A name that never gets a value
    // yields no pair.
    Pairs pairs;
};

void PrintTo(const AttributeRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

class ParseAttributesTest : public ::testing::TestWithParam<AttributeRow> {};

TEST_P(ParseAttributesTest, Parses)
{
    const auto list = TVoxlin::ParseAttributes(GetParam().text);
    EXPECT_EQ(PairsOf(list.get()), GetParam().pairs);
    // Text without a single pair must give a null list, not an empty node. PairsOf turns null into
    // an empty vector, so the comparison above can't tell the two apart and this check is needed.
    EXPECT_EQ(list == nullptr, GetParam().pairs.empty());
}

// Spaces outside quotes are skipped until a value has begun, and end it afterwards. So "a b=c"
// names "ab", and in "a='' b='c'" the value of a is still empty at the space, which makes it run
// on to "b=c". Either quote character toggles quoting: in a='x"y' the double quote closes, y is
// read unquoted, and the apostrophe opens again, giving "xy". The backslashes are doubled for C++,
// so the "backslash_quote" row really parses a='x\'y'.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAttributesTest,
    ::testing::Values(AttributeRow{"empty", "", {}},
                      AttributeRow{"only_spaces", "   ", {}},
                      AttributeRow{"unquoted", "a=1 b=2", {{"a", "1"}, {"b", "2"}}},
                      AttributeRow{"apostrophes_keep_spaces", "a='x y'", {{"a", "x y"}}},
                      AttributeRow{"double_quotes_keep_spaces", "a=\"x y\"", {{"a", "x y"}}},
                      AttributeRow{"either_quote_closes", "a='x\"y'", {{"a", "xy"}}},
                      AttributeRow{"unterminated_quote", "a='x y", {{"a", "x y"}}},
                      AttributeRow{"quoted_name", "'a b'=c", {{"a b", "c"}}},
                      AttributeRow{"backslash_quote", "a='x\\'y'", {{"a", "x'y"}}},
                      AttributeRow{"backslash_space", "a=x\\ y", {{"a", "x y"}}},
                      AttributeRow{"backslash_backslash", "a='\\\\'", {{"a", "\\"}}},
                      AttributeRow{"backslash_equals_in_name", "a\\=b=c", {{"a=b", "c"}}},
                      AttributeRow{"trailing_backslash", "a=x\\", {{"a", "x"}}},
                      AttributeRow{"bare_name", "a", {}},
                      AttributeRow{"empty_quotes", "a=''", {}},
                      AttributeRow{"no_value", "a=", {}},
                      AttributeRow{"pair_then_bare_name", "a='1' b", {{"a", "1"}}},
                      AttributeRow{"empty_value_runs_on", "a='' b='c'", {{"a", "b=c"}}},
                      AttributeRow{"space_inside_name", "a b=c", {{"ab", "c"}}},
                      AttributeRow{"space_after_equals", "a= b", {{"a", "b"}}},
                      AttributeRow{"text_after_closing_quote", "a='b'c", {{"a", "bc"}}},
                      AttributeRow{"equals_inside_value", "a==b", {{"a", "=b"}}},
                      AttributeRow{"equals_starts_a_name", "=x", {}},
                      AttributeRow{"repeated_name_keeps_order", "a=1 a=2", {{"a", "1"}, {"a", "2"}}},
                      AttributeRow{"leading_and_trailing_spaces", "   a=1   ", {{"a", "1"}}},
                      AttributeRow{"tab_is_ordinary", "a=x\ty b=2", {{"a", "x\ty"}, {"b", "2"}}},
                      AttributeRow{"nul_byte", "a\0=x\0y"s, {{"a\0"s, "x\0y"s}}}),
    RowName<AttributeRow>);

// ---- Lookups ---------------------------------------------------------------

TEST(Lookups, FindAttributeAndFindAttributeName)
{
    // Built for ambiguity: the name a occurs twice and the value 2 occurs twice, so the checks
    // below can show that the first match in list order wins. The last pair has a NUL in both its
    // name and its value.
    const auto list = TVoxlin::ParseAttributes("a=1 b=2 c=2 a=3 n\0=v\0"s);
    EXPECT_EQ(TVoxlin::FindAttribute(nullptr, "a"), "");
    EXPECT_EQ(TVoxlin::FindAttribute(list.get(), "a"), "1");
    EXPECT_EQ(TVoxlin::FindAttribute(list.get(), "c"), "2");
    EXPECT_EQ(TVoxlin::FindAttribute(list.get(), "A"), "");
    // An empty name finds nothing, and neither does an empty value further down. Both come back as
    // the same empty string that a failed lookup gives.
    EXPECT_EQ(TVoxlin::FindAttribute(list.get(), ""), "");
    // The stored name is two bytes long, n and a NUL. Asking for the one-byte "n" must miss, which
    // proves that names are compared by full length and not as C strings.
    EXPECT_EQ(TVoxlin::FindAttribute(list.get(), "n"), "");
    EXPECT_EQ(TVoxlin::FindAttribute(list.get(), "n\0"s), "v\0"s);
    EXPECT_EQ(TVoxlin::FindAttributeName(nullptr, "1"), "");
    EXPECT_EQ(TVoxlin::FindAttributeName(list.get(), "2"), "b");
    // The reverse lookup goes by value over the whole list, so it reaches the second a, which a
    // lookup by name would not return because it stops at the first.
    EXPECT_EQ(TVoxlin::FindAttributeName(list.get(), "3"), "a");
    EXPECT_EQ(TVoxlin::FindAttributeName(list.get(), "9"), "");
    EXPECT_EQ(TVoxlin::FindAttributeName(list.get(), ""), "");
    EXPECT_EQ(TVoxlin::FindAttributeName(list.get(), "v\0"s), "n\0"s);
}

// ---- NextChild -------------------------------------------------------------

struct ChildSeen {
    std::string name;
    Pairs pairs;
    std::string body;
    // Compares name, pairs and body together. EXPECT_EQ on the vectors of children needs it.
    bool operator==(const ChildSeen&) const = default;
};

// Pairs and body go through PrintToString, which quotes and escapes them, so a NUL or a line end
// in a body stays visible in a failure message.
void PrintTo(const ChildSeen& Child, std::ostream* Os)
{
    *Os << Child.name << "(" << ::testing::PrintToString(Child.pairs) << ")" << ::testing::PrintToString(Child.body);
}

struct WalkRow {
    std::string label;
    std::string body;
    // The children the walk should yield, in order. A child that isn't complete is left out, and
    // so is whatever follows it.
    std::vector<ChildSeen> children;
};

void PrintTo(const WalkRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

class NextChildTest : public ::testing::TestWithParam<WalkRow> {};

TEST_P(NextChildTest, Walks)
{
    // A view into the row's body that NextChild shortens on each call; it is the only state that
    // carries the walk from one child to the next.
    std::string_view remaining = GetParam().body;
    TVoxlin::tag child;
    std::vector<ChildSeen> seen;
    // The limit of 100 ends the loop if a walk stops advancing, so such a failure shows as a
    // mismatch and not as a hang. It is far above the three children of the longest row.
    while (TVoxlin::NextChild(child, remaining) && seen.size() < 100)
        seen.push_back({child.name, PairsOf(child.attributes.get()), child.body});
    EXPECT_EQ(seen, GetParam().children);
}

// The walk skips text between children but stops at the first element that isn't complete, even if
// complete ones follow. In "<a><a>1</a>2</a><b>3</b>" the first child ends at the inner close tag
// with the body "<a>1". The remaining text then starts with "2</a>", a stray close tag, so the
// walk ends before it reaches b.
INSTANTIATE_TEST_SUITE_P(
    Table, NextChildTest,
    ::testing::Values(
        WalkRow{"children_and_text_between",
                "<from name='a'>x</from>text<say>hi</say>",
                {{"from", {{"name", "a"}}, "x"}, {"say", {}, "hi"}}},
        WalkRow{"empty_body", "", {}},
        WalkRow{"text_only", "just text", {}},
        WalkRow{"unclosed_child_ends_walk", "<say>hi</say><x>no close<say>later</say>", {{"say", {}, "hi"}}},
        WalkRow{"unclosed_last_child", "<a>1</a><b>2", {{"a", {}, "1"}}},
        WalkRow{"self_closing_child", "<a/><b k='v'/><c>x</c>", {{"a", {}, ""}, {"b", {{"k", "v"}}, ""}, {"c", {}, "x"}}},
        WalkRow{"stray_close_tag_ends_walk", "<a>1</a></b><c>2</c>", {{"a", {}, "1"}}},
        WalkRow{"grandchildren_stay_in_body", "<a><b>1</b></a><c>2</c>", {{"a", {}, "<b>1</b>"}, {"c", {}, "2"}}},
        WalkRow{"same_name_grandchild_cuts_child", "<a><a>1</a>2</a><b>3</b>", {{"a", {}, "<a>1"}}},
        WalkRow{"nul_between_children", "<a>\0</a>\0<b>\0</b>"s, {{"a", {}, "\0"s}, {"b", {}, "\0"s}}}),
    RowName<WalkRow>);

TEST(NextChild, AdvancesRemainingToTheRest)
{
    // Kept in a named string because remaining and the pointer checks below refer to its storage
    // until the test ends.
    const std::string body = "<a>1</a>tail<b/>end";
    std::string_view remaining = body;
    TVoxlin::tag child;
    ASSERT_TRUE(TVoxlin::NextChild(child, remaining));
    EXPECT_EQ(remaining, "tail<b/>end");
    // The first child "<a>1</a>" takes 3 + 1 + 4 = 8 bytes, so remaining must start at offset 8 of
    // the same buffer and not in a copy.
    EXPECT_EQ(remaining.data(), body.data() + 8);
    ASSERT_TRUE(TVoxlin::NextChild(child, remaining));
    EXPECT_EQ(child.name, "b");
    EXPECT_EQ(remaining, "end");
    // "end" holds no further element. The failed call still consumes it, leaving remaining empty
    // but placed at the end of the body.
    EXPECT_FALSE(TVoxlin::NextChild(child, remaining));
    EXPECT_EQ(remaining, "");
    EXPECT_EQ(remaining.data(), body.data() + body.size());
}

// ---- Unescape --------------------------------------------------------------

struct UnescapeRow {
    std::string label;
    std::string in;
    std::string out;
};

void PrintTo(const UnescapeRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

class UnescapeTest : public ::testing::TestWithParam<UnescapeRow> {};

TEST_P(UnescapeTest, Decodes)
{
    EXPECT_EQ(TVoxlin::Unescape(GetParam().in), GetParam().out);
}

// Each reference is decoded in a single pass whose output isn't read again: "&amp;lt;" becomes
// "&lt;", whereas replacing "&amp;" first and "&lt;" afterwards would give "<". Names must match
// exactly, lower case and semicolon included, or the text stays as it is. A line feed gains a
// carriage return unless the byte just before it in the input is one, so "\r\n" stays while
// "\r&gt;\n" becomes "\r>\r\n".
INSTANTIATE_TEST_SUITE_P(
    Table, UnescapeTest,
    ::testing::Values(UnescapeRow{"empty", "", ""},
                      UnescapeRow{"plain", "plain text", "plain text"},
                      UnescapeRow{"lt_and_gt", "a&lt;b&gt;c", "a<b>c"},
                      UnescapeRow{"apos_and_quot", "&apos;&quot;", "'\""},
                      UnescapeRow{"amp", "&amp;", "&"},
                      UnescapeRow{"amp_lt_decodes_once", "&amp;lt;", "&lt;"},
                      UnescapeRow{"amp_gt_decodes_once", "&amp;gt;", "&gt;"},
                      UnescapeRow{"amp_amp_decodes_once", "&amp;amp;", "&amp;"},
                      UnescapeRow{"amp_amp_lt_decodes_once", "&amp;amp;lt;", "&amp;lt;"},
                      UnescapeRow{"ampersand_then_amp_amp", "&&amp;amp;", "&&amp;"},
                      UnescapeRow{"lt_then_amp_gt", "&lt;&amp;gt;", "<&gt;"},
                      UnescapeRow{"amp_apos", "&amp;apos;", "&apos;"},
                      UnescapeRow{"amp_quot", "&amp;quot;", "&quot;"},
                      UnescapeRow{"adjacent_references", "&lt;&lt;&gt;&gt;&apos;", "<<>>'"},
                      UnescapeRow{"ampersand_before_reference", "&&lt;", "&<"},
                      UnescapeRow{"other_letter_case", "&AMP;&Lt;", "&AMP;&Lt;"},
                      UnescapeRow{"numeric_reference", "&#60;&#x3c;", "&#60;&#x3c;"},
                      UnescapeRow{"unknown_name", "&nbsp;&copy;", "&nbsp;&copy;"},
                      UnescapeRow{"without_semicolon", "&lt &amp x", "&lt &amp x"},
                      UnescapeRow{"ampersand_at_end", "a&", "a&"},
                      UnescapeRow{"cut_reference_at_end", "a&am", "a&am"},
                      UnescapeRow{"lf", "x\ny", "x\r\ny"},
                      UnescapeRow{"cr_lf_stays", "x\r\ny", "x\r\ny"},
                      UnescapeRow{"lone_cr_stays", "x\ry", "x\ry"},
                      UnescapeRow{"two_lf", "\n\n", "\r\n\r\n"},
                      UnescapeRow{"cr_cr_lf", "\r\r\n", "\r\r\n"},
                      UnescapeRow{"lf_cr", "\n\r", "\r\n\r"},
                      UnescapeRow{"lf_at_start", "\nx", "\r\nx"},
                      UnescapeRow{"reference_then_lf", "&lt;\n", "<\r\n"},
                      UnescapeRow{"cr_reference_lf", "\r&gt;\n", "\r>\r\n"},
                      UnescapeRow{"numeric_cr_is_not_cr", "&#13;\n", "&#13;\r\n"},
                      UnescapeRow{"nul_bytes", "a\0&amp;\0b"s, "a\0&\0b"s},
                      UnescapeRow{"nul_inside_reference", "&a\0mp;"s, "&a\0mp;"s},
                      UnescapeRow{"nul_before_lf", "\0\n"s, "\0\r\n"s},
                      UnescapeRow{"high_bytes", "\xff&gt;\x80", "\xff>\x80"}),
    RowName<UnescapeRow>);

TEST(NextChild, DescendsIntoTheBodyOfTheSameTag)
{
    // Scanning a tag's own body into it: the text scanned is the tag's old
    // body, which the scan replaces.
    TVoxlin::tag tag;
    bool complete = false;
    // The inner text is longer than the small buffer std::string implementations keep inside the
    // object, so the body has its own allocation. Reading it after it has been released is then
    // something a memory checker can notice.
    TVoxlin::ScanElement(tag, complete, "<a k='v'><bb x='1'>inner text, long enough to live on the heap</bb>tail</a>");
    ASSERT_TRUE(complete);
    // Input and output overlap here: the view passed in refers to tag.body, so the new name,
    // attributes and body have to be taken from it before it is overwritten. The returned rest is
    // ignored, as it would refer to the old body.
    TVoxlin::ScanElement(tag, complete, tag.body);
    EXPECT_TRUE(complete);
    EXPECT_EQ(tag.name, "bb");
    EXPECT_EQ(PairsOf(tag.attributes.get()), (Pairs{{"x", "1"}}));
    EXPECT_EQ(tag.body, "inner text, long enough to live on the heap");

    TVoxlin::ScanElement(tag, complete, "<r><c1>first child body, also long enough</c1><c2/></r>");
    std::string_view remaining = tag.body;
    // The same overlap through the child walk. Since remaining views the body this call replaces,
    // the test looks at the tag alone afterwards and doesn't continue the walk.
    ASSERT_TRUE(TVoxlin::NextChild(tag, remaining));
    EXPECT_EQ(tag.name, "c1");
    EXPECT_EQ(tag.body, "first child body, also long enough");
}

// ---- Against a plain reading of the scanning rules ---------------------------

namespace {

// The plain reading of the rules, in the shapes these tests compare.
Pairs PlainAttributes(const std::string& Text)
{
    // Flattens the reference parser's list into the form PairsOf produces, keeping its order, so
    // that both parsers' results compare with a plain ==.
    Pairs out;
    for (const ref::Attribute& a : ref::ParseAttributes(Text))
        out.emplace_back(a.name, a.value);
    return out;
}

struct PlainScan {
    std::string name;
    Pairs pairs;
    std::string body;
    // Starts as true for both scanners, so each has to write false itself when the element is
    // incomplete; a flag left untouched would make the two results differ.
    bool complete = true;
    // An owned copy, unlike the view the scanner returns. The random comparison therefore checks
    // the content of the rest but not where it points; the table tests cover that.
    std::string rest;
    bool operator==(const PlainScan&) const = default;
};

void PrintTo(const PlainScan& Scan, std::ostream* Os)
{
    *Os << ::testing::PrintToString(Scan.name) << " " << ::testing::PrintToString(Scan.pairs) << " body "
        << ::testing::PrintToString(Scan.body) << (Scan.complete ? " complete" : " incomplete") << " rest "
        << ::testing::PrintToString(Scan.rest);
}

PlainScan PlainElement(const std::string& Input)
{
    PlainScan out;
    ref::Tag tag;
    // The scan has to come first, because it fills the tag and the flag that the lines below copy
    // from.
    out.rest = ref::ScanElement(tag, out.complete, Input);
    out.name = tag.name;
    for (const ref::Attribute& a : tag.attributes)
        out.pairs.emplace_back(a.name, a.value);
    out.body = tag.body;
    return out;
}

std::string RandomMarkup(std::mt19937& Random, const std::vector<std::string>& Pieces, int MaxPieces)
{
    std::string out;
    // Gives 0 to MaxPieces pieces, so empty text occurs too. MaxPieces must not be negative and
    // Pieces must not be empty, or a remainder by zero could follow. Plain remainders of mt19937
    // output give the same texts with every standard library, which std::uniform_int_distribution
    // doesn't promise.
    const int count = static_cast<int>(Random() % (MaxPieces + 1));
    for (int i = 0; i < count; ++i)
        out += Pieces[Random() % Pieces.size()];
    return out;
}

} // namespace

TEST(PlainReading, RandomAttributeTextsParseByTheRuleTable)
{
    // Mostly single significant characters, so that odd combinations come up often. The whole pair
    // "a='1'" makes sure that well-formed attributes turn up among them.
    const std::vector<std::string> pieces = {"a", "b", " ", "=", "'", "\"", "\\", "/", "x", "\0"s, "  ", "a='1'"};
    // The fixed seed makes each run try the same texts, so a failure can be repeated. Changing the
    // seed, the pieces or their order changes the texts tested.
    std::mt19937 random(19981001);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = RandomMarkup(random, pieces, 12);
        // The temporary list lives until the full expression ends, long enough for PairsOf to copy
        // it. ASSERT stops at the first mismatch and prints the text that caused it.
        ASSERT_EQ(PairsOf(TVoxlin::ParseAttributes(text).get()), PlainAttributes(text))
            << ::testing::PrintToString(text);
    }
}

TEST(PlainReading, RandomTextsScanByTheElementRules)
{
    // Whole tags are mixed in because single characters would seldom form a complete element. Near
    // misses such as "</j >" stand beside "</j>" to test the exact match of the close tag.
    const std::vector<std::string> pieces = {"<",  ">",   "/",    "j",     " ", "a", "='", "'",  "\"",
                                             "\\", "</j>", "<j>", "</j >", "x", "=", "\0"s, "</", "<j a='1'>"};
    std::mt19937 random(5222);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = RandomMarkup(random, pieces, 12);
        // A new tag for each round keeps one text's result from affecting the next; reuse of a
        // filled tag is tested separately above.
        TVoxlin::tag tag;
        PlainScan got;
        got.rest = TVoxlin::ScanElement(tag, got.complete, text);
        got.name = tag.name;
        got.pairs = PairsOf(tag.attributes.get());
        got.body = tag.body;
        ASSERT_EQ(got, PlainElement(text)) << ::testing::PrintToString(text);
    }
}
