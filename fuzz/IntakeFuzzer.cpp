// ReceiveData on arbitrary bytes cut into arbitrary pieces. The first byte
// says how many piece sizes follow (its low three bits; none: one byte a
// piece), bit 3 makes every handler run a nested empty intake, bit 4 makes
// every handler set all four events afresh (its own included) and then go
// on using what it captured, and 0xFF first pushes the buffer to its limit.
// The rest is the stream.
//
// Checked: the buffer never holds more than its limit; the chains and their
// indexes agree; the events and the waiting text are those of the plain
// reading of the intake and dispatch rules in Reference.h, which rescans its
// whole buffer on every piece; and, for streams where no element stands inside an element
// that the intake drops, the events are the same as for the stream fed whole.
#include "Check.h"
#include "Reference.h"

#include <TVoxlin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

namespace {

using ref::Field;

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
    ref::Client reference; // the plain reading of Reference.h
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
        pieces.Feed(stream.substr(at, n));
        if (!overflow) {
            reference.Receive(stream.substr(at, n));
            FUZZ_CHECK(Waiting(pieces.voxlin.ReceiveBuffer()) == reference.intake.buffer);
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
