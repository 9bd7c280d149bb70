// The dispatch of every element shape, and the fetch cycle of groups and
// rosters against answers given late and answers given from inside
// OnSendData.
#include "support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

using namespace std::string_literals;
using voxlin_test::Recorder;
using voxlin_test::Said;
using voxlin_test::Say;
using voxlin_test::Online;

namespace {

using Events = std::vector<std::string>;

// The group goes in exactly as given, so callers pass it already encoded: Get("a&amp;b") is the
// request for the group listed as a&b. Get("") is the request with an empty group name, which
// opens every reply to a listing.
std::string Get(std::string_view Group)
{
    return "<j type='roster'><get group='" + std::string(Group) + "'/></j>";
}

} // namespace

// One stream and everything it must cause. The label becomes part of the GoogleTest name, so it
// must be unique within its suite and use only letters, digits and underscores.
struct ShapeRow {
    std::string label;
    std::string stream;
    // The test body appends the closing line itself. A row that ends in a roster update therefore
    // shows the lists twice, once as logged with the update and once at the end.
    Events events; // the last line is the lists once the stream is read
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ShapeRow. A failing row then prints its label instead of the raw bytes of the struct.
void PrintTo(const ShapeRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

// Holds no state: all suites below run through the one test body, and each row starts with a
// component and a recorder of its own.
class DispatchTest : public ::testing::TestWithParam<ShapeRow> {};

// Compares the whole log at once, so an extra, missing or reordered event fails as surely as a
// wrong value.
TEST_P(DispatchTest, RaisesAndStores)
{
    Online s;
    // Has to be set before the stream is fed: with it on, each "update" is followed by a line with
    // the lists as they stood at that moment.
    s.r.lists = true;
    s.v.ReceiveData(GetParam().stream);
    // Logging the lists here checks the stored state even for rows that raise no event at all.
    s.r.events.push_back(Recorder::ListsOf(s.v));
    EXPECT_EQ(s.r.events, GetParam().events);
    EXPECT_TRUE(s.r.senderOk);
    // Every stream closes its j elements, so nothing may be left waiting. That includes the rows
    // with an unclosed child: the cut child ends the walk through the body, not the reading of the
    // stream.
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
}

// The line reads version, then protocol. Values are decoded once only, so &amp;amp; comes out as
// &amp;, and a lone LF gains a CR. In the last row no </protocol> exists, so the walk stops there:
// the second ver is not reached and the version stays 1.
INSTANTIATE_TEST_SUITE_P(
    Connection, DispatchTest,
    ::testing::Values(
        ShapeRow{"without_children", "<j type='connection'></j>", {"info:|", "lists:"}},
        ShapeRow{"self_closing", "<j type='connection'/>", {"info:|", "lists:"}},
        ShapeRow{"version_and_protocol",
                 "<j type='connection'><ver>2.1</ver><protocol>19981001</protocol></j>",
                 {"info:2.1|19981001", "lists:"}},
        ShapeRow{"last_ver_counts", "<j type='connection'><ver>1</ver><ver>2</ver></j>", {"info:2|", "lists:"}},
        ShapeRow{"values_decoded",
                 "<j type='connection'><ver>&lt;v&gt;\n</ver><protocol>&amp;amp;</protocol></j>",
                 {"info:<v>\r\n|&amp;", "lists:"}},
        ShapeRow{"other_children_and_text_passed_over",
                 "<j type='connection' ver='9'>x<type>server</type>y<protocol>p</protocol>z</j>",
                 {"info:|p", "lists:"}},
        ShapeRow{"unclosed_child_ends_walk",
                 "<j type='connection'><ver>1</ver><protocol>p<ver>2</ver></j>",
                 {"info:1|", "lists:"}}),
    [](const auto& Info) { return Info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    Message, DispatchTest,
    ::testing::Values(
        ShapeRow{"only_say", Say("hi"), {Said("hi"), "lists:"}},
        ShapeRow{"without_children", "<j type='message'></j>", {Said(""), "lists:"}},
        ShapeRow{"every_child",
                 "<j type='message'><from name='Al'>a@h</from><subject>S</subject><thread>T</thread><say>M</say>"
                 "<ext>E</ext><priority>P</priority></j>",
                 {"note:a@h|Al|E|T|P|S|M", "lists:"}},
        ShapeRow{"any_order_other_children_and_text",
                 "<j type='message' from='x'>x<priority>P</priority> <say>M</say><to>t</to><ext>E</ext>y"
                 "<from>f</from></j>",
                 {"note:f||E||P||M", "lists:"}},
        ShapeRow{"from_without_name", "<j type='message'><from>f</from></j>", {"note:f||||||", "lists:"}},
        ShapeRow{"later_from_clears_nickname",
                 "<j type='message'><from name='N'>f1</from><from>f2</from></j>",
                 {"note:f2||||||", "lists:"}},
        ShapeRow{"repeated_children_last_counts",
                 "<j type='message'><say>1</say><subject>a</subject><say>2</say><subject>b</subject></j>",
                 {"note:|||||b|2", "lists:"}},
        ShapeRow{"every_value_decoded",
                 "<j type='message'><from name='&lt;N&gt;'>&amp;f</from><subject>&apos;s</subject>"
                 "<thread>&amp;t\n</thread><say>&quot;m\n</say><ext>&lt;e&gt;</ext><priority>&amp;amp;</priority></j>",
                 {"note:&f|<N>|<e>|&t\r\n|&amp;|'s|\"m\r\n", "lists:"}},
        ShapeRow{"nickname_with_backslash_and_references",
                 "<j type='message'><from name='O\\'Neil &quot;x&quot; \\\\'>f</from></j>",
                 {"note:f|O'Neil \"x\" \\|||||", "lists:"}},
        ShapeRow{"unclosed_subject_ends_walk",
                 "<j type='message'><say>m</say><subject>s1</subject><subject>cut<thread>t</thread></j>",
                 {"note:|||||s1|m", "lists:"}},
        ShapeRow{"self_closing_child", "<j type='message'><say/><subject>s</subject></j>",
                 {"note:|||||s|", "lists:"}},
        ShapeRow{"type_is_the_first_type_pair", "<j x='1' type='message' type='status'><say>m</say></j>",
                 {Said("m"), "lists:"}}),
    [](const auto& Info) { return Info.param.label; });

// A single child that is an empty group, or not a group at all, turns the whole element into a
// listing. A listing empties the roster, keeps the groups and sends one text with a request for
// each, but raises no update. So in the mixed row u1 is dropped although it came as an entry, and
// A stays because the entry had added it. Group names are stored decoded and encoded again for the
// requests.
INSTANTIATE_TEST_SUITE_P(
    Roster, DispatchTest,
    ::testing::Values(
        ShapeRow{"without_children", "<j type='roster'></j>", {"update", "lists:", "lists:"}},
        ShapeRow{"listing",
                 "<j type='roster'><group name='A'/><group name='B'></group><group name='A'/></j>",
                 {"send:" + Get("") + Get("A") + Get("B"), "lists:A=;B=;"}},
        ShapeRow{"listing_of_all_only", "<j type='roster'><group name='_all'/></j>", {"send:" + Get(""), "lists:"}},
        ShapeRow{"listing_without_names", "<j type='roster'><group/><group name=''/></j>", {"send:" + Get(""), "lists:"}},
        ShapeRow{"entries",
                 "<j type='roster'><group name='A'>u1</group><group name='B'>u2</group><group name='A'>u3</group></j>",
                 {"update", "lists:A=u1,u3;B=u2;", "lists:A=u1,u3;B=u2;"}},
        ShapeRow{"entry_already_present",
                 "<j type='roster'><group name='A'>u1</group></j><j type='roster'><group name='A'>u1</group></j>",
                 {"update", "lists:A=u1;", "update", "lists:A=u1;", "lists:A=u1;"}},
        ShapeRow{"same_user_in_two_groups",
                 "<j type='roster'><group name='A'>u</group><group name='B'>u</group></j>",
                 {"update", "lists:A=u;B=u;", "lists:A=u;B=u;"}},
        ShapeRow{"mixed_listing_and_entries",
                 "<j type='roster'><group name='A'>u1</group><group name='B'/></j>",
                 {"send:" + Get("") + Get("A") + Get("B"), "lists:A=;B=;"}},
        ShapeRow{"other_child_counts_as_listing",
                 "<j type='roster'><item>x</item><group name='A'>u1</group></j>",
                 {"send:" + Get("") + Get("A"), "lists:A=;"}},
        ShapeRow{"white_space_body_is_a_user", "<j type='roster'><group name='A'> </group></j>",
                 {"update", "lists:A= ;", "lists:A= ;"}},
        ShapeRow{"entry_without_group_name", "<j type='roster'><group>u</group></j>", {"update", "lists:", "lists:"}},
        ShapeRow{"entries_of_all", "<j type='roster'><group name='_all'>u</group></j>", {"update", "lists:", "lists:"}},
        ShapeRow{"encoded_group_name_is_one_group",
                 "<j type='roster'><group name='a&amp;b'/></j>"
                 "<j type='roster'><group name='a&amp;b'>u&lt;1&gt;</group></j>",
                 {"send:" + Get("") + Get("a&amp;b"), "update", "lists:a&b=u<1>;", "lists:a&b=u<1>;"}},
        ShapeRow{"group_names_encoded_again_in_requests",
                 "<j type='roster'><group name='it&apos;s'/><group name='a\\\\b'/><group name=\"q&quot;&lt;\"/></j>",
                 {"send:" + Get("") + Get("it&apos;s") + Get("a\\\\b") + Get("q&quot;&lt;"),
                  "lists:it's=;a\\b=;q\"<=;"}},
        ShapeRow{"line_feed_in_user", "<j type='roster'><group name='A'>x\ny</group></j>",
                 {"update", "lists:A=x\r\ny;", "lists:A=x\r\ny;"}},
        ShapeRow{"unclosed_child_ends_walk",
                 "<j type='roster'><group name='A'>u1</group><group name='B'>u2</j>",
                 {"update", "lists:A=u1;", "lists:A=u1;"}}),
    [](const auto& Info) { return Info.param.label; });

// Just the closing lists line is expected, so none of these may raise an event or store anything.
// The type is matched exactly, case and inner spaces included, and when it is given twice the
// first one decides.
INSTANTIATE_TEST_SUITE_P(
    Other, DispatchTest,
    ::testing::Values(
        ShapeRow{"status", "<j type='status'><say>away</say><priority>1</priority></j>", {"lists:"}},
        ShapeRow{"unknown_type", "<j type='presence'><say>x</say></j>", {"lists:"}},
        ShapeRow{"type_differs_in_case",
                 "<j type='Message'><say>x</say></j><j type='ROSTER'><group name='A'/></j>"
                 "<j type='Connection'><ver>1</ver></j>",
                 {"lists:"}},
        ShapeRow{"missing_type", "<j><say>x</say></j><j name='message'><say>x</say></j><j type=''><say>x</say></j>",
                 {"lists:"}},
        ShapeRow{"first_type_pair_counts", "<j type='status' type='message'><say>x</say></j>", {"lists:"}},
        ShapeRow{"type_with_spaces", "<j type=' message'><say>x</say></j><j type='message '><say>x</say></j>",
                 {"lists:"}}),
    [](const auto& Info) { return Info.param.label; });

// The roster and the group list follow different rules: an entry is kept under an empty name or
// _all, but neither name becomes a group. The component is never logged in here, so storing
// entries does not depend on a login.
TEST(DispatchLists, EntriesWithoutAGroupNameOrUnderAllAreStoredButNotListed)
{
    TVoxlin v;
    v.ReceiveData("<j type='roster'><group>u</group><group name='_all'>w</group></j>");
    // Roster() points to a head node that carries no entry; the first entry is its next. These
    // checks are ASSERTs because the lines after them dereference the pointer.
    ASSERT_NE(v.Roster()->next, nullptr);
    EXPECT_EQ(v.Roster()->next->groupname, "");
    EXPECT_EQ(v.Roster()->next->username, "u");
    ASSERT_NE(v.Roster()->next->next, nullptr);
    EXPECT_EQ(v.Roster()->next->next->groupname, "_all");
    EXPECT_EQ(voxlin_test::UsersOf(v, ""), TStringList{});
    EXPECT_EQ(voxlin_test::UsersOf(v, "_all"), TStringList{"w"});
    EXPECT_TRUE(voxlin_test::GroupsOf(v).empty());
}

// The counterpart of the listing rows above, which run logged in and expect a send.
TEST(DispatchLists, ListingWhileLoggedOutSendsNothingButResetsTheRoster)
{
    TVoxlin v;
    Recorder r;
    r.Attach(v);
    // Adding the entry also adds group A, which is why A is still listed, ahead of B, after the
    // listing has dropped the entry itself.
    v.AddRosterEntry("A", "u");
    v.ReceiveData("<j type='roster'><group name='B'/></j>");
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(v.Roster()->next, nullptr);
    EXPECT_EQ(voxlin_test::GroupsOf(v), (TStringList{"A", "B"}));
}

// Raises three kinds of event with no handler set. The user in the last element shows that reading
// went on past all of them.
TEST(DispatchLists, EventsWithoutHandlersStillStore)
{
    TVoxlin v;
    v.ReceiveData("<j type='connection'/>" + Say("x") + "<j type='roster'><group name='A'>u</group></j>");
    EXPECT_EQ(voxlin_test::UsersOf(v, "A"), TStringList{"u"});
}

// ---- The fetch cycle -------------------------------------------------------

TEST(FetchCycle, GroupsThenRostersThenAnAddition)
{
    Online s;
    s.r.lists = true;
    // Gives RequestGroups something to clear; without it the check for an empty group list would
    // pass even if nothing were cleared.
    s.v.AddGroup("stale");
    s.v.RequestGroups();
    EXPECT_EQ(s.r.events, Events{"send:<j type='roster'><get/></j>"});
    EXPECT_TRUE(voxlin_test::GroupsOf(s.v).empty());
    s.r.events.clear();

    // _all is part of the answer, yet it gets neither a place in the list nor a request. The three
    // requests go out joined in one send.
    s.v.ReceiveData("<j type='roster'><group name='Friends'/><group name='_all'/><group name='Work'/></j>");
    EXPECT_EQ(s.r.events, Events{"send:" + Get("") + Get("Friends") + Get("Work")});
    s.r.events.clear();

    // The answers to the three requests arrive in one piece, and each raises its own update, so
    // the lists can be seen filling step by step. The empty one answers Get(""). bob may stand in
    // both groups because an entry is a duplicate only if group and user both match.
    s.v.ReceiveData("<j type='roster'></j>"
                    "<j type='roster'><group name='Friends'>bob</group><group name='Friends'>carol</group></j>"
                    "<j type='roster'><group name='Work'>dave</group><group name='Work'>bob</group></j>");
    EXPECT_EQ(s.r.events, (Events{"update", "lists:Friends=;Work=;", "update", "lists:Friends=bob,carol;Work=;",
                                  "update", "lists:Friends=bob,carol;Work=dave,bob;"}));
    s.r.events.clear();

    // The addition and a new request for that group travel in one send. The local list stays as it
    // was until the server answers, as the check on Work shows.
    s.v.AddToRoster("Work", "eve");
    EXPECT_EQ(s.r.events, Events{"send:<j type='roster'><add group='Work'>eve</add></j>" + Get("Work")});
    EXPECT_EQ(voxlin_test::UsersOf(s.v, "Work"), (TStringList{"dave", "bob"}));
    s.r.events.clear();

    // The answer repeats dave and bob, which are already stored, so only eve is appended. Roster
    // answers add to the list; they do not replace it.
    s.v.ReceiveData("<j type='roster'><group name='Work'>dave</group><group name='Work'>bob</group>"
                    "<group name='Work'>eve</group></j>");
    EXPECT_EQ(s.r.events, (Events{"update", "lists:Friends=bob,carol;Work=dave,bob,eve;"}));
}

namespace {

// A server that answers every roster request at once, from inside
// OnSendData, by feeding its answer back into the component.
struct InstantServer {
    std::map<std::string, std::vector<std::string>> rosters; // group -> users, in order
    std::vector<std::string> groups;                         // as listed
    // Sends and list states share one log, so their order relative to each other is tested too.
    Events trace;

    // Both handlers capture this, so the server must neither move nor go away while V can still
    // raise these events.
    void Attach(TVoxlin& V)
    {
        V.SetOnSendData([this](TVoxlin* Sender, AnsiString Data) {
            trace.push_back("send:" + Data);
            // Collects the answers to every request in Data, which may hold several joined
            // elements, and feeds them back in one call at the end.
            std::string answer;
            std::string_view rest = Data;
            while (!rest.empty()) {
                TVoxlin::tag element;
                bool complete = false;
                // The return value is the text after the element, so rest has already moved on
                // when a continue below skips an element.
                rest = TVoxlin::ScanElement(element, complete, rest);
                // Other traffic, such as the login element, is traced but gets no answer.
                if (!complete || TVoxlin::FindAttribute(element.attributes.get(), "type") != "roster")
                    continue;
                // Only the request for the group list has exactly this body. Its answer consists
                // of empty groups, which the component takes as a listing and meets with roster
                // requests, so this handler is entered again.
                if (element.body == "<get/>") {
                    answer += "<j type='roster'>";
                    for (const auto& g : groups)
                        answer += "<group name='" + TVoxlin::EncodeAttribute(g) + "'/>";
                    answer += "</j>";
                    continue;
                }
                // An addition comes before the request sent along with it, so the answer to that
                // request already contains the new user.
                std::string_view body = element.body;
                TVoxlin::tag child;
                while (TVoxlin::NextChild(child, body)) {
                    // The name arrives encoded and must be decoded to match the map key: it&apos;s
                    // becomes it's.
                    const std::string group = TVoxlin::Unescape(TVoxlin::FindAttribute(child.attributes.get(), "group"));
                    if (child.name == "add") {
                        rosters[group].push_back(TVoxlin::Unescape(child.body));
                    } else if (child.name == "get") {
                        answer += "<j type='roster'>";
                        // A group unknown to the map, such as the one with the empty name, is
                        // created here without users. Its answer is an empty roster element, which
                        // still raises an update.
                        for (const auto& u : rosters[group])
                            answer += "<group name='" + TVoxlin::EncodeAttribute(group) + "'>" +
                                      TVoxlin::EncodeBody(u) + "</group>";
                        answer += "</j>";
                    }
                }
            }
            // Re-enters the component while the call that raised this send is still running.
            Sender->ReceiveData(answer);
        });
        V.SetOnRosterUpdate([this](TVoxlin* Sender) { trace.push_back(Recorder::ListsOf(*Sender)); });
    }
};

} // namespace

// Everything nests inside RequestGroups: its send is answered by a listing, that listing causes
// the second send, and the answers to it raise three updates. All five lines are therefore logged
// before the call returns. The first update shows both groups empty because it answers Get("").
TEST(FetchCycle, AnswersFedFromInsideOnSendData)
{
    TVoxlin v;
    InstantServer server;
    // The second name holds a quote, a space and markup characters, so it comes through intact
    // only if both sides encode and decode alike.
    server.groups = {"Friends", "it's <&>", "_all"};
    server.rosters["Friends"] = {"bob", "carol"};
    server.rosters["it's <&>"] = {"dave \\ \"d\"", "bob"};
    server.Attach(v);
    v.Login();
    // Login sends an element of its own, which was traced as well.
    server.trace.clear();

    v.RequestGroups();
    EXPECT_EQ(server.trace,
              (Events{"send:<j type='roster'><get/></j>",
                      "send:" + Get("") + Get("Friends") + Get("it&apos;s &lt;&amp;&gt;"),
                      "lists:Friends=;it's <&>=;",
                      "lists:Friends=bob,carol;it's <&>=;",
                      "lists:Friends=bob,carol;it's <&>=dave \\ \"d\",bob;"}));
    server.trace.clear();

    // The server answers with all three users of the group, but they come in one element, so there
    // is a single update.
    v.AddToRoster("it's <&>", "eve");
    EXPECT_EQ(server.trace,
              (Events{"send:<j type='roster'><add group='it&apos;s &lt;&amp;&gt;'>eve</add></j>" +
                          Get("it&apos;s &lt;&amp;&gt;"),
                      "lists:Friends=bob,carol;it's <&>=dave \\ \"d\",bob,eve;"}));
    server.trace.clear();

    // A second full cycle starts the roster afresh and ends the same way.
    v.RequestGroups();
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(server.trace.empty());
    EXPECT_EQ(server.trace.back(), "lists:Friends=bob,carol;it's <&>=dave \\ \"d\",bob,eve;");
    EXPECT_EQ(v.ReceiveBuffer(), "");

    EXPECT_TRUE(v.Logout());
    EXPECT_TRUE(voxlin_test::GroupsOf(v).empty());
    EXPECT_TRUE(voxlin_test::UsersOf(v, "Friends").empty());
}

// Handlers log in, request the groups and log out while one stream is still being read, and the
// rest of that stream must still be dispatched. The login has to take effect before the listing is
// read, since a listing sends nothing while logged out.
TEST(DispatchHandlers, HandlersMayCallAnyOperation)
{
    TVoxlin v;
    Recorder r;
    r.Attach(v);
    // Takes the place of the recorder's handler for this event, so the line carries no protocol.
    // The send and note lines still come from the recorder.
    v.SetOnServerInfo([&](TVoxlin* Sender, AnsiString Version, AnsiString) {
        r.events.push_back("info:" + Version);
        Sender->Login();
        Sender->RequestGroups();
    });
    v.SetOnRosterUpdate([&](TVoxlin* Sender) {
        r.events.push_back(Recorder::ListsOf(*Sender));
        // Logs out once the entry has arrived. The listing before it raises no update, so this
        // handler runs just once.
        if (!voxlin_test::UsersOf(*Sender, "A").empty())
            Sender->Logout();
    });
    v.ReceiveData("<j type='connection'><ver>1</ver></j><j type='roster'><group name='A'/></j>"
                  "<j type='roster'><group name='A'>u</group></j>" +
                  Say("after"));
    // Must stop the test on a wrong count, because the lines below index the log.
    ASSERT_EQ(r.events.size(), 7u);
    EXPECT_EQ(r.events[0], "info:1");
    EXPECT_TRUE(r.events[1].starts_with("send:<j type='connection'>"));
    EXPECT_EQ(r.events[2], "send:<j type='roster'><get/></j>");
    EXPECT_EQ(r.events[3], "send:" + Get("") + Get("A"));
    EXPECT_EQ(r.events[4], "lists:A=u;");
    EXPECT_EQ(r.events[5], "send:<j type='logout'></j>");
    // The note is raised although the handler has just logged out: delivering notes does not need
    // a login.
    EXPECT_EQ(r.events[6], Said("after"));
    EXPECT_FALSE(v.LoggedIn());
    EXPECT_TRUE(voxlin_test::GroupsOf(v).empty());
}

// ---- A handler that sets its own event -------------------------------------

namespace {

// One event: how to set it to a handler that runs Action (or to none, when
// Action is empty), and an operation that raises it twice.
struct EventRow {
    std::string label;
    // An empty Action has to be passed on as nullptr. Wrapped in a lambda it would count as a
    // handler and throw std::bad_function_call when raised.
    std::function<void(TVoxlin&, std::function<void()> Action)> set;
    // Exactly two events matter: the first runs the handler that changes itself, the second shows
    // what is set afterwards.
    std::function<void(TVoxlin&)> raiseTwice;
};

// Each operation must raise its own event and no other way of counting is used. For the roster, an
// entry and an empty element both serve; a listing would not, as it raises no update.
const EventRow kEvents[] = {
    {"OnSendData",
     [](TVoxlin& V, std::function<void()> Action) {
         V.SetOnSendData(Action ? TSendDataEvent([Action](TVoxlin*, AnsiString) { Action(); }) : nullptr);
     },
     [](TVoxlin& V) {
         V.SetClientStatus("a");
         V.SetClientStatus("b");
     }},
    {"OnServerInfo",
     [](TVoxlin& V, std::function<void()> Action) {
         V.SetOnServerInfo(Action ? TServerInfoEvent([Action](TVoxlin*, AnsiString, AnsiString) { Action(); })
                                  : nullptr);
     },
     [](TVoxlin& V) { V.ReceiveData("<j type='connection'><ver>1</ver></j><j type='connection'></j>"); }},
    {"OnNewNote",
     [](TVoxlin& V, std::function<void()> Action) {
         V.SetOnNewNote(Action ? TNewNoteEvent([Action](TVoxlin*, AnsiString, AnsiString, AnsiString, AnsiString,
                                                       AnsiString, AnsiString, AnsiString) { Action(); })
                               : nullptr);
     },
     [](TVoxlin& V) { V.ReceiveData(Say("a") + Say("b")); }},
    {"OnRosterUpdate",
     [](TVoxlin& V, std::function<void()> Action) {
         V.SetOnRosterUpdate(Action ? TRosterUpdateEvent([Action](TVoxlin*) { Action(); }) : nullptr);
     },
     [](TVoxlin& V) { V.ReceiveData("<j type='roster'><group name='g'>u</group></j><j type='roster'></j>"); }},
};

} // namespace

// Four events, each once replaced and once cleared, make eight tests.
class SelfSettingHandler : public ::testing::TestWithParam<std::tuple<EventRow, bool>> {};

// The handler replaces (or clears) its own event and then goes on using
// what it captured; under AddressSanitizer a freed handler would show here.
TEST_P(SelfSettingHandler, RunsToItsEndAndTheNewOneServesTheNextEvent)
{
    const auto& [event, replace] = GetParam();
    Online s;
    Events log;
    const std::string own(100, 'x'); // long enough to live on the heap inside the handler
    // event, replace and own are copies that live inside the handler object, while s and log are
    // references to locals that outlive it. Setting the event from in here replaces the very
    // function that is running, so the component must keep that one alive until it returns.
    event.set(s.v, [&, event = event, replace = replace, own] {
        if (replace)
            event.set(s.v, [&log] { log.push_back("second"); });
        else
            event.set(s.v, nullptr);
        // Reads a capture after the event has been set anew; this is the access that would touch
        // freed memory.
        log.push_back(own);
    });
    event.raiseTwice(s.v);
    // The handler's own text may appear once only. After clearing, the second event finds no
    // handler and adds nothing.
    EXPECT_EQ(log, (replace ? Events{own, "second"} : Events{own}));
}

INSTANTIATE_TEST_SUITE_P(AllEvents, SelfSettingHandler, ::testing::Combine(::testing::ValuesIn(kEvents), ::testing::Bool()),
                         [](const auto& Info) {
                             // Gives names such as OnSendData_replaced and OnSendData_cleared.
                             return std::get<0>(Info.param).label +
                                    (std::get<1>(Info.param) ? "_replaced" : "_cleared");
                         });
