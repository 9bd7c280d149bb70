// ReceiveData on arbitrary bytes cut into arbitrary pieces. The first byte
// says how many piece sizes follow (its low three bits; none: one byte a
// piece), bit 3 makes every handler run a nested empty intake, bit 4 makes
// every handler set all four events afresh (its own included) and then go
// on using what it captured, and 0xFF first pushes the buffer to its limit.
// The rest is the stream.
//
// Checked: the buffer never holds more than its limit; the chains and their
// indexes agree; the events and the waiting text are those of a plain
// reading of the intake and dispatch rules that rescans its whole buffer on
// every piece; and, for streams where no element stands inside an element
// that the intake drops, the events are the same as for the stream fed whole.
#include "Check.h"
#include "Reference.h"

#include <TVoxlin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

namespace {

std::string Field(std::string_view Text) { return std::to_string(Text.size()) + ':' + std::string(Text); }

struct TRun {
    TVoxlin voxlin;
    std::vector<std::string> events;
    bool nested = false;
    bool replacing = false;
    std::size_t raised = 0;

    TRun(bool Nested, bool Replacing) : nested(Nested), replacing(Replacing)
    {
        voxlin.Login();
        SetHandlers();
    }

    // Each handler reads its captured state after Event, which may have set
    // all four events anew.
    void SetHandlers()
    {
        voxlin.SetOnSendData([this](TVoxlin* Sender, AnsiString Data) {
            Event(Sender, "send " + Field(Data));
            ++raised;
        });
        voxlin.SetOnServerInfo([this](TVoxlin* Sender, AnsiString Version, AnsiString Protocol) {
            Event(Sender, "info " + Field(Version) + Field(Protocol));
            ++raised;
        });
        voxlin.SetOnNewNote([this](TVoxlin* Sender, AnsiString From, AnsiString Nick, AnsiString Ext,
                                   AnsiString Thread, AnsiString Priority, AnsiString Subject, AnsiString Message) {
            Event(Sender, "note " + Field(From) + Field(Nick) + Field(Ext) + Field(Thread) + Field(Priority) +
                              Field(Subject) + Field(Message));
            ++raised;
        });
        voxlin.SetOnRosterUpdate([this](TVoxlin* Sender) {
            Event(Sender, "update " + Lists());
            ++raised;
        });
    }

    void Event(TVoxlin* Sender, std::string Text)
    {
        FUZZ_CHECK(Sender == &voxlin);
        events.push_back(std::move(Text));
        if (replacing)
            SetHandlers();
        if (nested)
            voxlin.ReceiveData({});
    }

    void Feed(std::string_view Piece)
    {
        voxlin.ReceiveData(Piece);
        FUZZ_CHECK(voxlin.ReceiveBuffer().size() <= TVoxlin::MaxReceiveBuffer);
    }

    std::string Lists() const
    {
        TStringList groups;
        voxlin.GetGroups(groups);
        std::string text;
        for (const auto& group : groups) {
            TStringList users;
            voxlin.GetGroupUsers(group, users);
            text += Field(group);
            for (const auto& user : users)
                text += Field(user);
            text += ';';
        }
        return text;
    }

    // The chains in their order of record against what the queries report.
    void CheckLists() const
    {
        TStringList groups;
        voxlin.GetGroups(groups);
        std::vector<std::string> chain;
        std::set<std::string> names;
        FUZZ_CHECK(voxlin.Groups() && voxlin.Groups()->name.empty());
        for (const TVoxlin::group* g = voxlin.Groups()->next.get(); g; g = g->next.get()) {
            FUZZ_CHECK(!g->name.empty() && g->name != "_all" && names.insert(g->name).second);
            chain.push_back(g->name);
        }
        FUZZ_CHECK(groups == chain);

        std::set<std::pair<std::string, std::string>> pairs;
        std::set<std::string> filed;
        const TVoxlin::roster* head = voxlin.Roster();
        FUZZ_CHECK(head && head->groupname.empty() && head->username.empty());
        for (const TVoxlin::roster* r = head->next.get(); r; r = r->next.get()) {
            FUZZ_CHECK(pairs.insert({r->groupname, r->username}).second);
            filed.insert(r->groupname);
        }
        for (const auto& group : filed) {
            TStringList users, expected;
            voxlin.GetGroupUsers(group, users);
            if (!group.empty())
                for (const TVoxlin::roster* r = head->next.get(); r; r = r->next.get())
                    if (r->groupname == group)
                        expected.push_back(r->username);
            FUZZ_CHECK(users == expected);
        }
    }
};

// The intake and the dispatch read straight from the rules: every piece
// rescans the whole buffer; the lists are plain vectors.
class TReference {
public:
    std::vector<std::string> events;
    std::string buffer;

