// The component's state, its outgoing texts byte for byte, the encoding of
// every outgoing value and the flush contract.
#include "support.h"

#include <gtest/gtest.h>

#include <climits>

using namespace std::string_literals;
using voxlin_test::Recorder;
using voxlin_test::Online;

namespace {

const std::string kDefaultLogin =
    "<j type='connection'><type>client</type><ver>Windows Voxlin Client</ver><protocol>19981001</protocol></j>"
    "<j type='login'><user>alice</user><pass></pass><nick>Al</nick></j>"
    "<j type='status'><say type='online'>I'm Online now</say><priority>10</priority><status>normal</status></j>";

// Picks the events that start with "send:" and strips those five characters, keeping their order,
// so tests can compare bare wire text whatever else was recorded.
std::vector<std::string> Sent(const Recorder& R)
{
    std::vector<std::string> out;
    for (const auto& e : R.events)
        if (e.starts_with("send:"))
            out.push_back(e.substr(5));
    return out;
}

} // namespace

TEST(Component, NewComponentHoldsTheDefaults)
{
    TVoxlin v;
    EXPECT_FALSE(v.LoggedIn());
    EXPECT_EQ(v.ClientName(), "Windows Voxlin Client");
    EXPECT_EQ(v.ClientPriority(), 10);
    EXPECT_EQ(v.ClientStatus(), "I'm Online now");
    EXPECT_EQ(v.ProtocolVersion(), "19981001");
    EXPECT_EQ(v.UserName(), "");
    EXPECT_EQ(v.UserNickName(), "");
    EXPECT_EQ(v.UserPassword(), "");
    // The handlers are tested as booleans: an unset one reads as false.
    EXPECT_FALSE(v.OnSendData());
    EXPECT_FALSE(v.OnNewNote());
    EXPECT_FALSE(v.OnServerInfo());
    EXPECT_FALSE(v.OnRosterUpdate());
    EXPECT_EQ(v.ReceiveBuffer(), "");
    // Both lists start with an empty head record. The assertions stop the test before a null head
    // would be dereferenced below.
    ASSERT_NE(v.Roster(), nullptr);
    ASSERT_NE(v.Groups(), nullptr);
    EXPECT_EQ(v.Roster()->groupname, "");
    EXPECT_EQ(v.Roster()->username, "");
    EXPECT_EQ(v.Roster()->next, nullptr);
    EXPECT_EQ(v.Groups()->name, "");
    EXPECT_EQ(v.Groups()->next, nullptr);
}

TEST(Component, LoginSendsConnectionLoginAndPresenceInOnePiece)
{
    TVoxlin v;
    Recorder r;
    r.Attach(v);
    v.SetUserName("alice");
    v.SetUserNickName("Al");
    EXPECT_TRUE(v.Login());
    EXPECT_TRUE(v.LoggedIn());
    // A single event proves that the three elements reach the handler in one call; a flush per
    // element would give three events.
    EXPECT_EQ(r.events, std::vector<std::string>{"send:" + kDefaultLogin});
    EXPECT_TRUE(r.senderOk);

    // Logging in twice is refused: the second call returns false and sends no text, so the count
    // stays at 1.
    EXPECT_FALSE(v.Login());
    EXPECT_EQ(r.events.size(), 1u);
}

