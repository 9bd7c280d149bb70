#include "TVoxlin.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr std::string_view kCloseJ = "</j>";

// Releases a chain from its front, one record at a time, so that a long
// chain never unwinds through nested destructors.
template <typename Record>
void ReleaseChain(std::unique_ptr<Record>& Head)
{
    while (Head)
        Head = std::move(Head->next);
}

void DropSpaces(std::string_view& Text)
{
    std::size_t n = 0;
    while (n < Text.size() && Text[n] == ' ')
        ++n;
    Text.remove_prefix(n);
}

// The head of an element at the front of a text: "<", spaces, the name,
// spaces, the attribute text, ">". Views point into the scanned text.
struct THead {
    std::string_view name;
    std::string_view attributes; // without a self-closing '/'
    bool closed = false;         // the '>' was found
    bool selfClosing = false;
    std::size_t end = 0;         // offset just past the '>' (closed heads only)
};

// Scans the head that begins at Text[0] == '<'.
THead ScanHead(std::string_view Text)
{
    THead head;
    std::string_view in = Text.substr(1);
    DropSpaces(in);
    std::size_t nameLen = 0;
    while (nameLen < in.size() && in[nameLen] != ' ' && in[nameLen] != '/' && in[nameLen] != '>')
        ++nameLen;
    head.name = in.substr(0, nameLen);
    in.remove_prefix(nameLen);
    DropSpaces(in);
    const std::size_t gt = in.find('>');
    head.attributes = in.substr(0, gt);
    if (gt == std::string_view::npos)
        return head;
    head.closed = true;
    head.end = static_cast<std::size_t>(in.data() - Text.data()) + gt + 1;
    if (!head.attributes.empty() && head.attributes.back() == '/') {
        head.selfClosing = true;
        head.attributes.remove_suffix(1);
    }
    return head;
}

std::string CloseTag(std::string_view Name)
{
    std::string close;
    close.reserve(Name.size() + 3);
    close.append("</").append(Name).append(">");
    return close;
}

// One element scanned as views into the text: what ScanElement stores, before
// anything is copied or parsed.
struct TElementView {
    std::string_view name;
    std::string_view attributes;
    std::string_view body;
    bool complete = false;
};

// The rules of ScanElement; returns the rest.
std::string_view ScanView(TElementView& Element, std::string_view Text)
{
    Element = {};
    const std::size_t lt = Text.find('<');
    if (lt == std::string_view::npos)
        return {};
    std::string_view in = Text.substr(lt);
    const THead head = ScanHead(in);
    Element.name = head.name;
    Element.attributes = head.attributes;
    if (!head.closed)
        return {};
    in.remove_prefix(head.end);
    Element.complete = true;
    if (head.selfClosing)
        return in;
    // The close tag "</" name ">", found without building it.
    for (std::size_t p = in.find("</"); p != std::string_view::npos; p = in.find("</", p + 1)) {
        const std::string_view after = in.substr(p + 2);
        if (after.size() > head.name.size() && after[head.name.size()] == '>' && after.starts_with(head.name)) {
            Element.body = in.substr(0, p);
            return in.substr(p + 3 + head.name.size());
        }
    }
    Element.complete = false;
    return in;
}

// The value of the first attribute named Name in an attribute text. The
// common shape, a single pair Name='value' with nothing to unquote, is read
// directly; any other text goes through the attribute parser.
AnsiString AttributeValue(std::string_view Text, std::string_view Name)
{
    if (Text.size() > Name.size() + 3 && Text.starts_with(Name) && Text[Name.size()] == '=') {
        const char quote = Text[Name.size() + 1];
        const std::string_view value = Text.substr(Name.size() + 2, Text.size() - Name.size() - 3);
        if ((quote == '\'' || quote == '"') && (Text.back() == '\'' || Text.back() == '"') &&
            std::none_of(value.begin(), value.end(), [](char c) { return c == '\'' || c == '"' || c == '\\'; }))
            return AnsiString(value);
    }
    const auto list = TVoxlin::ParseAttributes(Text);
    return TVoxlin::FindAttribute(list.get(), Name);
}

