// The roster and group lists: their operations, the agreement of the queries
// with the chains, and chains of a million records.
#include "support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace std::string_literals;
using voxlin_test::GroupsOf;
using voxlin_test::Recorder;
using voxlin_test::Online;
using voxlin_test::UsersOf;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies the roster chain in order, head included, which is why the expected lists start with an
// empty pair. The raw pointers just walk; the records stay owned by the chain.
Entries ChainOf(const TVoxlin& V)
{
    Entries out;
    for (const TVoxlin::roster* r = V.Roster(); r; r = r->next.get())
        out.emplace_back(r->groupname, r->username);
    return out;
}

// Unlike GroupsOf, this walk includes the head record, so its result starts with an empty name.
TStringList GroupChainOf(const TVoxlin& V)
{
    TStringList out;
    for (const TVoxlin::group* g = V.Groups(); g; g = g->next.get())
        out.push_back(g->name);
    return out;
}

} // namespace

TEST(Lists, FreshComponentReportsNothing)
{
    TVoxlin v;
    EXPECT_TRUE(GroupsOf(v).empty());
    // The head record carries an empty group name and an empty user. Asking for the empty group
    // must not report it as an entry.
    EXPECT_TRUE(UsersOf(v, "").empty());
    EXPECT_TRUE(UsersOf(v, "Friends").empty());
}

TEST(Lists, AddGroupSkipsEmptyAllAndKnownNames)
{
    TVoxlin v;
    v.AddGroup("");
    v.AddGroup("_all");
    // Neither name was added: the chain still consists of the head alone.
    EXPECT_EQ(GroupChainOf(v), TStringList{""});
    v.AddGroup("B");
    // Just the exact spelling _all is refused. Comparison is case-sensitive, so _ALL and _All are
    // ordinary names, and b is kept next to B.
    v.AddGroup("_ALL");
    v.AddGroup("A");
    v.AddGroup("B");
    v.AddGroup("_All");
    v.AddGroup("b");
    v.AddGroup("A");
    EXPECT_EQ(GroupsOf(v), (TStringList{"B", "_ALL", "A", "_All", "b"}));
    EXPECT_EQ(GroupChainOf(v), (TStringList{"", "B", "_ALL", "A", "_All", "b"}));
}

TEST(Lists, AddRosterEntryKeepsPairsSingleAndRegistersNewGroups)
{
    TVoxlin v;
    // Registered first, Known keeps its place at the front of the groups even though its first
    // roster entry arrives last.
    v.AddGroup("Known");
    v.AddRosterEntry("Friends", "alice");
    v.AddRosterEntry("Friends", "alice");
    v.AddRosterEntry("Work", "alice");
    v.AddRosterEntry("Friends", "bob");
    // The pair goes into the roster and can be queried, but its group name is refused by the group
    // list, so _all is missing from the groups below.
    v.AddRosterEntry("_all", "carol");
    // An entry without a group is stored in the chain, yet no query shows it: the users of the
    // empty group are reported as none.
    v.AddRosterEntry("", "dave");
    // This pair equals the head record and therefore counts as a duplicate.
    v.AddRosterEntry("", "");
    // An empty user in a named group is a real entry. It registers the group and is listed as one
    // empty string.
    v.AddRosterEntry("Empty", "");
    v.AddRosterEntry("Known", "erin");
    EXPECT_EQ(ChainOf(v), (Entries{{"", ""},
                                   {"Friends", "alice"},
                                   {"Work", "alice"},
                                   {"Friends", "bob"},
                                   {"_all", "carol"},
                                   {"", "dave"},
                                   {"Empty", ""},
                                   {"Known", "erin"}}));
    EXPECT_EQ(GroupsOf(v), (TStringList{"Known", "Friends", "Work", "Empty"}));
    EXPECT_EQ(UsersOf(v, "Friends"), (TStringList{"alice", "bob"}));
    EXPECT_EQ(UsersOf(v, "Work"), TStringList{"alice"});
    EXPECT_EQ(UsersOf(v, "_all"), TStringList{"carol"});
    EXPECT_EQ(UsersOf(v, "Empty"), TStringList{""});
    EXPECT_EQ(UsersOf(v, ""), TStringList{});
    EXPECT_EQ(UsersOf(v, "friends"), TStringList{});
}

