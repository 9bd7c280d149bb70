// The stream intake: what each piece dispatches and what it leaves waiting,
// the same trace whatever the piece sizes, the buffer limit, NUL bytes and
// intake from inside handlers.
#include "Reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>

using namespace std::string_literals;
using voxlin_test::Recorder;
using voxlin_test::Said;
using voxlin_test::Say;
using voxlin_test::Online;

namespace {

using Events = std::vector<std::string>;

// The waiting text without the junk in front of its first '<', which the
// intake may drop at once or keep.
std::string Waiting(const TVoxlin& V)
{
    // The result is copied out of the buffer, so it stays valid when later pieces change the text.
    // A buffer without any '<' gives an empty string: "zz" and "" compare equal, while "zz<j"
    // gives "<j".
    const std::string_view buffer = V.ReceiveBuffer();
    const std::size_t lt = buffer.find('<');
    return lt == std::string_view::npos ? std::string() : std::string(buffer.substr(lt));
}

} // namespace

// ---- Piece by piece --------------------------------------------------------

struct Step {
    std::string piece;
    Events events;                    // raised by this piece
    // In the table, {} gives an empty optional and skips the check, while "" demands an empty
    // buffer. Rows use {} where junk or an unfinished foreign element may either stay or go.
    std::optional<std::string> left;  // ReceiveBuffer() afterwards, when fixed
};