// Appends Text with the given characters replaced by their references.
template <bool Attribute>
void AppendEncoded(std::string& Out, std::string_view Text)
{
    for (const char c : Text) {
        switch (c) {
        case '&': Out += "&amp;"; break;
        case '<': Out += "&lt;"; break;
        case '>': Out += "&gt;"; break;
        case '\'':
            if (Attribute) Out += "&apos;"; else Out += c;
            break;
        case '"':
            if (Attribute) Out += "&quot;"; else Out += c;
            break;
        case '\\':
            if (Attribute) Out += "\\\\"; else Out += c;
            break;
        default: Out += c;
        }
    }
}

// Builders for outgoing elements: every value goes in encoded for its place.
std::string& Body(std::string& Out, std::string_view Value)
{
    AppendEncoded<false>(Out, Value);
    return Out;
}

std::string& Attr(std::string& Out, std::string_view Value)
{
    AppendEncoded<true>(Out, Value);
    return Out;
}

} // namespace

// ---- Records ---------------------------------------------------------------

TVoxlin::attribute::~attribute() { ReleaseChain(next); }
TVoxlin::roster::~roster() { ReleaseChain(next); }
TVoxlin::group::~group() { ReleaseChain(next); }

// ---- Life ------------------------------------------------------------------

TVoxlin::TVoxlin()
{
    ResetRoster();
    ResetGroups();
}

TVoxlin::~TVoxlin() = default;

// ---- Output ----------------------------------------------------------------

void TVoxlin::FlushOutput()
{
    // The text leaves the buffer before the handler runs, so that an
    // operation started from the handler sends only its own text.
    AnsiString data = std::move(FOutputBuffer);
    FOutputBuffer.clear();
    if (FOnSendData && FLoggedIn)
        FOnSendData(this, std::move(data));
}

bool TVoxlin::Login()
{
    if (FLoggedIn)
        return false;
    FLoggedIn = true;
    std::string& out = FOutputBuffer;
    out += "<j type='connection'><type>client</type><ver>";
    Body(out, FClientName) += "</ver><protocol>";
    Body(out, FProtocolVersion) += "</protocol></j>";
    out += "<j type='login'><user>";
    Body(out, FUserName) += "</user><pass>";
    Body(out, FUserPassword) += "</pass><nick>";
    Body(out, FUserNickName) += "</nick></j>";
    out += "<j type='status'><say type='online'>";
    Body(out, FClientStatus) += "</say><priority>";
    out += std::to_string(FClientPriority);
    out += "</priority><status>normal</status></j>";
    FlushOutput();
    return true;
}

bool TVoxlin::Logout()
{
    if (!FLoggedIn)
        return false;
    FOutputBuffer += "<j type='logout'></j>";
    FlushOutput();
    FLoggedIn = false;
    ResetRoster();
    ResetGroups();
    return true;
}

void TVoxlin::SetClientStatus(AnsiString Value)
{
    FClientStatus = std::move(Value);
    if (!FLoggedIn)
        return;
    FOutputBuffer += "<j type='status'><say>";
    Body(FOutputBuffer, FClientStatus) += "</say></j>";
    FlushOutput();
}

void TVoxlin::SetClientPriority(int Value)
{
    FClientPriority = Value;
    if (!FLoggedIn)
        return;
    FOutputBuffer += "<j type='status'><priority>";
    FOutputBuffer += std::to_string(FClientPriority);
    FOutputBuffer += "</priority></j>";
    FlushOutput();
}

void TVoxlin::SendNote(AnsiString To, AnsiString ToNickName, AnsiString Thread, AnsiString Priority,
                       AnsiString Subject, AnsiString Message)
{
    std::string& out = FOutputBuffer;
    out += "<j type='message'><to name='";
    Attr(out, ToNickName) += "'>";
    Body(out, To) += "</to><thread>";
    Body(out, Thread) += "</thread><priority>";
    Body(out, Priority) += "</priority><subject>";
    Body(out, Subject) += "</subject><say>";
    Body(out, Message) += "</say></j>";
    FlushOutput();
}