TEST(Lists, QueriesAppendBehindWhatTheListHolds)
{
    TVoxlin v;
    v.AddRosterEntry("G", "u1");
    v.AddRosterEntry("G", "u2");
    TStringList list{"x"};
    v.GetGroupUsers("G", list);
    v.GetGroups(list);
    // Both queries append and do not clear the list: x stays in front, then come the users of G,
    // then the group name.
    EXPECT_EQ(list, (TStringList{"x", "u1", "u2", "G"}));
}

TEST(Lists, KnownPairDoesNotRegisterItsGroupAgain)
{
    Online s;
    s.v.AddRosterEntry("A", "u");
    // Empties the groups while the roster keeps its pair, so A now has a user but is no longer a
    // listed group.
    s.v.RequestGroups();
    EXPECT_TRUE(GroupsOf(s.v).empty());
    EXPECT_EQ(UsersOf(s.v, "A"), TStringList{"u"});
    // A known pair ends the operation before the group is registered, so A stays absent. The new
    // user v below gets past that check and brings A back.
    s.v.AddRosterEntry("A", "u");
    EXPECT_TRUE(GroupsOf(s.v).empty());
    s.v.AddRosterEntry("A", "v");
    EXPECT_EQ(GroupsOf(s.v), TStringList{"A"});
}

TEST(Lists, EachResetEmptiesOnlyItsOwnList)
{
    Online s;
    s.v.AddRosterEntry("A", "u");
    s.v.RequestGroups();
    EXPECT_EQ(GroupChainOf(s.v), TStringList{""});
    EXPECT_EQ(ChainOf(s.v), (Entries{{"", ""}, {"A", "u"}}));

    s.v.AddGroup("B");
    // Reads the group list to build its requests and resets just the roster, so B has to survive
    // this call.
    s.v.RequestGroupRosters();
    EXPECT_EQ(ChainOf(s.v), (Entries{{"", ""}}));
    EXPECT_EQ(GroupChainOf(s.v), (TStringList{"", "B"}));
    EXPECT_TRUE(UsersOf(s.v, "A").empty());
}

TEST(Lists, NamesCanBeAddedAgainAfterAReset)
{
    Online s;
    s.v.AddGroup("A");
    s.v.AddRosterEntry("A", "u");
    // Whatever is used to detect duplicates must be emptied together with the chain. If A were
    // still remembered, the AddGroup below would be ignored and the list would stay empty.
    s.v.RequestGroups();
    s.v.AddGroup("A");
    EXPECT_EQ(GroupsOf(s.v), TStringList{"A"});
    s.v.RequestGroupRosters();
    s.v.AddRosterEntry("A", "u");
    EXPECT_EQ(UsersOf(s.v, "A"), TStringList{"u"});
    EXPECT_EQ(GroupsOf(s.v), TStringList{"A"});
    // Logout resets both lists, so the pair and its group are new again. Adding entries does not
    // need a login.
    s.v.Logout();
    s.v.AddRosterEntry("A", "u");
    EXPECT_EQ(UsersOf(s.v, "A"), TStringList{"u"});
    EXPECT_EQ(GroupsOf(s.v), TStringList{"A"});
}

TEST(Lists, RequestGroupsWhileLoggedOutStillEmptiesTheGroups)
{
    TVoxlin v;
    Recorder r;
    r.Attach(v);
    v.AddGroup("A");
    // The reset does not depend on the login state, just the sending does: no text leaves, but A
    // is gone.
    v.RequestGroups();
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(GroupsOf(v).empty());
}

TEST(Lists, AddToRosterChangesNeitherList)
{
    Online s;
    s.v.AddRosterEntry("online", "bob");
    // The call asks the server and records nothing locally. The user enters the roster when an
    // answer names the pair, and the unknown group "new" is not registered either.
    s.v.AddToRoster("online", "carol");
    s.v.AddToRoster("new", "dave");
    EXPECT_EQ(ChainOf(s.v), (Entries{{"", ""}, {"online", "bob"}}));
    EXPECT_EQ(GroupsOf(s.v), TStringList{"online"});
}