    void Receive(std::string_view Piece)
    {
        buffer += Piece;
        for (;;) {
            const std::size_t lt = buffer.find('<');
            if (lt == std::string::npos) {
                buffer.clear();
                break;
            }
            buffer.erase(0, lt);
            std::string input = buffer;
            const ref::Head head = ref::TakeHead(input);
            if (!head.closed) {
                if (head.name != "j" && !head.name.empty())
                    buffer.clear();
                break;
            }
            if (head.name != "j") {
                if (!head.name.empty() && !head.selfClosing) {
                    const std::size_t close = input.find("</" + head.name + ">");
                    if (close != std::string::npos)
                        input.erase(0, close + head.name.size() + 3);
                }
                buffer = input;
                continue;
            }
            std::string body;
            if (!head.selfClosing) {
                const std::size_t close = input.find("</j>");
                if (close == std::string::npos)
                    break;
                body = input.substr(0, close);
                input.erase(0, close + 4);
            }
            buffer = input;
            Dispatch(ref::ParseAttributes(head.attributes), body);
        }
        if (buffer.size() > TVoxlin::MaxReceiveBuffer)
            buffer.clear();
    }

    std::string Lists() const
    {
        std::string text;
        for (const auto& group : FGroups) {
            text += Field(group);
            for (const auto& [g, user] : FRoster)
                if (g == group)
                    text += Field(user);
            text += ';';
        }
        return text;
    }

private:
    static std::string Find(const std::vector<ref::Attribute>& List, std::string_view Name)
    {
        for (const auto& pair : List)
            if (pair.name == Name)
                return pair.value;
        return {};
    }

    // Calls Child for every complete child of Body, up to the first that is not.
    template <class F>
    static void Walk(std::string Body, F&& Child)
    {
        for (;;) {
            ref::Tag child;
            bool complete = false;
            Body = ref::ScanElement(child, complete, Body);
            if (!complete)
                break;
            Child(child);
        }
    }

    void Dispatch(const std::vector<ref::Attribute>& Attributes, const std::string& Body)
    {
        using ref::Unescape;
        const std::string type = Find(Attributes, "type");
        if (type == "connection") {
            std::string version, protocol;
            Walk(Body, [&](const ref::Tag& c) {
                if (c.name == "ver")
                    version = c.body;
                else if (c.name == "protocol")
                    protocol = c.body;
            });
            events.push_back("info " + Field(Unescape(version)) + Field(Unescape(protocol)));
        } else if (type == "message") {
            std::string from, nick, ext, thread, priority, subject, message;
            Walk(Body, [&](const ref::Tag& c) {
                if (c.name == "from") {
                    from = c.body;
                    nick = Find(c.attributes, "name");
                } else if (c.name == "subject") {
                    subject = c.body;
                } else if (c.name == "thread") {
                    thread = c.body;
                } else if (c.name == "say") {
                    message = c.body;
                } else if (c.name == "ext") {
                    ext = c.body;
                } else if (c.name == "priority") {
                    priority = c.body;
                }
            });
            events.push_back("note " + Field(Unescape(from)) + Field(Unescape(nick)) + Field(Unescape(ext)) +
                             Field(Unescape(thread)) + Field(Unescape(priority)) + Field(Unescape(subject)) +
                             Field(Unescape(message)));
        } else if (type == "roster") {
            bool listing = false;
            Walk(Body, [&](const ref::Tag& c) {
                const bool group = c.name == "group";
                const std::string name = group ? Find(c.attributes, "name") : std::string();
                if (!group || c.body.empty()) {
                    listing = true;
                    AddGroup(Unescape(name));
                } else {
                    AddEntry(Unescape(name), Unescape(c.body));
                }
            });
            if (listing) {
                FRoster.clear();
                std::string text = "<j type='roster'><get group=''/></j>";
                for (const auto& group : FGroups)
                    text += "<j type='roster'><get group='" + ref::EncodeAttribute(group) + "'/></j>";
                events.push_back("send " + Field(text));
            } else {
                events.push_back("update " + Lists());
            }
        }
    }