struct IntakeRow {
    std::string label;
    // The steps run in order on one engine, so each one starts from the text the previous one left
    // waiting.
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the row. It has to stay in the same namespace as the row type.
void PrintTo(const IntakeRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

class IntakeTest : public ::testing::TestWithParam<IntakeRow> {};

TEST_P(IntakeTest, DispatchesAndKeeps)
{
    // Created once, outside the loop, because a row is about what one piece leaves behind for the
    // next.
    Online s;
    std::size_t n = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("piece " + std::to_string(++n));
        // Cleared before each piece, so an event raised too early or too late fails at the piece
        // that raised it instead of blending into a total.
        s.r.events.clear();
        s.v.ReceiveData(step.piece);
        EXPECT_EQ(s.r.events, step.events);
        if (step.left) {
            EXPECT_EQ(s.v.ReceiveBuffer(), *step.left);
        }
    }
}

// Two rules explain the less obvious rows. An element ends at the first exact close tag of its
// name: in space_in_close_tag "</j >" closes nothing, so the element waits until the "</j>" of the
// following message ends it, and that message is swallowed, leaving only "e". An element of
// another name is dropped up to its first close tag, but if none has arrived only its head goes:
// "<x>" in front of a message loses nothing, whereas "<x>", a message and "</x>" lose the message.
INSTANTIATE_TEST_SUITE_P(
    Table, IntakeTest,
    ::testing::Values(
        IntakeRow{"two_elements", {{Say("a") + Say("b"), {Said("a"), Said("b")}, ""}}},
        IntakeRow{"element_then_junk", {{Say("a") + "zz", {Said("a")}, {}}}},
        IntakeRow{"junk_between_elements", {{Say("a") + "junk> x" + Say("b"), {Said("a"), Said("b")}, ""}}},
        IntakeRow{"close_tag_in_next_piece",
                  {{"<j type='message'><say>a</say></j", {}, "<j type='message'><say>a</say></j"},
                   {">", {Said("a")}, ""}}},
        IntakeRow{"incomplete_j_waits",
                  {{"<j type='message'><say>abc", {}, "<j type='message'><say>abc"},
                   {"def", {}, "<j type='message'><say>abcdef"},
                   {"</say></j>", {Said("abcdef")}, ""}}},
        IntakeRow{"cut_j_head_ending_in_slash_waits",
                  {{"<j type='roster'/", {}, "<j type='roster'/"}, {">", {"update"}, ""}}},
        IntakeRow{"cut_j_name_waits", {{"<j", {}, "<j"}, {" type='message'><say>a</say></j>", {Said("a")}, ""}}},
        IntakeRow{"cut_j_head_of_longer_name", {{"<j", {}, "<j"}, {"x>1</jx>" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"empty_piece_changes_nothing", {{"", {}, ""}, {"<j", {}, "<j"}, {"", {}, "<j"}}},
        IntakeRow{"junk_only_then_element", {{"no markup", {}, {}}, {Say("a"), {Said("a")}, ""}}},
        IntakeRow{"dropped_element_then_j_in_same_call", {{"<x>a</x>" + Say("b"), {Said("b")}, ""}}},
        IntakeRow{"dropped_elements_in_a_row",
                  {{"<x>a</x><y k='v'>b</y><z/>" + Say("c") + "<w>d</w>" + Say("e"), {Said("c"), Said("e")}, ""}}},
        IntakeRow{"dropped_element_ends_at_the_first_close_of_its_name",
                  {{"<x>1<y>2</x><x>3" + Say("d"), {Said("d")}, ""},
                   {"<x>a<x>b" + Say("lost") + "</x>" + Say("e"), {Said("e")}, ""}}},
        IntakeRow{"tab_after_j_makes_another_name",
                  {{"<j\ttype='message'><say>x</say></j>" + Say("a"), {Said("a")}, ""}, {"<j\t", {}, ""}}},
        IntakeRow{"upper_case_j_is_dropped", {{"<J type='message'><say>x</say></J>" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"dropped_elements_of_distinct_names",
                  {{"<a><b>" + Say("x") + "</b>" + Say("y") + "</a><c>" + Say("1") + "<b>" + Say("z") + "</b>",
                    {Said("1")}, ""},
                   {"<d><e>" + Say("4") + "</e", {Said("4")}, "</e"},
                   {"></d>" + Say("5"), {Said("5")}, ""}}},
        IntakeRow{"dropped_element_takes_its_body", {{"<x>" + Say("in") + "</x>" + Say("out"), {Said("out")}, ""}}},
        IntakeRow{"unclosed_other_element_drops_only_its_head", {{"<x>" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"close_of_other_element_arrives_later",
                  {{"<x>abc", {}, {}}, {"</x>" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"cut_head_of_other_name_is_dropped",
                  {{"<x a='1'", {}, ""}, {"'>" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"stray_close_tag_then_j", {{"</x>" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"stray_close_tags_between", {{"</a></b>" + Say("a") + "</c>" + Say("b") + "</d>", {Said("a"), Said("b")}, ""}}},
        IntakeRow{"empty_tags_then_j", {{"<>< >< / ></ x >" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"empty_tag_does_not_swallow_element", {{"<>" + Say("a") + "</>", {Said("a")}, ""}}},
        IntakeRow{"stray_close_tag_in_front_of_waiting_j",
                  {{"</x><j type='message'><say>w", {}, "<j type='message'><say>w"},
                   {"</say></j>", {Said("w")}, ""}}},
        IntakeRow{"cut_empty_name_head_waits",
                  {{"<", {}, "<"}, {"/", {}, "</"}, {"x", {}, "</x"}, {">" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"cut_empty_name_head_that_gains_another_name_is_dropped",
                  {{"<", {}, "<"}, {"x", {}, ""}, {">" + Say("in") + "</x>", {Said("in")}, ""}}},
        IntakeRow{"cut_j_head_that_gains_a_longer_name_is_dropped",
                  {{"<j", {}, "<j"}, {"x a='1'", {}, ""}, {"'>" + Say("in") + "</jx>", {Said("in")}, ""}}},
        IntakeRow{"cut_j_head_keeps_waiting_while_its_name_is_j",
                  {{"<", {}, "<"}, {" j", {}, "< j"}, {" type='roster'", {}, "< j type='roster'"}, {"/>", {"update"}, ""}}},
        IntakeRow{"cut_empty_tag_waits", {{"< ", {}, "< "}, {">" + Say("a"), {Said("a")}, ""}}},
        IntakeRow{"space_in_close_tag_is_not_a_close_tag",
                  {{"<j type='message'><say>e</say></j >", {}, "<j type='message'><say>e</say></j >"},
                   {Say("f"), {Said("e")}, ""}}},
        IntakeRow{"j_inside_j_body", {{"<j type='message'><j>in</j><say>x</say></j>" + Say("a"), {Said(""), Said("a")}, ""}}},
        IntakeRow{"gt_inside_quotes_ends_the_head",
                  {{"<j type='message' x='a>b'><say>z</say></j>", {Said("z")}, ""}}},
        IntakeRow{"spaced_self_closing_head", {{"<  j   type='roster'  />", {"update"}, ""}}},
        IntakeRow{"double_quoted_type", {{"<j type=\"message\"><say>q</say></j>", {Said("q")}, ""}}},
        IntakeRow{"nul_bytes_are_ordinary",
                  {{"\0"s + Say("a\0b"s) + "\0"s, {Said("a\0b"s)}, {}},
                   {"<j\0 type='message'><say>x</say></j>"s + Say("c"), {Said("c")}, ""},
                   {"<j type='message'><say>\0"s, {}, "<j type='message'><say>\0"s},
                   {"\0</say></j>"s, {Said("\0\0"s)}, ""}}}),
    [](const auto& Info) { return Info.param.label; });

// ---- Any cut gives the same trace ------------------------------------------

namespace {

// Everything the stream causes: the events, the lists afterwards and the
// waiting text.
Events Feed(const std::vector<std::string_view>& Pieces)
{
    // A new engine for each call, so traces of different cuts never share waiting text or lists.
    Online s;
    // With this set, an "update" in the trace is followed by a snapshot of the lists. The final
    // snapshot is added on top, which is why a stream ending in a roster update expects two equal
    // "lists:" entries.
    s.r.lists = true;
    for (const auto piece : Pieces)
        s.v.ReceiveData(piece);
    Events out = std::move(s.r.events);
    out.push_back(Recorder::ListsOf(s.v));
    // Goes through Waiting() because the amount of junk still held may depend on where the stream
    // was cut, and that must not count as a difference.
    out.push_back("waiting:" + Waiting(s.v));
    return out;
}

Events FeedWhole(std::string_view Stream)
{
    return Feed({Stream});
}

// Size must be above zero, or the loop would never advance. The pieces are views into Stream,
// which therefore has to outlive the call.
Events FeedInPiecesOf(std::string_view Stream, std::size_t Size)
{
    std::vector<std::string_view> pieces;
    // substr shortens the last piece to what is left: 10 bytes in pieces of 4 are fed as 4, 4 and
    // 2.
    for (std::size_t i = 0; i < Stream.size(); i += Size)
        pieces.push_back(Stream.substr(i, Size));
    return Feed(pieces);
}

struct StreamRow {
    std::string label;
    std::string stream;
    // The events in order, then the final "lists:" entry, then the "waiting:" entry, just as
    // Feed() builds them.
    Events trace; // whole stream
};

void PrintTo(const StreamRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

// The first roster only names groups without users, so it is answered with requests for the
// unnamed group and for each named one. The second brings the users and raises "update". The last
// three elements raise nothing: a status, a type spelled "Message" with a capital, and a j without
// a type. The note's "\n" is expected as "\r\n", and entities are expected decoded.
const std::string kServerTalk =
    "<j type='connection'><ver>1.0 &amp; more</ver><protocol>19981001</protocol></j>"
    "<j type='roster'><group name='Friends'/><group name='Work'></group></j>"
    "<j type='roster'><group name='Friends'>bob</group><group name='Work'>carol &lt;c&gt;</group></j>"
    "<j type='message'><from name='Bobby'>bob@host</from><subject>Hi</subject><thread>t</thread>"
    "<say>line1\nline2</say><ext>e</ext><priority>5</priority></j>"
    "<j type='status'><say>away</say></j><j type='Message'><say>no</say></j><j><say>no</say></j>";

} // namespace

class SplitTest : public ::testing::TestWithParam<StreamRow> {};

// The only check here against a trace written by hand. The other three compare with the result of
// feeding the whole stream, so by themselves they would accept a trace that is wrong in the same
// way for every cut.
TEST_P(SplitTest, WholeStreamGivesTheTrace)
{
    EXPECT_EQ(FeedWhole(GetParam().stream), GetParam().trace);
}

TEST_P(SplitTest, EveryCutIntoTwoPiecesGivesTheSameTrace)
{
    const std::string_view stream = GetParam().stream;
    const Events whole = FeedWhole(stream);
    // Both ends are included, so an empty piece is also fed before and after the complete stream.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut)
        ASSERT_EQ(Feed({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at " << cut;
}

TEST_P(SplitTest, EveryPieceSizeGivesTheSameTrace)
{
    const std::string_view stream = GetParam().stream;
    const Events whole = FeedWhole(stream);
    // Size 1 puts a cut between every two bytes; the largest size feeds the stream in one piece
    // again.
    for (std::size_t size = 1; size <= stream.size(); ++size)
        ASSERT_EQ(FeedInPiecesOf(stream, size), whole) << "pieces of " << size;
}

TEST_P(SplitTest, EveryCutIntoThreePiecesGivesTheSameTrace)
{
    const std::string_view stream = GetParam().stream;
    const Events whole = FeedWhole(stream);
    // On a long stream the middle piece is kept short: up to 64 bytes.
    const std::size_t span = stream.size() > 300 ? 64 : stream.size();
    // Starting b at a includes an empty middle piece. The number of cuts grows with the square of
    // the length, and each one feeds the whole stream: 300 bytes already make 301 * 302 / 2 =
    // 45451 cuts. The span keeps longer streams to at most 65 values of b for each a.
    for (std::size_t a = 0; a <= stream.size(); ++a)
        for (std::size_t b = a; b <= std::min(stream.size(), a + span); ++b)
            ASSERT_EQ(Feed({stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}), whole)
                << "cuts at " << a << " and " << b;
}

// In space_in_close_tag the message "f" is missing from the trace because its "</j>" closes the
// element still open before it; "g" then arrives normally. In encoded_group_names the name is
// decoded for the lists but encoded again in the request, and neither "_all" nor the group without
// a name gets a list. In junk_and_nul_bytes the connection has no protocol, so the part after "|"
// is empty.
INSTANTIATE_TEST_SUITE_P(
    Streams, SplitTest,
    ::testing::Values(
        StreamRow{"server_conversation",
                  kServerTalk,
                  {"info:1.0 & more|19981001",
                   "send:<j type='roster'><get group=''/></j><j type='roster'><get group='Friends'/></j>"
                   "<j type='roster'><get group='Work'/></j>",
                   "update",
                   "lists:Friends=bob;Work=carol <c>;",
                   "note:bob@host|Bobby|e|t|5|Hi|line1\r\nline2",
                   "lists:Friends=bob;Work=carol <c>;",
                   "waiting:"}},
        StreamRow{"dropped_and_stray",
                  "<x>a</x>" + Say("b") + "</x><>" + Say("c") + "<J>q</J>< / >" + Say("d") + "<y/></>",
                  {Said("b"), Said("c"), Said("d"), "lists:", "waiting:"}},
        StreamRow{"empty_tags_around_element",
                  "<>" + Say("a") + "</><x a='1'>t</x>" + Say("b"),
                  {Said("a"), Said("b"), "lists:", "waiting:"}},
        StreamRow{"junk_and_nul_bytes",
                  "hello\0"s + Say("a\0b"s) + "zz>\0"s + "<j type='connection'><ver>\0</ver></j>tail"s,
                  {Said("a\0b"s), "info:\0|"s, "lists:", "waiting:"}},
        StreamRow{"tricky_heads",
                  "<j type='message' x='a>b'><say>z</say></j><j type=\"message\"><say>q</say></j>"
                  "<  j   type='roster'  />",
                  {Said("z"), Said("q"), "update", "lists:", "lists:", "waiting:"}},
        StreamRow{"space_in_close_tag",
                  "<j type='message'><say>e</say></j >" + Say("f") + Say("g"),
                  {Said("e"), Said("g"), "lists:", "waiting:"}},
        StreamRow{"incomplete_element_at_end",
                  Say("a") + "<j type='message'><say>partial",
                  {Said("a"), "lists:", "waiting:<j type='message'><say>partial"}},
        StreamRow{"cut_head_at_end",
                  Say("a") + "<j type='message'",
                  {Said("a"), "lists:", "waiting:<j type='message'"}},
        StreamRow{"encoded_group_names",
                  "<j type='roster'><group name='a&amp;b'/><group name='_all'/></j>"
                  "<j type='roster'><group name='a&amp;b'>u1</group><group name='_all'>u2</group>"
                  "<group>u3</group></j>",
                  {"send:<j type='roster'><get group=''/></j><j type='roster'><get group='a&amp;b'/></j>",
                   "update", "lists:a&b=u1;", "lists:a&b=u1;", "waiting:"}},
        StreamRow{"spaces_before_the_name",
                  "< j type='message'><say>s</say></j>< /x><  j type='roster'/>",
                  {Said("s"), "update", "lists:", "lists:", "waiting:"}},
        StreamRow{"j_inside_j", "<j type='message'><j>in</j><say>x</say></j>" + Say("y"),
                  {Said(""), Said("y"), "lists:", "waiting:"}}),
    [](const auto& Info) { return Info.param.label; });

// ---- The buffer limit ------------------------------------------------------

namespace {

// These 23 bytes count towards the buffer limit, so the tests subtract kOpen.size() when they aim
// at an exact fill.
const std::string kOpen = "<j type='message'><say>";

// The text holds no '<' or '>', so it can neither start nor end a tag, and an open element
// followed by it stays open at a length the test knows exactly.
std::string Filler(std::size_t Size)
{
    std::string out(Size, 'a');
    // Puts a space at 0, 61, 122 and so on; Filler(100) has them at 0 and 61.
    for (std::size_t i = 0; i < Size; i += 61)
        out[i] = ' ';
    return out;
}

} // namespace

TEST(BufferLimit, WaitingElementOfExactlyTheLimitIsKept)
{
    Online s;
    const std::string filler = Filler(TVoxlin::MaxReceiveBuffer - kOpen.size());
    s.v.ReceiveData(kOpen + filler);
    EXPECT_EQ(s.v.ReceiveBuffer().size(), TVoxlin::MaxReceiveBuffer);
    // The closing tags take the text past the limit, yet the element is dispatched: the limit
    // applies to what is left waiting after a call, not to an element this piece completes.
    s.v.ReceiveData("</say></j>");
    EXPECT_EQ(s.r.events, Events{Said(filler)});
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
    EXPECT_EQ(s.v.ReceiveOverflows(), 0u);
}

TEST(BufferLimit, WaitingElementOverTheLimitIsDiscardedAndTheStreamResynchronises)
{
    Online s;
    EXPECT_EQ(s.v.ReceiveOverflows(), 0u);
    // The same fill as in the previous test plus one byte, the smallest amount that must be
    // discarded.
    s.v.ReceiveData(kOpen + Filler(TVoxlin::MaxReceiveBuffer - kOpen.size() + 1));
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
    EXPECT_EQ(s.v.ReceiveOverflows(), 1u);
    // The rest of the discarded element now looks like two stray close tags. They have to be
    // dropped without taking the following message with them.
    s.v.ReceiveData("</say></j>" + Say("ok"));
    EXPECT_EQ(s.r.events, Events{Said("ok")});
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
    EXPECT_EQ(s.v.ReceiveOverflows(), 1u);
}

TEST(BufferLimit, ElementGrowingPieceByPiecePastTheLimitIsDiscarded)
{
    Online s;
    s.v.ReceiveData(kOpen);
    const std::string piece = Filler(1024);
    // Runs on past the limit, so several pieces arrive after the discard. With no '<' in them they
    // are plain junk and must not start a new waiting element.
    for (std::size_t sent = 0; sent < TVoxlin::MaxReceiveBuffer + 4096; sent += piece.size()) {
        s.v.ReceiveData(piece);
        ASSERT_LE(s.v.ReceiveBuffer().size(), TVoxlin::MaxReceiveBuffer);
    }
    EXPECT_EQ(s.v.ReceiveOverflows(), 1u); // once for the element, not once per piece after it
    s.v.ReceiveData("</say></j>" + Say("ok"));
    EXPECT_EQ(s.r.events, Events{Said("ok")});
    // Sending must still work after a discard, so losing received text does not end the session.
    s.v.SetClientStatus("still working");
    EXPECT_EQ(s.r.events.back(), "send:<j type='status'><say>still working</say></j>");
}

TEST(BufferLimit, CutHeadOverTheLimitIsDiscarded)
{
    Online s;
    // There is no '>' yet, so this is a head that is still incomplete, and the limit has to hold
    // for it as well as for an open body.
    s.v.ReceiveData("<j type='message' a='" + std::string(TVoxlin::MaxReceiveBuffer, 'x'));
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
    EXPECT_EQ(s.v.ReceiveOverflows(), 1u);
    // With the start of the head gone, "'>" is junk, "<say>lost</say>" is an element of another
    // name and "</j>" is a stray close tag. None of them may raise an event.
    s.v.ReceiveData("'><say>lost</say></j>" + Say("ok"));
    EXPECT_EQ(s.r.events, Events{Said("ok")});
}

TEST(BufferLimit, JunkNeverGrowsPastTheLimit)
{
    Online s;
    const std::string piece(64 * 1024, 'z');
    // Sends at least one full piece more than the limit, so junk that was merely collected would
    // be seen either in the size or in the overflow count.
    for (std::size_t sent = 0; sent < TVoxlin::MaxReceiveBuffer + piece.size(); sent += piece.size()) {
        s.v.ReceiveData(piece);
        ASSERT_LE(s.v.ReceiveBuffer().size(), TVoxlin::MaxReceiveBuffer);
    }
    s.v.ReceiveData(Say("ok"));
    EXPECT_EQ(s.r.events, Events{Said("ok")});
    EXPECT_EQ(s.v.ReceiveOverflows(), 0u); // junk is dropped at once, never held
}

TEST(BufferLimit, CompleteElementLongerThanTheLimitIsDispatched)
{
    Online s;
    // The element exceeds the limit by more than 1 MiB but arrives complete in a single call, so
    // none of it ever has to wait.
    const std::string filler = Filler(TVoxlin::MaxReceiveBuffer + 1024 * 1024);
    s.v.ReceiveData("junk" + Say(filler) + Say("next"));
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the comma.
    EXPECT_EQ(s.r.events, (Events{Said(filler), Said("next")}));
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
    EXPECT_EQ(s.v.ReceiveOverflows(), 0u);
}

TEST(BufferLimit, EveryDiscardIsCountedForTheLifeOfTheComponent)
{
    Online s;
    // Longer than the limit by exactly the 23 bytes of kOpen, so each feed is discarded once.
    const std::string over = kOpen + Filler(TVoxlin::MaxReceiveBuffer);
    s.v.ReceiveData(over);
    s.v.Logout(); // neither the session nor the lists hold the count
    s.v.Login();
    s.v.ReceiveData(Say("between"));
    s.v.ReceiveData(over);
    EXPECT_EQ(s.v.ReceiveOverflows(), 2u);
    // Only the last event is compared, so anything recorded during Logout and Login does not
    // matter. It also shows that the second oversized element raised nothing.
    EXPECT_EQ(s.r.events.back(), Said("between"));
}

// ---- The buffer between connections and inside handlers --------------------

TEST(IntakeState, LoginAndLogoutKeepTheBuffer)
{
    Online s;
    s.v.ReceiveData("<j type='message'><say>a");
    s.v.Logout();
    s.v.Login();
    EXPECT_EQ(s.v.ReceiveBuffer(), "<j type='message'><say>a");
    // Leaves only the events raised once the closing tags arrive, after the logout and the new
    // login.
    s.r.events.clear();
    s.v.ReceiveData("</say></j>");
    EXPECT_EQ(s.r.events, Events{Said("a")});
}

TEST(IntakeState, LoggedOutComponentStillDispatches)
{
    // Login is never called on this engine. The roster naming only "h" would lead to requests on a
    // connected one, but here no "send:" may appear.
    TVoxlin v;
    Recorder r;
    r.Attach(v);
    v.ReceiveData("<j type='connection'><ver>v</ver><protocol>p</protocol></j>" + Say("m") +
                  "<j type='roster'><group name='g'>u</group></j><j type='roster'><group name='h'/></j>");
    EXPECT_EQ(r.events, (Events{"info:v|p", Said("m"), "update"}));
    EXPECT_EQ(voxlin_test::GroupsOf(v), (TStringList{"g", "h"}));
    // The later roster leaves "g" in the group list but without users.
    EXPECT_TRUE(voxlin_test::UsersOf(v, "g").empty());
    EXPECT_TRUE(r.senderOk);
}

// A handler may call ReceiveData itself. If its own element were still in the buffer at that
// point, the nested call would meet it again.
TEST(IntakeState, BufferIsAdvancedBeforeTheHandlerRuns)
{
    TVoxlin v;
    std::vector<std::string> seen;
    v.SetOnNewNote([&](TVoxlin* Sender, AnsiString, AnsiString, AnsiString, AnsiString, AnsiString, AnsiString,
                       AnsiString) { seen.emplace_back(Waiting(*Sender)); });
    v.ReceiveData(Say("1") + Say("2") + "<j type='message'>");
    // While "1" is handled the buffer already starts at "2", and while "2" is handled only the
    // unfinished head remains.
    EXPECT_EQ(seen, (std::vector<std::string>{Say("2") + "<j type='message'>", "<j type='message'>"}));
}

struct NestedRow {
    std::string label;
    std::string stream;  // fed first
    // No row may put the note "1" in here, since the handler would then feed itself without end.
    std::string inside;  // fed from the handler of the note "1"
    std::string after;   // fed once the first call has returned
    Events trace;
    // Compared through Waiting(), so junk in front of the first '<' is left out.
    std::string left;
};

void PrintTo(const NestedRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

class NestedIntakeTest : public ::testing::TestWithParam<NestedRow> {};

TEST_P(NestedIntakeTest, HandlerFeedsMoreText)
{
    const NestedRow& row = GetParam();
    TVoxlin v;
    Events trace;
    v.SetOnNewNote([&](TVoxlin* Sender, AnsiString, AnsiString, AnsiString, AnsiString, AnsiString, AnsiString,
                       AnsiString Message) {
        // Recorded before the nested feed, which may dispatch further notes before it returns;
        // recorded afterwards, "1" could end up behind them.
        trace.push_back(Message);
        if (Message == "1")
            Sender->ReceiveData(row.inside);
    });
    v.ReceiveData(row.stream);
    // Also called when the text is empty, which must change nothing.
    v.ReceiveData(row.after);
    EXPECT_EQ(trace, row.trace);
    EXPECT_EQ(Waiting(v), row.left);
}

// Text fed from a handler goes behind what is already waiting, never in front of it: in
// complete_element the note "3" comes after "2", although it was fed while "1" was being handled.
// In part_of_waiting_element the body is put together from the stream, the handler and the later
// call, giving "2", "x" and "y" as "2xy".
INSTANTIATE_TEST_SUITE_P(
    Table, NestedIntakeTest,
    ::testing::Values(
        NestedRow{"complete_element", Say("1") + Say("2"), Say("3"), "", {"1", "2", "3"}, ""},
        NestedRow{"nothing", Say("1") + Say("2"), "", "", {"1", "2"}, ""},
        NestedRow{"rest_of_waiting_element", Say("1") + kOpen + "2", "</say></j>", "", {"1", "2"}, ""},
        NestedRow{"part_of_waiting_element", Say("1") + kOpen + "2", "x", "y</say></j>", {"1", "2xy"}, ""},
        NestedRow{"incomplete_element", Say("1") + Say("2"), kOpen + "4", "</say></j>", {"1", "2", "4"}, ""},
        NestedRow{"cut_head", Say("1") + "<j type='mess", "age'>" "<say>2</say></j>", "", {"1", "2"}, ""},
        NestedRow{"element_and_waiting_part", Say("1") + kOpen + "2", "</say></j>" + Say("3") + kOpen, "5</say></j>",
                  {"1", "2", "3", "5"}, ""},
        NestedRow{"dropped_element_then_j", Say("1") + "<x>", "a</x>" + Say("2"), "", {"1", "2"}, ""},
        NestedRow{"junk", Say("1") + Say("2"), "junk", Say("3"), {"1", "2", "3"}, ""},
        NestedRow{"waiting_stays_waiting", Say("1") + kOpen, "", "", {"1"}, kOpen}),
    [](const auto& Info) { return Info.param.label; });

// ---- Against a plain reading of the intake rules ---------------------------

namespace {

// Complete elements mixed with fragments that only mean something once joined, such as "<j"
// followed by "x" or "</" followed by "j type". Adding, removing or moving an entry changes all
// random streams, because they are drawn by index.
const std::vector<std::string>& Tokens()
{
    static const std::vector<std::string> tokens = {
        Say("a"), Say("b&amp;c"), "<j type='roster'><group name='g1'>u</group></j>",
        "<j type='roster'><group name='g2'/></j>", "<j type='connection'><ver>v</ver></j>", "<j type='roster'/>",
        "</x>", "<>", "< / >", "<x>", "<x>t</x>", "<x/>", "<y a='>'>", "junk", ">", "<", "<j", "<j ",
        "<j type='message'>", "<say>", "</say>", "</j>", "</j >", "</", "<J>", "</J>", "\0"s, " ", "'", "/",
        "<jx>", "</jx>", "x", "&amp;", "\n", "<j type='message'/", "<  j", "<e1>", "</e1>", "<e2 k='v'>", "</e2>",
        "</e"};
    return tokens;
}

std::string RandomText(std::mt19937& Random, int MaxTokens)
{
    std::string out;
    // Gives 1 to MaxTokens tokens, so the text is never empty; MaxTokens must be above zero. The
    // plain remainder of mt19937 is used because its output is fixed by the C++ standard, whereas
    // the library's distributions may differ between platforms.
    const int count = 1 + static_cast<int>(Random() % MaxTokens);
    for (int i = 0; i < count; ++i)
        out += Tokens()[Random() % Tokens().size()];
    return out;
}

// Runs one stream through the engine and through the reference, in the same
// pieces; with Nested set, the first few notes "a" feed Nested from inside
// their handler, on both sides. Fails at the first piece after which the
// events or the waiting text differ.
void CompareWithReference(const std::string& Stream, const std::vector<std::size_t>& Cuts,
                          const std::string& Nested)
{
    Online engine;
    Online oracle; // receives each element the reference cuts off, alone
    engine.r.lists = oracle.r.lists = true;
    // The plain reading of the intake (Reference.h), each element it hands on
    // dispatched alone by an engine.
    ref::Intake reference;
    // Both sides dispatch with the same engine code, so the comparison is about where the stream
    // is cut into elements and in which order they are handed on, not about how an element is
    // read.
    reference.handOn = [&](const ref::Element& Element) { oracle.v.ReceiveData(Element.text); };
    if (!Nested.empty()) {
        // Wraps the recording handler instead of replacing it. The current handler has to be
        // fetched before SetOnNewNote installs the new one.
        auto nest = [&Nested](TVoxlin& V, std::function<void(std::string_view)> Feed) {
            auto base = V.OnNewNote();
            // Shared, because std::function may copy the closure and every copy must use up the
            // same count. The bound is needed since Nested can itself contain the note "a" and
            // would otherwise feed itself forever.
            auto left = std::make_shared<int>(3);
            V.SetOnNewNote([base, left, Feed, &Nested](TVoxlin* Sender, AnsiString From, AnsiString Nick,
                                                       AnsiString Ext, AnsiString Thread, AnsiString Priority,
                                                       AnsiString Subject, AnsiString Message) {
                // The note is recorded first, so that the notes raised by the nested text follow
                // it in the events on both sides.
                base(Sender, From, Nick, Ext, Thread, Priority, Subject, Message);
                if (Message == "a" && *left > 0) {
                    // Counted down before feeding, because Feed can enter this handler again;
                    // counted down afterwards, each deeper call would still see the full count.
                    --*left;
                    Feed(Nested);
                }
            });
        };
        nest(engine.v, [&](std::string_view Text) { engine.v.ReceiveData(Text); });
        // The nested text goes to the reference, not straight to the oracle's engine, which may
        // only receive elements that have already been cut off.
        nest(oracle.v, [&](std::string_view Text) { reference.Feed(Text); });
    }
    // Each pair of neighbouring cuts is one piece, and equal neighbours make an empty one. The
    // events are never cleared, so each comparison covers everything raised so far.
    for (std::size_t i = 0; i + 1 < Cuts.size(); ++i) {
        const std::string_view piece = std::string_view(Stream).substr(Cuts[i], Cuts[i + 1] - Cuts[i]);
        engine.v.ReceiveData(piece);
        reference.Feed(piece);
        ASSERT_EQ(engine.r.events, oracle.r.events) << "stream " << ::testing::PrintToString(Stream) << " cut at "
                                                    << ::testing::PrintToString(Cuts) << " nested "
                                                    << ::testing::PrintToString(Nested);
        ASSERT_EQ(Waiting(engine.v), reference.Waiting())
            << "stream " << ::testing::PrintToString(Stream) << " cut at " << ::testing::PrintToString(Cuts)
            << " nested " << ::testing::PrintToString(Nested);
    }
}

std::vector<std::size_t> RandomCuts(std::mt19937& Random, std::size_t Size)
{
    // The two fixed ends make the pieces cover the whole stream. With Size 10 and the extra cuts
    // 7, 3 and 3, sorting gives 0, 3, 3, 7, 10, that is pieces of 3, 0, 4 and 3 bytes.
    std::vector<std::size_t> cuts = {0, Size};
    const int pieces = static_cast<int>(Random() % 5);
    for (int i = 0; i < pieces; ++i)
        cuts.push_back(Random() % (Size + 1));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

} // namespace

TEST(ReferenceIntakeTest, RandomStreamsInRandomPiecesMatchThePlainReading)
{
    // A fixed seed gives the same streams on every run, so a failure can be repeated.
    std::mt19937 random(5222);
    for (int round = 0; round < 3000; ++round) {
        const std::string stream = RandomText(random, 14);
        CompareWithReference(stream, RandomCuts(random, stream.size()), "");
        // An ASSERT inside the helper only leaves the helper; without this check the remaining
        // rounds would go on after a mismatch.
        if (HasFatalFailure())
            return;
    }
}

TEST(ReferenceIntakeTest, TextFedFromInsideHandlersMatchesThePlainReading)
{
    std::mt19937 random(1998);
    for (int round = 0; round < 3000; ++round) {
        // The leading note "a" guarantees that the handler feeds the nested text at least once in
        // each round.
        const std::string stream = Say("a") + RandomText(random, 10);
        const std::string nested = RandomText(random, 4);
        CompareWithReference(stream, RandomCuts(random, stream.size()), nested);
        if (HasFatalFailure())
            return;
    }
}

// A new connection's stream after the old one stopped inside an element: the
// piece waiting from the old one must not swallow the new one's first element.
TEST(DiscardReceivedTest, TheNextStreamStartsAfresh)
{
    // The old stream stops in a body, in a head, inside a close tag, right after the name, and
    // finally behind a complete element followed by an unclosed one of another name.
    const std::vector<std::string> cuts = {"<j type='message'><say>half", "<j type='mess", "<j type='message'><say>x</j",
                                           "<j", "<j type='message'><say>a</say></j><roster>"};
    for (const std::string& cut : cuts) {
        Online o;
        o.v.ReceiveData(cut);
        // The last cut contains a complete message, whose event belongs to the old stream.
        o.r.events.clear();
        o.v.DiscardReceived();
        EXPECT_EQ(o.v.ReceiveBuffer(), "") << cut;
        // If the old text were still there, the first "</j>" would close the old element and "new"
        // would be lost in it. The stray close tags behind "new" must not disturb "next" either.
        o.v.ReceiveData(Say("new") + "</say></j>" + Say("next"));
        EXPECT_EQ(o.r.events, (Events{Said("new"), Said("next")})) << cut;
        // Discarding on request is not an overflow and must not be counted as one.
        EXPECT_EQ(o.v.ReceiveOverflows(), 0u);
    }
}