TEST(Lists, NamesCompareAsWholeBytes)
{
    TVoxlin v;
    // As C strings the first three names would all be "a". Compared by length and bytes they are
    // three groups, and just the fourth call repeats an earlier name.
    v.AddGroup("a\0b"s);
    v.AddGroup("a");
    v.AddGroup("a\0"s);
    v.AddGroup("a\0b"s);
    v.AddRosterEntry("g\0"s, "u");
    v.AddRosterEntry("g", "u");
    v.AddRosterEntry("g", "u\0"s);
    v.AddRosterEntry("g\0"s, "u");
    EXPECT_EQ(GroupsOf(v), (TStringList{"a\0b"s, "a", "a\0"s, "g\0"s, "g"}));
    EXPECT_EQ(UsersOf(v, "g"), (TStringList{"u", "u\0"s}));
    EXPECT_EQ(UsersOf(v, "g\0"s), TStringList{"u"});
    // This name continues a stored one by one byte, which must not count as a match.
    EXPECT_EQ(UsersOf(v, "g\0x"s), TStringList{});
}

// ---- The queries agree with the chains -------------------------------------

namespace {

// The lists as the chains of record define them, kept by walking only.
struct ChainModel {
    TStringList groups{""};
    Entries roster{{"", ""}};

    void AddGroup(const std::string& Name)
    {
        // The head's empty name is part of the list, so an empty Name is found here as a duplicate
        // and needs no rule of its own.
        for (const auto& g : groups)
            if (g == Name)
                return;
        if (Name != "_all")
            groups.push_back(Name);
    }
    void AddRosterEntry(const std::string& Group, const std::string& User)
    {
        // A known pair returns before AddGroup below is reached. This reproduces the rule that a
        // repeated entry does not register its group again.
        for (const auto& e : roster)
            if (e.first == Group && e.second == User)
                return;
        roster.emplace_back(Group, User);
        AddGroup(Group);
    }
};

// Compares the chains first and then the queries, whose expected results are derived from the
// model. Names may contain names that were not added; their user lists must be empty. A failed
// assertion leaves just this function, so the caller has to check for it.
void ExpectAgreement(const TVoxlin& V, const ChainModel& Model, const std::vector<std::string>& Names)
{
    ASSERT_EQ(GroupChainOf(V), Model.groups);
    ASSERT_EQ(ChainOf(V), Model.roster);
    TStringList listed;
    for (const auto& g : Model.groups)
        if (!g.empty())
            listed.push_back(g);
    ASSERT_EQ(GroupsOf(V), listed);
    for (const auto& name : Names) {
        TStringList users;
        for (const auto& [group, user] : Model.roster)
            if (!group.empty() && group == name)
                users.push_back(user);
        ASSERT_EQ(UsersOf(V, name), users) << ::testing::PrintToString(name);
    }
}

} // namespace

