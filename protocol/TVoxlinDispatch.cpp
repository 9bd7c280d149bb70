// The dispatch of complete `j` elements to the lists and the events.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

using voxlin_text::CountWork;
using voxlin_text::ScanView;
using voxlin_text::TElementView;

namespace {

// What a character means to the fast paths below: quoting (a quote or a
// backslash, which the attribute parser treats specially) or decoding (an
// '&' or a LF, which Unescape rewrites).
constexpr unsigned char kQuoting = 1, kDecoding = 2;
constexpr auto kCharClass = [] {
    std::array<unsigned char, 256> table{};
    table['\''] = table['"'] = table['\\'] = kQuoting;
    table['&'] = table['\n'] = kDecoding;
    return table;
}();

// The value of the first attribute named Name in an attribute text, as
// FindAttribute(ParseAttributes(Text), Name) gives it. The common shape, a
// single pair Name='value' with nothing to unquote, is viewed in Text; any
// other text goes through the attribute parser into Storage.
// Decoding, when given, tells whether the value holds anything that Unescape
// rewrites (always true for a value that went through the parser).
std::string_view AttributeView(std::string_view Text, std::string_view Name, AnsiString& Storage,
                               bool* Decoding = nullptr)
{
    if (Decoding)
        *Decoding = true;
    CountWork(Text.size());
    if (Text.size() > Name.size() + 3 && Text.starts_with(Name) && Text[Name.size()] == '=') {
        const char quote = Text[Name.size() + 1];
        const std::string_view value = Text.substr(Name.size() + 2, Text.size() - Name.size() - 3);
        unsigned char classes = 0;
        for (const char c : value)
            classes |= kCharClass[static_cast<unsigned char>(c)];
        if ((quote == '\'' || quote == '"') && (Text.back() == '\'' || Text.back() == '"') && !(classes & kQuoting)) {
            if (Decoding)
                *Decoding = classes & kDecoding;
            return value;
        }
    }
    const auto list = TVoxlin::ParseAttributes(Text);
    Storage = TVoxlin::FindAttribute(list.get(), Name);
    return Storage;
}

AnsiString AttributeValue(std::string_view Text, std::string_view Name)
{
    AnsiString storage;
    return AnsiString(AttributeView(Text, Name, storage));
}

// Text decoded as Unescape decodes it: Text itself when there is nothing to
// decode, else the decoded text in Storage.
std::string_view Decoded(std::string_view Text, AnsiString& Storage)
{
    CountWork(Text.size());
    if (std::none_of(Text.begin(), Text.end(), [](char c) { return kCharClass[static_cast<unsigned char>(c)] & kDecoding; }))
        return Text;
    Storage = TVoxlin::Unescape(Text);
    return Storage;
}

} // namespace

void TVoxlin::DispatchElement(const tag& Element)
{
    Dispatch(FindAttribute(Element.attributes.get(), "type"), Element.body);
}

void TVoxlin::DispatchHead(std::string_view Attributes, std::string_view Body)
{
    AnsiString storage;
    Dispatch(AttributeView(Attributes, "type", storage), Body);
}

void TVoxlin::Dispatch(std::string_view Type, std::string_view Body)
{
    if (Type == "connection")
        DispatchConnection(Body);
    else if (Type == "message")
        DispatchMessage(Body);
    else if (Type == "roster")
        DispatchRoster(Body);
    // "status", other types and a missing type cause nothing.
}

void TVoxlin::DispatchConnection(std::string_view Body)
{
    std::string_view version, protocol;
    TElementView child;
    while (Body = ScanView(child, Body), child.complete) {
        if (child.name == "ver")
            version = child.body;
        else if (child.name == "protocol")
            protocol = child.body;
    }
    if (FOnServerInfo)
        Raise(FOnServerInfo, Unescape(version), Unescape(protocol));
}

void TVoxlin::DispatchMessage(std::string_view Body)
{
    std::string_view from, fromAttributes, subject, thread, message, ext, priority;
    TElementView child;
    while (Body = ScanView(child, Body), child.complete) {
        if (child.name == "from") {
            from = child.body;
            fromAttributes = child.attributes;
        } else if (child.name == "subject") {
            subject = child.body;
        } else if (child.name == "thread") {
            thread = child.body;
        } else if (child.name == "say") {
            message = child.body;
        } else if (child.name == "ext") {
            ext = child.body;
        } else if (child.name == "priority") {
            priority = child.body;
        }
    }
    if (FOnNewNote)
        Raise(FOnNewNote, Unescape(from), Unescape(AttributeValue(fromAttributes, "name")), Unescape(ext),
              Unescape(thread), Unescape(priority), Unescape(subject), Unescape(message));
}

void TVoxlin::DispatchRoster(std::string_view Body)
{
    bool listing = false;
    TElementView child;
    // Each entry is added once the next one is read, so that its user table
    // is on its way from memory meanwhile. The values that are not views
    // live in one of two storages, the pending entry's and the next one's.
    AnsiString storage[2][3];
    int current = 0;
    TEntry pending{};
    bool isPending = false;
    while (Body = ScanView(child, Body), child.complete) {
        AnsiString* store = storage[current];
        const bool isGroup = child.name == "group";
        std::string_view groupName;
        if (isGroup) {
            bool decoding = true;
            groupName = AttributeView(child.attributes, "name", store[0], &decoding);
            if (decoding)
                groupName = Decoded(groupName, store[1]);
        }
        if (!isGroup || child.body.empty()) {
            if (isPending)
                AddEntry(pending);
            isPending = false;
            listing = true;
            AddGroupHashed(groupName, HashName(groupName));
            continue;
        }
        const std::string_view user = Decoded(child.body, store[2]);
        TEntry entry{groupName, user, HashName(groupName), static_cast<std::uint32_t>(HashName(user))};
        PrefetchEntry(entry);
        if (isPending)
            AddEntry(pending);
        pending = entry;
        isPending = true;
        current ^= 1;
    }
    if (isPending)
        AddEntry(pending);
    if (listing)
        RequestGroupRosters();
    else if (FOnRosterUpdate)
        Raise(FOnRosterUpdate);
}