// ---- Roster ----------------------------------------------------------------

void TVoxlin::ResetRoster()
{
    FRosterIndex.clear();
    FLastGroup = {};
    FPairSlots = {};
    FPairCount = 0;
    ReleaseChain(FRoster);
    FRoster = std::make_unique<roster>();
    FRosterTail = FRoster.get();
    ++FRosterGeneration;
}

void TVoxlin::ResetGroups()
{
    FGroupNames.clear();
    FLastGroup = {};
    ReleaseChain(FGroups);
    FGroups = std::make_unique<group>();
    FGroupsTail = FGroups.get();
}

void TVoxlin::AddGroup(AnsiString Name)
{
    // The empty name is the head's; "_all" is never a group of its own.
    if (Name.empty() || Name == "_all" || FGroupNames.contains(Name))
        return;
    FGroupsTail->next = std::make_unique<group>();
    FGroupsTail = FGroupsTail->next.get();
    FGroupsTail->name = std::move(Name);
    FGroupNames.insert(FGroupsTail->name);
}

std::size_t PairHash(std::size_t GroupHash, std::string_view User)
{
    const std::size_t h = std::hash<std::string_view>{}(User);
    return h ^ (GroupHash + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool TVoxlin::FindPair(std::size_t Hash, std::string_view Group, std::string_view User) const
{
    if (FPairSlots.empty())
        return false;
    const std::size_t mask = FPairSlots.size() - 1;
    for (std::size_t i = Hash & mask; FPairSlots[i].entry; i = (i + 1) & mask) {
        const TPairSlot& slot = FPairSlots[i];
        if (slot.hash == Hash && slot.entry->username == User && slot.entry->groupname == Group)
            return true;
    }
    return false;
}

void TVoxlin::InsertPair(std::size_t Hash, const roster* Entry)
{
    if ((FPairCount + 1) * 2 > FPairSlots.size()) {
        std::vector<TPairSlot> old(std::max<std::size_t>(64, FPairSlots.size() * 2));
        old.swap(FPairSlots);
        const std::size_t mask = FPairSlots.size() - 1;
        for (const TPairSlot& slot : old) {
            if (!slot.entry)
                continue;
            std::size_t i = slot.hash & mask;
            while (FPairSlots[i].entry)
                i = (i + 1) & mask;
            FPairSlots[i] = slot;
        }
    }
    const std::size_t mask = FPairSlots.size() - 1;
    std::size_t i = Hash & mask;
    while (FPairSlots[i].entry)
        i = (i + 1) & mask;
    FPairSlots[i] = {Hash, Entry};
    ++FPairCount;
}

void TVoxlin::AddRosterEntry(AnsiString Group, AnsiString User)
{
    if (Group.empty() && User.empty())
        return; // the head's pair
    const bool sameGroup = FLastGroup.users && FLastGroup.name == Group;
    const std::size_t groupHash = sameGroup ? FLastGroup.hash : std::hash<std::string_view>{}(Group);
    const std::size_t hash = PairHash(groupHash, User);
    if (FindPair(hash, Group, User))
        return;
    FRosterTail->next = std::make_unique<roster>();
    roster* entry = FRosterTail->next.get();
    FRosterTail = entry;
    entry->groupname = std::move(Group);
    entry->username = std::move(User);
    InsertPair(hash, entry);
    if (!sameGroup) {
        auto found = FRosterIndex.try_emplace(entry->groupname).first;
        FLastGroup = {found->first, groupHash, &found->second};
        if (!FGroupNames.contains(entry->groupname))
            AddGroup(entry->groupname);
    }
    FLastGroup.users->entries.push_back(entry);
}

void TVoxlin::GetGroups(TStringList& List) const
{
    for (const group* g = FGroups->next.get(); g; g = g->next.get())
        List.push_back(g->name);
}

void TVoxlin::GetGroupUsers(const AnsiString& Group, TStringList& List) const
{
    if (Group.empty())
        return;
    const auto found = FRosterIndex.find(Group);
    if (found == FRosterIndex.end())
        return;
    for (const roster* entry : found->second.entries)
        List.push_back(entry->username);
}

void TVoxlin::RequestGroups()
{
    ResetGroups();
    FOutputBuffer += "<j type='roster'><get/></j>";
    FlushOutput();
}

void TVoxlin::RequestGroupRosters()
{
    ResetRoster();
    for (const group* g = FGroups.get(); g; g = g->next.get()) {
        FOutputBuffer += "<j type='roster'><get group='";
        Attr(FOutputBuffer, g->name) += "'/></j>";
    }
    FlushOutput();
}

void TVoxlin::AddToRoster(AnsiString Group, AnsiString User)
{
    std::string& out = FOutputBuffer;
    out += "<j type='roster'><add group='";
    Attr(out, Group) += "'>";
    Body(out, User) += "</add></j><j type='roster'><get group='";
    Attr(out, Group) += "'/></j>";
    FlushOutput();
}

// ---- Scanner ---------------------------------------------------------------

std::string_view TVoxlin::ScanElement(tag& Tag, bool& Complete, std::string_view Text)
{
    TElementView element;
    const std::string_view rest = ScanView(element, Text);
    Tag.name.assign(element.name);
    Tag.attributes = ParseAttributes(element.attributes);
    Tag.body.assign(element.body);
    Complete = element.complete;
    return rest;
}

bool TVoxlin::NextChild(tag& Child, std::string_view& Remaining)
{
    bool complete = false;
    Remaining = ScanElement(Child, complete, Remaining);
    return complete;
}

std::unique_ptr<TVoxlin::attribute> TVoxlin::ParseAttributes(std::string_view Text)
{
    std::unique_ptr<attribute> list;
    attribute* tail = nullptr;
    std::string name;
    std::string value;
    bool inName = false;
    bool inValue = false;
    bool inQuote = false;

    auto commit = [&] {
        auto record = std::make_unique<attribute>();
        record->name = std::move(name);
        record->value = std::move(value);
        name.clear();
        value.clear();
        attribute* raw = record.get();
        if (tail)
            tail->next = std::move(record);
        else
            list = std::move(record);
        tail = raw;
    };

    std::size_t i = 0;
    while (i < Text.size()) {
        char c = Text[i];
        const bool quote = c == '\'' || c == '"';
        if (!inQuote && inValue && !value.empty() && c == ' ') {
            commit();
            inValue = false;
        } else if (!inQuote && c == ' ') {
            ++i;
        } else if (!inQuote && inName && c == '=') {
            inName = false;
            inValue = true;
            ++i;
        } else if (quote) {
            inQuote = !inQuote;
            ++i;
        } else {
            if (!inName && !inValue)
                inName = true;
            std::string& pending = inName ? name : value;
            if (c == '\\') {
                if (++i == Text.size())
                    break;
                pending += Text[i++];
                continue;
            }
            // A run of characters that no rule treats specially here.
            std::size_t end = i + 1;
            while (end < Text.size()) {
                const char d = Text[end];
                if (d == '\\' || d == '\'' || d == '"' || (!inQuote && (d == ' ' || (inName && d == '='))))
                    break;
                ++end;
            }
            pending.append(Text.substr(i, end - i));
            i = end;
        }
    }
    if (!name.empty() && !value.empty())
        commit();
    return list;
}

AnsiString TVoxlin::FindAttribute(const attribute* List, std::string_view Name)
{
    for (; List; List = List->next.get())
        if (List->name == Name)
            return List->value;
    return {};
}

AnsiString TVoxlin::FindAttributeName(const attribute* List, std::string_view Value)
{
    for (; List; List = List->next.get())
        if (List->value == Value)
            return List->name;
    return {};
}

// ---- Codec -----------------------------------------------------------------

AnsiString TVoxlin::Unescape(std::string_view Text)
{
    static constexpr struct {
        std::string_view reference; // after the '&'
        char character;
    } kEntities[] = {{"apos;", '\''}, {"quot;", '"'}, {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}};

    if (Text.empty())
        return {};
    if (!std::memchr(Text.data(), '&', Text.size()) && !std::memchr(Text.data(), '\n', Text.size()))
        return AnsiString(Text);
    AnsiString out;
    out.reserve(Text.size());
    std::size_t i = 0;
    while (i < Text.size()) {
        std::size_t next = i;
        while (next < Text.size() && Text[next] != '&' && Text[next] != '\n')
            ++next;
        out.append(Text.substr(i, next - i));
        if (next == Text.size())
            break;
        i = next;
        if (Text[i] == '\n') {
            if (out.empty() || out.back() != '\r')
                out += '\r';
            out += '\n';
            ++i;
            continue;
        }
        const std::string_view after = Text.substr(i + 1);
        bool decoded = false;
        for (const auto& entity : kEntities) {
            if (after.starts_with(entity.reference)) {
                out += entity.character;
                i += 1 + entity.reference.size();
                decoded = true;
                break;
            }
        }
        if (!decoded) {
            out += '&';
            ++i;
        }
    }
    return out;
}

AnsiString TVoxlin::EncodeBody(std::string_view Text)
{
    AnsiString out;
    out.reserve(Text.size());
    AppendEncoded<false>(out, Text);
    return out;
}

AnsiString TVoxlin::EncodeAttribute(std::string_view Text)
{
    AnsiString out;
    out.reserve(Text.size());
    AppendEncoded<true>(out, Text);
    return out;
}

// ---- Intake ----------------------------------------------------------------

std::string_view TVoxlin::ReceiveBuffer() const
{
    return std::string_view(FReceiveBuffer).substr(FReceivePos);
}

void TVoxlin::ResetWait()
{
    FWait = TWait::None;
    FWaitScanned = 0;
    FWaitHeadEnd = 0;
}

void TVoxlin::ReceiveData(std::string_view Text)
{
    FReceiveBuffer.append(Text);
    ++FIntakeRuns;

    // Close-tag searches of dropped elements in this call: for a name, the
    // search from `from` found `at` (npos: none up to the end of the buffer).
    // Later searches for the same name starting in [from, at] have the same
    // answer, which keeps runs of unclosed elements linear.
    struct TSearch {
        std::size_t from;
        std::size_t at;
    };
    std::unordered_map<std::string, TSearch> searches;
    auto findClose = [&](const std::string& close, std::size_t from) {
        auto [it, fresh] = searches.try_emplace(close, TSearch{0, 0});
        TSearch& s = it->second;
        if (fresh || from < s.from || (s.at != std::string::npos && from > s.at))
            s = {from, FReceiveBuffer.find(close, from)};
        return s.at;
    };

    for (;;) {
        const std::string_view buffer = FReceiveBuffer;
        const std::size_t start = FReceivePos;
        std::size_t closeFrom = 0; // where the search for "</j>" may begin

        // Resume the search for the end of the element waiting at the front.
        if (FWait == TWait::Name) {
            // A name that grows past "j" turns the verdict; spaces before the
            // name change nothing.
            std::size_t q = FWaitHeadEnd;
            while (q < buffer.size() && buffer[q] == ' ')
                ++q;
            if (buffer.size() == FWaitScanned || q == buffer.size()) {
                FWaitHeadEnd = q;
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
        } else if (FWait == TWait::Head) {
            if (buffer.find('>', FWaitScanned) == std::string_view::npos) {
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
        } else if (FWait == TWait::Body) {
            const std::size_t from = std::max(FWaitHeadEnd, FWaitScanned - std::min(FWaitScanned, kCloseJ.size() - 1));
            if (buffer.find(kCloseJ, from) == std::string_view::npos) {
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
            closeFrom = from;
        }

        // Text before the first '<' can never belong to an element.
        const std::size_t lt = buffer.find('<', start);
        if (lt == std::string_view::npos) {
            FReceivePos = buffer.size();
            break;
        }
        FReceivePos = lt;

        const THead head = ScanHead(buffer.substr(lt));
        const bool isJ = head.name == "j";
        if (!head.closed) {
            if (isJ || head.name.empty()) {
                const std::size_t nameStart = static_cast<std::size_t>(head.name.data() - buffer.data());
                const bool nameCut = nameStart + head.name.size() == buffer.size();
                FWait = nameCut ? TWait::Name : TWait::Head;
                FWaitHeadEnd = nameStart;
                FWaitScanned = buffer.size();
            } else {
                FReceivePos = buffer.size(); // a cut head of another element
            }
            break;
        }
        const std::size_t headEnd = lt + head.end;
        if (head.name.empty()) { // a stray close tag or an empty tag
            FReceivePos = headEnd;
            continue;
        }
        if (!isJ) {
            // Dropped: with its body and close tag when these are here,
            // else its head alone.
            std::size_t next = headEnd;
            if (!head.selfClosing) {
                const std::string close = CloseTag(head.name);
                const std::size_t at = findClose(close, headEnd);
                if (at != std::string::npos)
                    next = at + close.size();
            }
            FReceivePos = next;
            continue;
        }

        tag element;
        std::size_t next = headEnd;
        if (!head.selfClosing) {
            const std::size_t at = buffer.find(kCloseJ, std::max(headEnd, closeFrom));
            if (at == std::string_view::npos) {
                FWait = TWait::Body;
                FWaitHeadEnd = headEnd;
                FWaitScanned = buffer.size();
                break;
            }
            element.body.assign(buffer.substr(headEnd, at - headEnd));
            next = at + kCloseJ.size();
        }
        element.name.assign(1, 'j');
        element.attributes = ParseAttributes(head.attributes);
        // The buffer moves past the element before it is dispatched, so a
        // handler that feeds more text never sees this element again.
        FReceivePos = next;
        const std::size_t runs = FIntakeRuns;
        DispatchElement(element);
        if (FIntakeRuns != runs)
            searches.clear(); // a nested intake has moved the buffer
    }

    // Forget what was consumed. What remains is at most one waiting element,
    // and the offsets that remember it move with it.
    if (FReceivePos > 0) {
        const std::size_t consumed = FReceivePos;
        FReceiveBuffer.erase(0, consumed);
        FReceivePos = 0;
        if (FWait != TWait::None) {
            FWaitScanned -= std::min(FWaitScanned, consumed);
            FWaitHeadEnd -= std::min(FWaitHeadEnd, consumed);
        }
    }
    if (FReceiveBuffer.size() > MaxReceiveBuffer) {
        FReceiveBuffer.clear();
        FReceiveBuffer.shrink_to_fit();
        ResetWait();
        ++FReceiveOverflows;
    }
}

// ---- Dispatch --------------------------------------------------------------

void TVoxlin::DispatchElement(const tag& Element)
{
    const AnsiString type = FindAttribute(Element.attributes.get(), "type");
    if (type == "connection")
        DispatchConnection(Element.body);
    else if (type == "message")
        DispatchMessage(Element.body);
    else if (type == "roster")
        DispatchRoster(Element.body);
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
        FOnServerInfo(this, Unescape(version), Unescape(protocol));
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
        FOnNewNote(this, Unescape(from), Unescape(AttributeValue(fromAttributes, "name")), Unescape(ext),
                   Unescape(thread), Unescape(priority), Unescape(subject), Unescape(message));
}

void TVoxlin::DispatchRoster(std::string_view Body)
{
    bool listing = false;
    TElementView child;
    while (Body = ScanView(child, Body), child.complete) {
        const bool isGroup = child.name == "group";
        const AnsiString groupName = isGroup ? AttributeValue(child.attributes, "name") : AnsiString();
        if (!isGroup || child.body.empty()) {
            listing = true;
            AddGroup(Unescape(groupName));
        } else {
            AddRosterEntry(Unescape(groupName), Unescape(child.body));
        }
    }
    if (listing)
        RequestGroupRosters();
    else if (FOnRosterUpdate)
        FOnRosterUpdate(this);
}
