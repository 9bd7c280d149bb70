// The roster and group lists: their operations, the agreement of the queries
// with the chains, and chains of a million records.
#include "support.h"

#include <gtest/gtest.h>

#include <random>

using namespace std::string_literals;
using voxlin_test::GroupsOf;
using voxlin_test::Recorder;
using voxlin_test::Online;
using voxlin_test::UsersOf;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries ChainOf(const TVoxlin& V)
{
    Entries out;
    for (const TVoxlin::roster* r = V.Roster(); r; r = r->next.get())
        out.emplace_back(r->groupname, r->username);
    return out;
}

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
    EXPECT_TRUE(UsersOf(v, "").empty());
    EXPECT_TRUE(UsersOf(v, "Friends").empty());
}

TEST(Lists, AddGroupSkipsEmptyAllAndKnownNames)
{
    TVoxlin v;
    v.AddGroup("");
    v.AddGroup("_all");
    EXPECT_EQ(GroupChainOf(v), TStringList{""});
    v.AddGroup("B");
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
    v.AddGroup("Known");
    v.AddRosterEntry("Friends", "alice");
    v.AddRosterEntry("Friends", "alice");
    v.AddRosterEntry("Work", "alice");
    v.AddRosterEntry("Friends", "bob");
    v.AddRosterEntry("_all", "carol");
    v.AddRosterEntry("", "dave");
    v.AddRosterEntry("", "");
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
    EXPECT_EQ(list, (TStringList{"x", "u1", "u2", "G"}));
}

TEST(Lists, KnownPairDoesNotRegisterItsGroupAgain)
{
    Online s;
    s.v.AddRosterEntry("A", "u");
    s.v.RequestGroups();
    EXPECT_TRUE(GroupsOf(s.v).empty());
    EXPECT_EQ(UsersOf(s.v, "A"), TStringList{"u"});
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
    s.v.RequestGroups();
    s.v.AddGroup("A");
    EXPECT_EQ(GroupsOf(s.v), TStringList{"A"});
    s.v.RequestGroupRosters();
    s.v.AddRosterEntry("A", "u");
    EXPECT_EQ(UsersOf(s.v, "A"), TStringList{"u"});
    EXPECT_EQ(GroupsOf(s.v), TStringList{"A"});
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
    v.RequestGroups();
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(GroupsOf(v).empty());
}

TEST(Lists, AddToRosterChangesNeitherList)
{
    Online s;
    s.v.AddRosterEntry("online", "bob");
    s.v.AddToRoster("online", "carol");
    s.v.AddToRoster("new", "dave");
    EXPECT_EQ(ChainOf(s.v), (Entries{{"", ""}, {"online", "bob"}}));
    EXPECT_EQ(GroupsOf(s.v), TStringList{"online"});
}

TEST(Lists, NamesCompareAsWholeBytes)
{
    TVoxlin v;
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
        for (const auto& g : groups)
            if (g == Name)
                return;
        if (Name != "_all")
            groups.push_back(Name);
    }
    void AddRosterEntry(const std::string& Group, const std::string& User)
    {
        for (const auto& e : roster)
            if (e.first == Group && e.second == User)
                return;
        roster.emplace_back(Group, User);
        AddGroup(Group);
    }
};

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
    const std::vector<std::string> names = {"", "_all", "A", "B", "a", "A\0"s, "_ALL", "C D", "&amp;", "x'y"};
    std::mt19937 random(20261222);
    auto pick = [&] { return names[random() % names.size()]; };

    Online s;
    ChainModel model;
    for (int step = 0; step < 4000; ++step) {
        const unsigned op = random() % 100;
        if (op < 35) {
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
            s.v.Logout();
            s.v.Login();
        } else {
            // The same through the dispatch: an entry answer.
            const std::string g = pick();
            const std::string u = pick();
            if (!u.empty()) {
                model.AddRosterEntry(g, u);
                s.v.ReceiveData("<j type='roster'><group name='" + TVoxlin::EncodeAttribute(g) + "'>" +
                                TVoxlin::EncodeBody(u) + "</group></j>");
            }
        }
        SCOPED_TRACE("step " + std::to_string(step));
        ExpectAgreement(s.v, model, names);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// ---- A million records -----------------------------------------------------

namespace {

constexpr int kMillion = 1000000;

} // namespace

TEST(Scale, MillionRosterEntriesAreReleasedByLogoutAndByDestruction)
{
    for (const bool logout : {true, false}) {
        auto v = std::make_unique<TVoxlin>();
        v->Login();
        for (int i = 0; i < kMillion; ++i)
            v->AddRosterEntry(std::to_string(i % 1000).insert(0, 1, 'g'), std::to_string(i).insert(0, 1, 'u'));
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
    for (int i = 0; i < kMillion; ++i)
        v.AddGroup(std::to_string(i));
}

TEST(Scale, MillionRecordChainsBuiltByHandAreReleased)
{
    auto roster = std::make_unique<TVoxlin::roster>();
    auto group = std::make_unique<TVoxlin::group>();
    auto attribute = std::make_unique<TVoxlin::attribute>();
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
        EXPECT_EQ(count, static_cast<std::size_t>(kMillion) + 1);
        EXPECT_EQ(tag.body, "<say>m</say>");
        // A second scan into the same tag releases the long list.
        TVoxlin::ScanElement(tag, complete, "<j/>");
        EXPECT_EQ(tag.attributes, nullptr);
    }
    {
        auto list = TVoxlin::ParseAttributes(std::string_view(text).substr(2, text.find('>') - 2));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(TVoxlin::FindAttribute(list.get(), "type"), "message");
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
    ASSERT_GT(answer.size(), 3000000u);
    ASSERT_LT(answer.size(), TVoxlin::MaxReceiveBuffer);

    Online s;
    s.r.lists = false;
    std::size_t updates = 0;
    s.v.SetOnRosterUpdate([&](TVoxlin*) { ++updates; });
    for (std::size_t i = 0; i < answer.size(); i += 1024)
        s.v.ReceiveData(std::string_view(answer).substr(i, 1024));
    EXPECT_EQ(updates, 1u);
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
    const TStringList users = UsersOf(s.v, "Group 3");
    ASSERT_EQ(users.size(), static_cast<std::size_t>(kEntries / 7 + (3 < kEntries % 7 ? 1 : 0)));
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
    EXPECT_EQ(s.r.events, std::vector<std::string>{voxlin_test::Said("199999")});
}