TEST(Lists, QueriesAgreeWithTheChainsThroughAnyMixOfOperations)
{
    // Ten names allow just 100 different pairs, so over 4000 steps duplicates are common. The list
    // mixes the empty name, the refused _all, spellings that differ by case or a NUL byte, and
    // names that need encoding.
    const std::vector<std::string> names = {"", "_all", "A", "B", "a", "A\0"s, "_ALL", "C D", "&amp;", "x'y"};
    // The seed is fixed, so each run performs the same operations and a reported step number can
    // be reproduced.
    std::mt19937 random(20261222);
    auto pick = [&] { return names[random() % names.size()]; };

    Online s;
    ChainModel model;
    for (int step = 0; step < 4000; ++step) {
        // The ranges give 35 percent added groups, 45 percent added entries, 6 percent for each of
        // the two resets, 3 percent logouts and 5 percent received answers. Resets are rare enough
        // for the lists to grow in between.
        const unsigned op = random() % 100;
        if (op < 35) {
            // The name is drawn once and kept, because the model and the component must receive
            // the same one; a second pick() would draw another.
            const std::string g = pick();
            model.AddGroup(g);
            s.v.AddGroup(g);
        } else if (op < 80) {
            const std::string g = pick();
            const std::string u = pick();
            model.AddRosterEntry(g, u);
            s.v.AddRosterEntry(g, u);
        } else if (op < 86) {
            model.groups = {""};
            s.v.RequestGroups();
        } else if (op < 92) {
            model.roster = {{"", ""}};
            s.v.RequestGroupRosters();
        } else if (op < 95) {
            model = ChainModel{};
            // Logging in again is necessary: a logout while logged out does nothing, so the next
            // one would empty the model but not the component.
            s.v.Logout();
            s.v.Login();
        } else {
            // The same through the dispatch: an entry answer.
            const std::string g = pick();
            const std::string u = pick();
            // A group element without a user is read as a listing, which resets the roster instead
            // of adding an entry, so empty users are left out here.
            if (!u.empty()) {
                model.AddRosterEntry(g, u);
                // The group stands in an attribute and the user in a body, so each needs its own
                // encoder. The group x'y is written as x&apos;y, the user x'y stays as it is.
                s.v.ReceiveData("<j type='roster'><group name='" + TVoxlin::EncodeAttribute(g) + "'>" +
                                TVoxlin::EncodeBody(u) + "</group></j>");
            }
        }
        SCOPED_TRACE("step " + std::to_string(step));
        ExpectAgreement(s.v, model, names);
        // Stops at the first disagreement. Later steps would otherwise repeat the same failure
        // thousands of times.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// ---- A million records -----------------------------------------------------

namespace {

constexpr int kMillion = 1000000;

} // namespace

// Each record owns its successor through a unique_ptr. Released by plain nested destruction, a
// million records would need a million nested calls and could exhaust the stack, so the chain has
// to be taken apart in a loop.
TEST(Scale, MillionRosterEntriesAreReleasedByLogoutAndByDestruction)
{
    // The first round releases the chain through Logout(), the second leaves the full chain to the
    // destructor.
    for (const bool logout : {true, false}) {
        auto v = std::make_unique<TVoxlin>();
        v->Login();
        for (int i = 0; i < kMillion; ++i)
            v->AddRosterEntry(std::to_string(i % 1000).insert(0, 1, 'g'), std::to_string(i).insert(0, 1, 'u'));
        // User i belongs to group i % 1000, so g7 holds u7, u1007 and so on up to u999007, which
        // makes 1000 users in the order of adding.
        TStringList users;
        v->GetGroupUsers("g7", users);
        ASSERT_EQ(users.size(), 1000u);
        EXPECT_EQ(users.front(), "u7");
        EXPECT_EQ(users.back(), "u999007");
        EXPECT_EQ(GroupsOf(*v).size(), 1000u);
        if (logout) {
            EXPECT_TRUE(v->Logout());
            EXPECT_EQ(v->Roster()->next, nullptr);
        }
        v.reset();
    }
}

TEST(Scale, MillionRosterEntriesAreReleasedByAListing)
{
    TVoxlin v;
    for (int i = 0; i < kMillion; ++i)
        v.AddRosterEntry("g", std::to_string(i));
    // A group element without a user makes this a listing: the roster is emptied and h registered,
    // while g stays because the group list is not reset.
    v.ReceiveData("<j type='roster'><group name='h'/></j>");
    EXPECT_EQ(v.Roster()->next, nullptr);
    EXPECT_EQ(GroupsOf(v), (TStringList{"g", "h"}));
}

TEST(Scale, MillionGroupsAreReleasedByRequestGroups)
{
    TVoxlin v;
    for (int i = 0; i < kMillion; ++i)
        v.AddGroup(std::to_string(i));
    EXPECT_EQ(GroupsOf(v).size(), static_cast<std::size_t>(kMillion));
    v.RequestGroups();
    EXPECT_EQ(v.Groups()->next, nullptr);
    // The reset freed the names, so the same million can be added again. That second chain is left
    // to the destructor.
    for (int i = 0; i < kMillion; ++i)
        v.AddGroup(std::to_string(i));
}

// Here the record types stand alone, without a component around them, so releasing a long chain
// must be built into the types themselves.
TEST(Scale, MillionRecordChainsBuiltByHandAreReleased)
{
    auto roster = std::make_unique<TVoxlin::roster>();
    auto group = std::make_unique<TVoxlin::group>();
    auto attribute = std::make_unique<TVoxlin::attribute>();
    // These pointers follow the tail of each chain, so appending does not have to walk it. After
    // the loop they are no longer used.
    TVoxlin::roster* r = roster.get();
    TVoxlin::group* g = group.get();
    TVoxlin::attribute* a = attribute.get();
    for (int i = 0; i < kMillion; ++i) {
        r->next = std::make_unique<TVoxlin::roster>();
        r = r->next.get();
        g->next = std::make_unique<TVoxlin::group>();
        g = g->next.get();
        a->next = std::make_unique<TVoxlin::attribute>();
        a = a->next.get();
    }
    roster.reset();
    group.reset();
    attribute.reset();
    // Reaching this line is the result. A release that nests too deeply would have ended the
    // process before it.
    SUCCEED();
}

TEST(Scale, HeadWithAMillionAttributes)
{
    std::string text = "<j type='message'";
    for (int i = 0; i < kMillion; ++i)
        text += " a='1'";
    text += "><say>m</say></j>";

    {
        TVoxlin::tag tag;
        bool complete = false;
        EXPECT_EQ(TVoxlin::ScanElement(tag, complete, text), "");
        EXPECT_TRUE(complete);
        std::size_t count = 0;
        for (const TVoxlin::attribute* p = tag.attributes.get(); p; p = p->next.get())
            ++count;
        // The extra one is the type attribute, which stands in front of the million others.
        // Repeated names are all kept in the list.
        EXPECT_EQ(count, static_cast<std::size_t>(kMillion) + 1);
        EXPECT_EQ(tag.body, "<say>m</say>");
        // A second scan into the same tag releases the long list.
        TVoxlin::ScanElement(tag, complete, "<j/>");
        // The second scan found no attributes, so the long list from the first scan must have been
        // replaced and not extended.
        EXPECT_EQ(tag.attributes, nullptr);
    }
    {
        // Skips the two characters "<j" and stops before the first '>', so the parser gets just
        // the attribute text with its leading space.
        auto list = TVoxlin::ParseAttributes(std::string_view(text).substr(2, text.find('>') - 2));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(TVoxlin::FindAttribute(list.get(), "type"), "message");
        // This lookup goes the other way: given a value, it returns the name of an attribute that
        // has it.
        EXPECT_EQ(TVoxlin::FindAttributeName(list.get(), "1"), "a");
    }
    Online s;
    s.v.ReceiveData(text);
    EXPECT_EQ(s.r.events, std::vector<std::string>{voxlin_test::Said("m")});
}

TEST(Scale, LongRosterAnswerInSmallPieces)
{
    std::string answer = "<j type='roster'>";
    constexpr int kEntries = 65000;
    for (int i = 0; i < kEntries; ++i)
        answer += "<group name='Group " + std::to_string(i % 7) + "'>user-" + std::to_string(i) + "@example</group>";
    answer += "</j>";
    // The answer has to be large but must fit into the receive buffer, because it stays there
    // until its closing tag has arrived.
    ASSERT_GT(answer.size(), 3000000u);
    ASSERT_LT(answer.size(), TVoxlin::MaxReceiveBuffer);

    Online s;
    s.r.lists = false;
    std::size_t updates = 0;
    s.v.SetOnRosterUpdate([&](TVoxlin*) { ++updates; });
    // Nearly all of these calls end inside the unfinished element. If each one scanned the buffer
    // again from its beginning, the work would grow with the square of the length.
    for (std::size_t i = 0; i < answer.size(); i += 1024)
        s.v.ReceiveData(std::string_view(answer).substr(i, 1024));
    // The update is reported once for the complete answer, not per piece or per entry.
    EXPECT_EQ(updates, 1u);
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
    const TStringList users = UsersOf(s.v, "Group 3");
    // 65000 / 7 is 9285 with remainder 5, so the groups 0 to 4 have one entry more than the rest,
    // and Group 3 has 9286.
    ASSERT_EQ(users.size(), static_cast<std::size_t>(kEntries / 7 + (3 < kEntries % 7 ? 1 : 0)));
    // Group 3 gets the numbers 3, 10, 17 and so on, so its second user is number 10.
    EXPECT_EQ(users[1], "user-10@example");
    EXPECT_EQ(GroupsOf(s.v).size(), 7u);
}

TEST(Scale, MessageWithManyChildren)
{
    std::string element = "<j type='message'>";
    for (int i = 0; i < 200000; ++i)
        element += "<say>" + std::to_string(i) + "</say>";
    element += "</j>";
    Online s;
    for (std::size_t i = 0; i < element.size(); i += 1000)
        s.v.ReceiveData(std::string_view(element).substr(i, 1000));
    // When a child is repeated the last one counts: 200000 say elements give one event with the
    // text 199999.
    EXPECT_EQ(s.r.events, std::vector<std::string>{voxlin_test::Said("199999")});
}

// ---- What an owner reads between resets ------------------------------------

namespace {

// Builds a roster answer with one entry per user. The values are inserted without encoding, so
// they must not contain markup characters.
std::string Answer(const std::string& Group, const std::vector<std::string>& Users)
{
    std::string out = "<j type='roster'>";
    for (const auto& user : Users)
        out += "<group name='" + Group + "'>" + user + "</group>";
    return out + "</j>";
}

// The range excludes To: Numbered("u", 0, 3) yields u0, u1 and u2.
std::vector<std::string> Numbered(const char* Prefix, int From, int To)
{
    std::vector<std::string> out;
    for (int i = From; i < To; ++i)
        out.push_back(std::string(Prefix).append(std::to_string(i)));
    return out;
}

struct GenerationRow {
    std::string label;
    std::function<void(TVoxlin&)> operation;
    bool resets; // the roster chain, which then holds only its head
};

// GoogleTest finds this function through the namespace of its argument, so it must stay in the
// same one as the row type. It makes a failing row show its label.
void PrintTo(const GenerationRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

} // namespace

class RosterGenerationTest : public ::testing::TestWithParam<GenerationRow> {};

TEST_P(RosterGenerationTest, CountsEveryResetOfTheRosterChainAndNothingElse)
{
    EXPECT_EQ(TVoxlin().RosterGeneration(), 1u); // the reset at construction
    Online s;
    // Puts two records into the chain first. Without them, an operation that does not reset could
    // not be told from one that does by looking at the successor of the head.
    s.v.ReceiveData(Answer("A", {"u1", "u2"}));
    const std::size_t before = s.v.RosterGeneration();
    GetParam().operation(s.v);
    // The difference must be exactly one for a reset, so an operation that empties the chain twice
    // would fail as well.
    EXPECT_EQ(s.v.RosterGeneration(), before + (GetParam().resets ? 1 : 0));
    if (GetParam().resets) {
        EXPECT_EQ(s.v.Roster()->next, nullptr);
    } else {
        EXPECT_NE(s.v.Roster()->next, nullptr);
    }
}

// The labels become part of the test names, so they must be unique and consist of letters, digits
// and underscores. The rows roster_answer and group_listing differ just in the user text, which
// decides between an entry and a listing. In the mixed row the listing wins: the chain ends up
// with its head alone, without the entry u.
INSTANTIATE_TEST_SUITE_P(
    Table, RosterGenerationTest,
    ::testing::Values(
        GenerationRow{"roster_answer", [](TVoxlin& V) { V.ReceiveData(Answer("B", {"u3"})); }, false},
        GenerationRow{"add_roster_entry", [](TVoxlin& V) { V.AddRosterEntry("A", "u9"); }, false},
        GenerationRow{"add_group", [](TVoxlin& V) { V.AddGroup("C"); }, false},
        GenerationRow{"request_groups", [](TVoxlin& V) { V.RequestGroups(); }, false},
        GenerationRow{"add_to_roster", [](TVoxlin& V) { V.AddToRoster("A", "u9"); }, false},
        GenerationRow{"request_group_rosters", [](TVoxlin& V) { V.RequestGroupRosters(); }, true},
        GenerationRow{"group_listing", [](TVoxlin& V) { V.ReceiveData("<j type='roster'><group name='A'/></j>"); },
                      true},
        GenerationRow{"listing_mixed_with_entries",
                      [](TVoxlin& V) { V.ReceiveData("<j type='roster'><group name='B'>u</group><group name='C'/></j>"); },
                      true},
        GenerationRow{"logout", [](TVoxlin& V) { V.Logout(); }, true},
        GenerationRow{"logout_then_logout_while_logged_out", // the second does nothing
                      [](TVoxlin& V) {
                          V.Logout();
                          V.Logout();
                      },
                      true}),
    [](const auto& Info) { return Info.param.label; });

namespace {

struct SinceRow {
    std::string label;
    std::vector<std::string> before; // received before the owner remembers the last record
    std::function<void(TVoxlin&)> after;
    Entries added; // the records behind the remembered one afterwards
};

void PrintTo(const SinceRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

Entries PairsOf(const std::string& Group, const std::vector<std::string>& Users)
{
    Entries out;
    for (const auto& user : Users)
        out.emplace_back(Group, user);
    return out;
}

} // namespace

class RecordsSinceTest : public ::testing::TestWithParam<SinceRow> {};

// An owner remembers the last record it has shown; until the generation
// changes, that record stays valid and the records behind it are exactly
// those added since, in order.
TEST_P(RecordsSinceTest, RecordsBehindARememberedOneAreThoseAddedSince)
{
    const SinceRow& row = GetParam();
    Online s;
    for (const auto& text : row.before)
        s.v.ReceiveData(text);
    // Starts at the head, so if nothing has been received the head itself is the remembered record
    // and everything added later counts as new.
    const TVoxlin::roster* mark = s.v.Roster();
    while (mark->next)
        mark = mark->next.get();
    const std::size_t generation = s.v.RosterGeneration();
    row.after(s.v);
    // This must be asserted before mark is used again. A reset releases the records, and mark
    // would then point to freed memory.
    ASSERT_EQ(s.v.RosterGeneration(), generation);
    Entries since;
    for (const TVoxlin::roster* r = mark->next.get(); r; r = r->next.get())
        since.emplace_back(r->groupname, r->username);
    EXPECT_EQ(since, row.added);
    // Compares addresses, not contents: the remembered record must still be the same object in the
    // chain, not an equal one created later.
    bool inChain = false;
    for (const TVoxlin::roster* r = s.v.Roster(); r; r = r->next.get())
        inChain = inChain || r == mark;
    EXPECT_TRUE(inChain);
}

// In the large row u0 to u39 are known and the second answer brings u20 to u59, so just the 20
// records u40 to u59 are appended.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordsSinceTest,
    ::testing::Values(
        SinceRow{"nothing_yet_then_a_first_answer", {},
                 [](TVoxlin& V) { V.ReceiveData(Answer("A", {"u1", "u2"})); }, PairsOf("A", {"u1", "u2"})},
        SinceRow{"more_of_the_same_group", {Answer("A", {"u1", "u2"})},
                 [](TVoxlin& V) { V.ReceiveData(Answer("A", {"u3"})); }, PairsOf("A", {"u3"})},
        SinceRow{"answer_for_a_new_group", {Answer("A", {"u1"})},
                 [](TVoxlin& V) { V.ReceiveData(Answer("B", {"u1"})); }, PairsOf("B", {"u1"})},
        SinceRow{"duplicates_add_nothing", {Answer("A", {"u1", "u2"})},
                 [](TVoxlin& V) {
                     // Both users are known, in whatever order they arrive. In the next answer u4
                     // occurs twice, and the first occurrence already makes the second a
                     // duplicate.
                     V.ReceiveData(Answer("A", {"u2", "u1"}));
                     V.ReceiveData(Answer("A", {"u4", "u4", "u1"}));
                 },
                 PairsOf("A", {"u4"})},
        SinceRow{"groups_alternating_per_entry", {Answer("A", {"u1"})},
                 [](TVoxlin& V) {
                     // Of these five entries the third repeats the first and the last was known
                     // before, which leaves B/u1, A/u2 and B/u2 in the order of arrival.
                     V.ReceiveData("<j type='roster'><group name='B'>u1</group><group name='A'>u2</group>"
                                   "<group name='B'>u1</group><group name='B'>u2</group><group name='A'>u1</group></j>");
                 },
                 Entries{{"B", "u1"}, {"A", "u2"}, {"B", "u2"}}},
        SinceRow{"large_group_answered_again_in_part", {Answer("A", Numbered("u", 0, 40))},
                 [](TVoxlin& V) { V.ReceiveData(Answer("A", Numbered("u", 20, 60))); },
                 PairsOf("A", Numbered("u", 40, 60))},
        SinceRow{"add_to_roster_and_its_answer", {Answer("A", {"u1"})},
                 [](TVoxlin& V) {
                     // Sends the request without adding a record. The one new record, A/u2, comes
                     // from the answer that follows.
                     V.AddToRoster("A", "u2");
                     V.ReceiveData(Answer("A", {"u1", "u2"}));
                 },
                 PairsOf("A", {"u2"})},
        SinceRow{"answers_in_another_order_than_the_listing", {Answer("C", {"u1"})},
                 [](TVoxlin& V) {
                     // The chain keeps the order of arrival and is not sorted by group, so the
                     // records of A and B stand behind the one of C.
                     V.ReceiveData(Answer("A", {"u1"}));
                     V.ReceiveData(Answer("B", {"u1"}));
                 },
                 Entries{{"A", "u1"}, {"B", "u1"}}},
        SinceRow{"group_list_reset_leaves_the_roster", {Answer("A", {"u1"})},
                 [](TVoxlin& V) {
                     // Clears the groups but not the pairs. A/u1 is therefore still a duplicate,
                     // and just A/u2 is appended.
                     V.RequestGroups();
                     V.ReceiveData(Answer("A", {"u1", "u2"}));
                 },
                 PairsOf("A", {"u2"})}),
    [](const auto& Info) { return Info.param.label; });