    void AddGroup(const std::string& Name)
    {
        if (!Name.empty() && Name != "_all" && std::find(FGroups.begin(), FGroups.end(), Name) == FGroups.end())
            FGroups.push_back(Name);
    }

    void AddEntry(const std::string& Group, const std::string& User)
    {
        const std::pair<std::string, std::string> entry{Group, User};
        if ((Group.empty() && User.empty()) || std::find(FRoster.begin(), FRoster.end(), entry) != FRoster.end())
            return;
        FRoster.push_back(entry);
        AddGroup(Group);
    }

    std::vector<std::string> FGroups;
    std::vector<std::pair<std::string, std::string>> FRoster;
};

// The waiting text as the rules keep it: text before the first '<' may
// already be gone.
std::string_view Waiting(std::string_view Buffer)
{
    const std::size_t lt = Buffer.find('<');
    return lt == std::string_view::npos ? std::string_view() : Buffer.substr(lt);
}

// Walks the stream as a whole-stream intake does and tells whether some
// element that it drops holds a '<' in its head or body: fed in pieces, such
// an element may be dropped head first and its inside read as elements.
bool DropsNestedElement(std::string Stream)
{
    for (;;) {
        const std::size_t lt = Stream.find('<');
        if (lt == std::string::npos)
            return false;
        Stream.erase(0, lt);
        std::string input = Stream;
        const ref::Head head = ref::TakeHead(input);
        if (!head.closed)
            return false; // waits, or is dropped with everything after it
        const std::string headText = Stream.substr(1, Stream.size() - input.size() - 1);
        if (head.name.empty()) {
            Stream = input;
            continue;
        }
        if (head.name != "j") {
            if (headText.find('<') != std::string::npos)
                return true;
            if (!head.selfClosing) {
                const std::size_t close = input.find("</" + head.name + ">");
                if (close != std::string::npos) {
                    if (input.substr(0, close).find('<') != std::string::npos)
                        return true;
                    input.erase(0, close + head.name.size() + 3);
                }
            }
            Stream = input;
            continue;
        }
        if (head.selfClosing) {
            Stream = input;
            continue;
        }
        const std::size_t close = input.find("</j>");
        if (close == std::string::npos)
            return false;
        Stream = input.substr(close + 4);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    if (Size == 0)
        return 0;
    const bool overflow = Data[0] == 0xFF;
    const bool nested = (Data[0] & 0x08) != 0;
    const bool replacing = !overflow && (Data[0] & 0x10) != 0;
    const std::size_t count = Data[0] & 0x07;
    if (Size < 1 + count)
        return 0;
    std::vector<std::size_t> sizes(Data + 1, Data + 1 + count);
    if (sizes.empty() || std::all_of(sizes.begin(), sizes.end(), [](std::size_t s) { return s == 0; }))
        sizes.push_back(1);
    const std::string_view stream(reinterpret_cast<const char*>(Data) + 1 + count, Size - 1 - count);

    TRun pieces(nested, replacing);
    if (overflow) {
        // An element that never ends, cut so that the stream's first bytes
        // land on either side of the limit.
        const std::string filler(64 * 1024, 'x');
        pieces.Feed("<j>");
        std::size_t fed = 3;
        const std::size_t target = TVoxlin::MaxReceiveBuffer - 64 + stream.size() % 128;
        while (fed < target) {
            const std::size_t n = std::min(filler.size(), target - fed);
            pieces.Feed(std::string_view(filler).substr(0, n));
            fed += n;
        }
    }
    TReference reference;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
        pieces.Feed(stream.substr(at, n));
        if (!overflow) {
            reference.Receive(stream.substr(at, n));
            FUZZ_CHECK(Waiting(pieces.voxlin.ReceiveBuffer()) == reference.buffer);
        }
        at += n;
    }
    pieces.Feed({});
    FUZZ_CHECK(pieces.raised == pieces.events.size());
    pieces.CheckLists();
    if (overflow)
        return 0;
    FUZZ_CHECK(pieces.events == reference.events);
    FUZZ_CHECK(pieces.Lists() == reference.Lists());

    TRun whole(nested, replacing);
    whole.Feed(stream);
    whole.CheckLists();
    if (!DropsNestedElement(std::string(stream))) {
        FUZZ_CHECK(pieces.events == whole.events);
        FUZZ_CHECK(pieces.Lists() == whole.Lists());
    }
    return 0;
}