TEST(Component, LoginWritesPriorityInSignedDecimal)
{
    // INT_MIN is the delicate row, because its magnitude does not fit in an int: code that negates
    // the number before writing its digits would overflow.
    const std::pair<int, std::string> rows[] = {
        {-3, "-3"}, {0, "0"}, {7, "7"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto& [priority, text] : rows) {
        TVoxlin v;
        Recorder r;
        r.Attach(v);
        v.SetClientPriority(priority);
        // While logged out the setter just stores the number. It first goes out in the status
        // element that Login() builds.
        EXPECT_TRUE(r.events.empty());
        v.Login();
        ASSERT_EQ(r.events.size(), 1u);
        // The search text spans the whole priority element and its neighbours, so the number must
        // match completely. A bare search for "0" would also succeed on a wrong "10".
        EXPECT_NE(r.events[0].find("</say><priority>" + text + "</priority><status>normal</status></j>"),
                  std::string::npos)
            << priority;
    }
}

TEST(Component, LogoutSendsLogoutElementAndResetsLists)
{
    Online s;
    // This entry also registers the group Friends, so both chains hold records before the logout
    // empties them.
    s.v.AddRosterEntry("Friends", "bob");
    s.v.AddGroup("Work");
    EXPECT_TRUE(s.v.Logout());
    EXPECT_FALSE(s.v.LoggedIn());
    EXPECT_EQ(s.r.events, std::vector<std::string>{"send:<j type='logout'></j>"});
    // The head records survive a logout and just lose their successors. The queries below are
    // checked as well, because a query answering from stale data would still report Friends or
    // bob.
    EXPECT_EQ(s.v.Roster()->next, nullptr);
    EXPECT_EQ(s.v.Groups()->next, nullptr);
    EXPECT_TRUE(voxlin_test::GroupsOf(s.v).empty());
    EXPECT_TRUE(voxlin_test::UsersOf(s.v, "Friends").empty());

    // The repeated logout returns false and must not send a second logout element.
    EXPECT_FALSE(s.v.Logout());
    EXPECT_EQ(s.r.events.size(), 1u);
}

TEST(Component, LogoutWhileLoggedOutKeepsLists)
{
    TVoxlin v;
    v.AddRosterEntry("Friends", "bob");
    // Logout() without a login has to return before it resets anything; otherwise bob would be
    // gone from the list.
    EXPECT_FALSE(v.Logout());
    EXPECT_EQ(voxlin_test::UsersOf(v, "Friends"), TStringList{"bob"});
}

TEST(Component, StatusAndPriorityWritesSendOnlyWhileLoggedIn)
{
    TVoxlin v;
    Recorder r;
    r.Attach(v);
    v.SetClientStatus("Away");
    v.SetClientPriority(4);
    v.SetUserName("u");
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(v.ClientStatus(), "Away");
    EXPECT_EQ(v.ClientPriority(), 4);

    v.Login();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_NE(r.events[0].find("<say type='online'>Away</say><priority>4</priority>"), std::string::npos);
    r.events.clear();

    // A write sends its element even when the value is unchanged: -1 and Busy are each set twice
    // in this block and produce two elements each. The one-field elements also lack the type
    // attribute that say carries at login.
    v.SetClientStatus("Busy");
    v.SetClientPriority(-1);
    v.SetClientPriority(-1);
    v.SetClientStatus("Busy");
    // These four setters send nothing even while logged in, which is why the expected list below
    // ends with the second Busy. They change just the stored value.
    v.SetUserName("other");
    v.SetUserNickName("n");
    v.SetUserPassword("p");
    v.SetClientName("c");
    EXPECT_EQ(Sent(r), (std::vector<std::string>{
                           "<j type='status'><say>Busy</say></j>",
                           "<j type='status'><priority>-1</priority></j>",
                           "<j type='status'><priority>-1</priority></j>",
                           "<j type='status'><say>Busy</say></j>",
                       }));
    EXPECT_EQ(v.UserName(), "other");
    EXPECT_EQ(v.UserNickName(), "n");
    EXPECT_EQ(v.UserPassword(), "p");
    EXPECT_EQ(v.ClientName(), "c");
}

TEST(Component, SendNoteText)
{
    Online s;
    s.v.SendNote("bob@host", "Bobby", "t1", "high", "Hi", "Hello there");
    // Empty arguments still produce each child element and the name attribute, so the shape of a
    // message does not depend on its values.
    s.v.SendNote("", "", "", "", "", "");
    EXPECT_EQ(Sent(s.r), (std::vector<std::string>{
                             "<j type='message'><to name='Bobby'>bob@host</to><thread>t1</thread>"
                             "<priority>high</priority><subject>Hi</subject><say>Hello there</say></j>",
                             "<j type='message'><to name=''></to><thread></thread><priority></priority>"
                             "<subject></subject><say></say></j>",
                         }));
}

TEST(Component, SendNoteWhileLoggedOutIsDroppedForGood)
{
    TVoxlin v;
    Recorder r;
    r.Attach(v);
    // Four different requests are made while logged out. None may reach the handler now, and none
    // may be kept for later.
    v.SendNote("bob", "B", "t", "p", "s", "m");
    v.RequestGroups();
    v.AddToRoster("g", "u");
    v.RequestGroupRosters();
    EXPECT_TRUE(r.events.empty());
    v.SetUserName("alice");
    v.SetUserNickName("Al");
    // If an earlier request had been queued, its text would appear before, inside or behind the
    // login text. The exact comparison rules out all three.
    v.Login();
    EXPECT_EQ(r.events, std::vector<std::string>{"send:" + kDefaultLogin});
}

TEST(Component, WithoutHandlerTextIsDroppedAndLaterHandlerSeesOnlyLaterText)
{
    TVoxlin v;
    EXPECT_TRUE(v.Login());
    EXPECT_TRUE(v.LoggedIn());
    // With no handler attached this note is lost, although the component counts as logged in.
    // Keeping it would make "early" show up in front of "late" once the Recorder is attached.
    v.SendNote("bob", "", "", "", "", "early");
    Recorder r;
    r.Attach(v);
    v.SetClientStatus("late");
    EXPECT_EQ(r.events, std::vector<std::string>{"send:<j type='status'><say>late</say></j>"});
}

TEST(Component, DestructionSendsNothing)
{
    // The vector is declared outside the inner block so that it outlives the component; a handler
    // call made during destruction could still append to it.
    std::vector<std::string> sent;
    {
        TVoxlin v;
        v.SetOnSendData([&](TVoxlin*, AnsiString Data) { sent.push_back(Data); });
        v.Login();
        // Removes the login text. The component is still logged in when the block ends, so
        // anything found afterwards was sent by its destruction.
        sent.clear();
    }
    EXPECT_TRUE(sent.empty());
}

TEST(Component, RosterRequestTexts)
{
    Online s;
    s.v.RequestGroups();
    // The group list holds just its head at this point, and the head's empty name is requested
    // like any other: one element with group=''.
    s.v.RequestGroupRosters();
    s.v.AddGroup("A");
    s.v.AddGroup("B");
    // One call sends one piece with an element per group record, the head first and then A and B
    // in the order they were added.
    s.v.RequestGroupRosters();
    // Adding a user sends two elements together: the add itself and a request to read that same
    // group again, so the answer can bring the new entry.
    s.v.AddToRoster("online", "carol");
    EXPECT_EQ(Sent(s.r), (std::vector<std::string>{
                             "<j type='roster'><get/></j>",
                             "<j type='roster'><get group=''/></j>",
                             "<j type='roster'><get group=''/></j><j type='roster'><get group='A'/></j>"
                             "<j type='roster'><get group='B'/></j>",
                             "<j type='roster'><add group='online'>carol</add></j>"
                             "<j type='roster'><get group='online'/></j>",
                         }));
}

// ---- Encoding of outgoing values ------------------------------------------

TEST(Encoding, EncodeBodyAndEncodeAttribute)
{
    // One input with its expected form in a body and in an attribute. Both places encode the
    // ampersand and the angle brackets; an attribute also encodes both kinds of quote and doubles
    // each backslash.
    struct Row {
        const char* label;
        std::string in, body, attribute;
    };
    // In the row "reference stays text" the encoder replaces just the ampersand that is there and
    // does not recognise an existing reference: &amp;lt; turns into &amp;amp;lt;, which decodes to
    // the original again. The s suffix in the next row is needed because a plain literal would end
    // at the NUL byte.
    const Row rows[] = {
        {"empty", "", "", ""},
        {"plain", "plain text", "plain text", "plain text"},
        {"amp", "&", "&amp;", "&amp;"},
        {"lt gt", "<a>", "&lt;a&gt;", "&lt;a&gt;"},
        {"apostrophe", "I'm", "I'm", "I&apos;m"},
        {"double quote", "\"q\"", "\"q\"", "&quot;q&quot;"},
        {"backslash", "a\\b\\", "a\\b\\", "a\\\\b\\\\"},
        {"reference stays text", "&amp;lt;", "&amp;amp;lt;", "&amp;amp;lt;"},
        {"nul and high bytes", "a\0b\xff"s, "a\0b\xff"s, "a\0b\xff"s},
        {"line ends", "a\r\nb\nc", "a\r\nb\nc", "a\r\nb\nc"},
        {"all", "<'&\"\\>", "&lt;'&amp;\"\\&gt;", "&lt;&apos;&amp;&quot;\\\\&gt;"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TVoxlin::EncodeBody(row.in), row.body) << row.label;
        EXPECT_EQ(TVoxlin::EncodeAttribute(row.in), row.attribute) << row.label;
    }
}

TEST(Encoding, OutgoingTextsEncodeValuesForTheirPlace)
{
    Online s;
    // Logging out first lets the setters below store their values silently. The first text
    // captured is then a complete login made from all of them.
    s.v.Logout();
    s.r.events.clear();
    s.v.SetClientName("C<1>");
    s.v.SetUserName("u&'");
    s.v.SetUserPassword("p\"\\<");
    s.v.SetUserNickName("n>");
    s.v.SetClientStatus("it's <b>&");
    s.v.Login();
    s.v.SetClientStatus("x&y");
    // The same characters come out differently by position: in the name attribute O'Neil gets
    // &apos; and the backslash is doubled, while m'" in the say body passes through unchanged.
    s.v.SendNote("to&", "O'Neil \"\\\" <x>", "t<", "p&", "s>", "m'\"");
    s.v.AddToRoster("it's \\", "u<&>'");
    s.v.AddGroup("a'b");
    s.v.RequestGroupRosters();
    EXPECT_EQ(Sent(s.r),
              (std::vector<std::string>{
                  "<j type='connection'><type>client</type><ver>C&lt;1&gt;</ver><protocol>19981001</protocol></j>"
                  "<j type='login'><user>u&amp;'</user><pass>p\"\\&lt;</pass><nick>n&gt;</nick></j>"
                  "<j type='status'><say type='online'>it's &lt;b&gt;&amp;</say><priority>10</priority>"
                  "<status>normal</status></j>",
                  "<j type='status'><say>x&amp;y</say></j>",
                  "<j type='message'><to name='O&apos;Neil &quot;\\\\&quot; &lt;x&gt;'>to&amp;</to>"
                  "<thread>t&lt;</thread><priority>p&amp;</priority><subject>s&gt;</subject><say>m'\"</say></j>",
                  "<j type='roster'><add group='it&apos;s \\\\'>u&lt;&amp;&gt;'</add></j>"
                  "<j type='roster'><get group='it&apos;s \\\\'/></j>",
                  "<j type='roster'><get group=''/></j><j type='roster'><get group='a&apos;b'/></j>",
              }));
}

TEST(Encoding, InjectedElementsInAMessageStayText)
{
    // This text closes the message and goes on with a roster element of its own. Written raw, it
    // would be read as two elements instead of one.
    const std::string attack = "</say></j><j type='roster'><add group='x'>eve</add></j>";
    Online sender;
    sender.v.SendNote("bob", "", "", "", "", attack);
    ASSERT_EQ(sender.r.events.size(), 1u);
    const std::string wire = sender.r.events[0].substr(5);
    EXPECT_EQ(wire, "<j type='message'><to name=''>bob</to><thread></thread><priority></priority><subject></subject>"
                    "<say>&lt;/say&gt;&lt;/j&gt;&lt;j type='roster'&gt;&lt;add group='x'&gt;eve&lt;/add&gt;"
                    "&lt;/j&gt;</say></j>");

    // The receiving end sees one message holding the text, and nothing else.
    Online receiver;
    receiver.v.ReceiveData(wire);
    // The decoded text equals the original, the group list stayed empty and the buffer holds no
    // remainder, so no part of the text was taken for markup.
    EXPECT_EQ(receiver.r.events, std::vector<std::string>{voxlin_test::Said(attack)});
    EXPECT_TRUE(voxlin_test::GroupsOf(receiver.v).empty());
    EXPECT_EQ(receiver.v.ReceiveBuffer(), "");
}

namespace {

// Normalised line ends: a CR before every LF that lacks one.
std::string WithCrLf(std::string_view Text)
{
    std::string out;
    for (const char c : Text) {
        // The last character written decides, not the last one read. A CR LF pair passes
        // unchanged, while "\n\n" becomes "\r\n\r\n": after the first LF the output ends in LF, so
        // the second LF gets a CR of its own. A lone CR is left alone.
        if (c == '\n' && (out.empty() || out.back() != '\r'))
            out += '\r';
        out += c;
    }
    return out;
}

// The name and body are copies, but the attribute list belongs to a tag held in ReadBack::keep. A
// ReadChild must therefore not be used after its ReadBack is gone.
struct ReadChild {
    std::string name;
    const TVoxlin::attribute* attributes; // valid while the tag lives
    std::string body;                     // decoded
    std::string Attribute(std::string_view Name) const
    {
        // FindAttribute yields the value as it stands in the text, so it is decoded here to be
        // comparable with what was passed to the component.
        return TVoxlin::Unescape(TVoxlin::FindAttribute(attributes, Name));
    }
};

// Reads outgoing text back with the component's own scanner and decoder:
// for every element its type and its children, values decoded.
struct ReadBack {
    // The two vectors run in parallel: children[i] belongs to the element whose type is types[i].
    std::vector<std::string> types;
    std::vector<std::vector<ReadChild>> children;
    // Owns the child tags, and through them the attribute lists that the ReadChild records point
    // into.
    std::vector<std::unique_ptr<TVoxlin::tag>> keep;

    explicit ReadBack(std::string_view Text)
    {
        while (!Text.empty()) {
            TVoxlin::tag element;
            bool complete = false;
            // ScanElement returns what follows the element, so assigning it back to Text moves the
            // loop forward until nothing is left.
            Text = TVoxlin::ScanElement(element, complete, Text);
            EXPECT_TRUE(complete);
            EXPECT_EQ(element.name, "j");
            // A constructor cannot use the ASSERT macros, so the failed expectation is followed by
            // an explicit return. Going on after an incomplete element could loop without end.
            if (!complete)
                return;
            types.push_back(TVoxlin::FindAttribute(element.attributes.get(), "type"));
            children.emplace_back();
            // NextChild shortens this view with each child it reads and returns false when it
            // finds no further one.
            std::string_view rest = element.body;
            for (;;) {
                auto child = std::make_unique<TVoxlin::tag>();
                if (!TVoxlin::NextChild(*child, rest))
                    break;
                // This must come before the move into keep, which leaves child null. The pointer
                // stays valid because moving a unique_ptr does not move the tag it owns.
                children.back().push_back({child->name, child->attributes.get(), TVoxlin::Unescape(child->body)});
                keep.push_back(std::move(child));
            }
            // Anything left over would be text that was not read as a child, which outgoing
            // elements do not contain.
            EXPECT_TRUE(rest.empty());
        }
    }
};

const std::vector<std::string>& HardValues()
{
    // The values imitate markup at its edges: quotes, a final backslash that ends up right before
    // a closing quote, a slash at the end of a value, references, and whole elements. "\0"s is a
    // string of one NUL byte and so differs from the empty first value.
    static const std::vector<std::string> values = {
        "",
        "plain",
        "I'm Online now",
        "<",
        ">",
        "&",
        "'",
        "\"",
        "\\",
        "a\\",
        "\\'",
        "'/",
        "x/",
        "/",
        "=",
        "a=b c='d'",
        " lead and trail ",
        "&amp;",
        "&lt;x&gt;",
        "&apos;&quot;",
        "&AMP;&#60;&",
        "</say></j><j type='roster'><add group='x'>eve</add></j>",
        "<j type='message'><say>x</say></j>",
        "</to></j>",
        "a\0b"s,
        "\0"s,
        "tab\there",
        "line\nbreak",
        "cr\r\nlf",
        "lone\rcr",
        "\n\n",
        "\xff\x80\x7f",
    };
    return values;
}

} // namespace

TEST(Encoding, EveryOutgoingValueReadsBackUnchanged)
{
    for (const auto& value : HardValues()) {
        SCOPED_TRACE(::testing::PrintToString(value));
        // Values come back with normalised line ends, so this is the one permitted difference
        // between what was set and what is read.
        const std::string expected = WithCrLf(value);
        Recorder r;
        TVoxlin v;
        r.Attach(v);
        v.SetClientName(value);
        v.SetUserName(value);
        v.SetUserPassword(value);
        v.SetUserNickName(value);
        v.SetClientStatus(value);
        v.SetClientPriority(-42);
        v.Login();
        v.SetClientStatus(value);
        v.SetClientPriority(INT_MIN);
        v.SendNote(value, value, value, value, value, value);
        v.AddToRoster(value, value);
        v.AddGroup(value);
        // This has to run before RequestGroups(), which empties the group list; in the other order
        // the added group would be missing from the batch.
        v.RequestGroupRosters();
        v.RequestGroups();
        v.Logout();

        // The texts are joined without separators, so the scanner alone must find where one
        // element ends and the next begins.
        std::string wire;
        for (const auto& text : Sent(r))
            wire += text;
        const ReadBack back(wire);
        // The batch after AddGroup holds the head, then the group if it was added.
        const bool added = !value.empty() && value != "_all";
        // The three status elements come from the login, the status write and the priority write.
        // The first two roster elements are the add and its re-read, and the third is the request
        // for the head's empty name.
        std::vector<std::string> types = {"connection", "login", "status", "status", "status", "message",
                                          "roster",     "roster", "roster"};
        if (added)
            types.push_back("roster");
        types.insert(types.end(), {"roster", "logout"});
        // The checks below address elements by position, so a wrong number or order has to end the
        // test here.
        ASSERT_EQ(back.types, types);
        const auto& c = back.children;
        // The assertion leaves just this lambda, so a wrong child count skips the comparison of
        // that one element. Both lists passed in must have the same length.
        auto check = [&](std::size_t element, std::vector<std::string> names, std::vector<std::string> bodies) {
            ASSERT_EQ(c[element].size(), names.size()) << back.types[element];
            for (std::size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(c[element][i].name, names[i]);
                EXPECT_EQ(c[element][i].body, bodies[i]) << names[i];
            }
        };
        check(0, {"type", "ver", "protocol"}, {"client", expected, "19981001"});
        check(1, {"user", "pass", "nick"}, {expected, expected, expected});
        check(2, {"say", "priority", "status"}, {expected, "-42", "normal"});
        EXPECT_EQ(c[2][0].Attribute("type"), "online");
        check(3, {"say"}, {expected});
        check(4, {"priority"}, {"-2147483648"});
        check(5, {"to", "thread", "priority", "subject", "say"}, {expected, expected, expected, expected, expected});
        EXPECT_EQ(c[5][0].Attribute("name"), expected);
        check(6, {"add"}, {expected});
        EXPECT_EQ(c[6][0].Attribute("group"), expected);
        check(7, {"get"}, {""});
        EXPECT_EQ(c[7][0].Attribute("group"), expected);
        check(8, {"get"}, {""});
        EXPECT_EQ(c[8][0].Attribute("group"), "");
        if (added) {
            check(9, {"get"}, {""});
            EXPECT_EQ(c[9][0].Attribute("group"), expected);
        }
        // With the extra group there are 12 elements, the plain roster request at index 10 and the
        // logout at 11. Without it, as for the empty value, there are 11 and both move down by
        // one.
        check(added ? 10 : 9, {"get"}, {""});
        check(back.types.size() - 1, {}, {});
    }
}

TEST(Encoding, SentNoteReachesAReceiverUnchanged)
{
    for (const auto& value : HardValues()) {
        SCOPED_TRACE(::testing::PrintToString(value));
        Online sender;
        // The four suffixes make thread, priority, subject and text differ from one another, so
        // two swapped fields would be noticed. They also keep these fields non-empty when the
        // value itself is empty.
        sender.v.SendNote(value, value, value + "t", value + "p", value + "s", value + "m");
        ASSERT_EQ(sender.r.events.size(), 1u);
        Online receiver;
        receiver.v.ReceiveData(sender.r.events[0].substr(5));
        // The receiver reads "to" as an unknown child: From and the nickname
        // stay empty.
        EXPECT_EQ(receiver.r.events,
                  std::vector<std::string>{"note:|||" + WithCrLf(value + "t") + "|" + WithCrLf(value + "p") + "|" +
                                           WithCrLf(value + "s") + "|" + WithCrLf(value + "m")});
    }
}

// ---- The flush -------------------------------------------------------------

TEST(Flush, OperationStartedInsideOnSendDataSendsOnlyItsOwnText)
{
    TVoxlin v;
    std::vector<std::string> sent;
    int depth = 0;
    v.SetOnSendData([&](TVoxlin* Sender, AnsiString Data) {
        sent.push_back(Data);
        // Restricts the nested calls to the first text. Without this condition each nested send
        // would call the handler again and start two more.
        if (sent.size() == 1) {
            ++depth;
            // The login text is being delivered while this runs. It must already have been taken
            // out of the pending output, or the flush of this note would deliver it a second time.
            Sender->SendNote("bob", "", "", "", "", "from inside");
            Sender->SetClientStatus("inside");
            --depth;
        }
    });
    v.SetUserName("alice");
    v.SetUserNickName("Al");
    v.Login();
    // A request made after the nested calls must again carry only its own element, with nothing
    // left from the operations inside the handler.
    v.RequestGroups();
    EXPECT_EQ(sent, (std::vector<std::string>{
                        kDefaultLogin,
                        "<j type='message'><to name=''>bob</to><thread></thread><priority></priority>"
                        "<subject></subject><say>from inside</say></j>",
                        "<j type='status'><say>inside</say></j>",
                        "<j type='roster'><get/></j>",
                    }));
}

TEST(Flush, LogoutInsideOnSendDataStopsFurtherText)
{
    TVoxlin v;
    std::vector<std::string> sent;
    v.SetOnSendData([&](TVoxlin* Sender, AnsiString Data) {
        sent.push_back(Data);
        // The logout element passes through this same handler while Logout() is running. It does
        // not contain the searched text, so Logout() is not called a second time.
        if (Data.find("<say>bye</say>") != std::string::npos) {
            EXPECT_TRUE(Sender->Logout());
        }
    });
    v.Login();
    sent.clear();
    v.SendNote("bob", "", "", "", "", "bye");
    // The handler has already logged out by now, so this note is dropped. That leaves two texts:
    // the first note and the logout element.
    v.SendNote("bob", "", "", "", "", "after");
    EXPECT_FALSE(v.LoggedIn());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], "<j type='logout'></j>");
}
