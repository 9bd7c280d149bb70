// A second, deliberately simple reading of the protocol's rules, written
// straight from them: the scanner, the attribute parser, the codec, the
// stream intake and the dispatch to the lists and events. It copies and
// rescans freely and is meant to be obviously right, not fast. The engine's
// tests and the fuzzers hold the engine to it; it is the only such reading.
#pragma once

#include <TVoxlin.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ref {

struct Attribute {
    std::string name;
    std::string value;
    bool operator==(const Attribute&) const = default;
};

struct Tag {
    std::string name;
    std::vector<Attribute> attributes;
    std::string body;
};

inline void DropFirst(std::string& Text) { Text.erase(0, 1); }

inline std::vector<Attribute> ParseAttributes(std::string Text)
{
    std::vector<Attribute> list;
    std::string name, value;
    bool inName = false, inValue = false, inQuote = false;
    while (!Text.empty()) {
        char c = Text[0];
        const bool quote = c == '\'' || c == '"';
        if (!inQuote && inValue && !value.empty() && c == ' ') {
            list.push_back({name, value});
            name.clear();
            value.clear();
            inValue = false;
        } else if (!inQuote && c == ' ') {
            DropFirst(Text);
        } else if (!inQuote && inName && c == '=') {
            inName = false;
            inValue = true;
            DropFirst(Text);
        } else if (!inQuote && quote) {
            inQuote = true;
            DropFirst(Text);
        } else if (inQuote && quote) {
            inQuote = false;
            DropFirst(Text);
        } else {
            if (c == '\\') {
                DropFirst(Text);
                if (Text.empty())
                    break;
                c = Text[0];
            }
            if (!inName && !inValue)
                inName = true;
            if (inName)
                name += c;
            if (inValue)
                value += c;
            DropFirst(Text);
        }
    }
    if (!name.empty() && !value.empty())
        list.push_back({name, value});
    return list;
}

// The head at the front of Input (after junk): name, attribute text and
// whether its '>' was found. Input loses the head.
struct Head {
    std::string name;
    std::string attributes;
    bool closed = false;
    bool selfClosing = false;
};

inline Head TakeHead(std::string& Input)
{
    Head head;
    const std::size_t lt = Input.find('<');
    if (lt == std::string::npos)
        Input.clear();
    else
        Input.erase(0, lt);
    if (!Input.empty())
        DropFirst(Input);
    while (!Input.empty() && Input[0] == ' ')
        DropFirst(Input);
    while (!Input.empty() && Input[0] != ' ' && Input[0] != '/' && Input[0] != '>') {
        head.name += Input[0];
        DropFirst(Input);
    }
    while (!Input.empty() && Input[0] == ' ')
        DropFirst(Input);
    while (!Input.empty() && Input[0] != '>') {
        head.attributes += Input[0];
        DropFirst(Input);
    }
    if (!Input.empty()) {
        DropFirst(Input);
        head.closed = true;
        if (!head.attributes.empty() && head.attributes.back() == '/') {
            head.selfClosing = true;
            head.attributes.pop_back();
        }
    }
    return head;
}

// Returns the rest.
inline std::string ScanElement(Tag& Out, bool& Complete, std::string Input)
{
    const Head head = TakeHead(Input);
    Out.name = head.name;
    Out.attributes = ParseAttributes(head.attributes);
    Out.body.clear();
    Complete = head.closed;
    if (!head.closed || head.selfClosing)
        return Input;
    const std::string close = "</" + head.name + ">";
    const std::size_t p = Input.find(close);
    if (p == std::string::npos) {
        Complete = false;
        return Input;
    }
    Out.body = Input.substr(0, p);
    return Input.substr(p + close.size());
}

inline std::string Unescape(std::string_view Text)
{
    static const std::pair<std::string_view, char> entities[] = {
        {"&apos;", '\''}, {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    std::size_t i = 0;
    while (i < Text.size()) {
        bool decoded = false;
        for (const auto& [reference, character] : entities) {
            if (Text.substr(i).starts_with(reference)) {
                out += character;
                i += reference.size();
                decoded = true;
                break;
            }
        }
        if (decoded)
            continue;
        if (Text[i] == '\n' && (out.empty() || out.back() != '\r'))
            out += '\r';
        out += Text[i++];
    }
    return out;
}

// The text as it comes back from a round trip: every LF that lacks a CR
// before it gains one.
inline std::string CrLf(std::string_view Text)
{
    std::string out;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r'))
            out += '\r';
        out += Text[i];
    }
    return out;
}

inline std::string EncodeBody(std::string_view Text)
{
    std::string out;
    for (const char c : Text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

inline std::string EncodeAttribute(std::string_view Text)
{
    std::string out;
    for (const char c : Text) {
        if (c == '\'')
            out += "&apos;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\\')
            out += "\\\\";
        else
            out += EncodeBody(std::string_view(&c, 1));
    }
    return out;
}

// ---- The stream intake -----------------------------------------------------

// One complete top-level j element as the intake hands it on.
struct Element {
    std::string text;       // the element whole, head to close tag
    std::string attributes; // the head's attribute text
    std::string body;
};

// The intake rules, rescanning the whole buffer on every piece: junk before
// the first '<' goes; a complete j element is cut off and handed on; a stray
// close tag or empty tag goes through its '>'; any other element goes with
// its body and close tag where these are there (its head alone otherwise,
// and a cut head with everything after it); a cut j head, a cut head with an
// empty name and an incomplete j element wait. The buffer moves past an
// element before it is handed on, so a handler may feed more text.
struct Intake {
    std::string buffer;
    std::function<void(const Element&)> handOn;

    void Feed(std::string_view Piece)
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
            const Head head = TakeHead(input);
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
            Element element;
            element.attributes = head.attributes;
            if (!head.selfClosing) {
                const std::size_t close = input.find("</j>");
                if (close == std::string::npos)
                    break;
                element.body = input.substr(0, close);
                input.erase(0, close + 4);
            }
            element.text = buffer.substr(0, buffer.size() - input.size());
            buffer = input;
            if (handOn)
                handOn(element);
        }
        if (buffer.size() > TVoxlin::MaxReceiveBuffer)
            buffer.clear();
    }

    // The waiting text as the engine keeps it: text before the first '<'
    // may already be gone there.
    std::string Waiting() const
    {
        const std::size_t lt = buffer.find('<');
        return lt == std::string::npos ? std::string() : buffer.substr(lt);
    }
};

// ---- The dispatch ----------------------------------------------------------

// A text with its length in front, so that joined fields cannot be confused.
inline std::string Field(std::string_view Text) { return std::to_string(Text.size()) + ':' + std::string(Text); }

// The intake and the dispatch of a logged-in component: every element
// handed on becomes one event line ("info ", "note ", "send " or "update "
// and its fields), the lists are plain vectors.
class Client {
public:
    std::vector<std::string> events;
    Intake intake;

    Client()
    {
        intake.handOn = [this](const Element& E) { Dispatch(ParseAttributes(E.attributes), E.body); };
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Receive(std::string_view Piece) { intake.Feed(Piece); }

    // Each group in list order, then its users in order, every name a Field,
    // each group closed by ';'.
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
    static std::string Find(const std::vector<Attribute>& List, std::string_view Name)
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
            Tag child;
            bool complete = false;
            Body = ScanElement(child, complete, Body);
            if (!complete)
                break;
            Child(child);
        }
    }

    void Dispatch(const std::vector<Attribute>& Attributes, const std::string& Body)
    {
        const std::string type = Find(Attributes, "type");
        if (type == "connection") {
            std::string version, protocol;
            Walk(Body, [&](const Tag& c) {
                if (c.name == "ver")
                    version = c.body;
                else if (c.name == "protocol")
                    protocol = c.body;
            });
            events.push_back("info " + Field(Unescape(version)) + Field(Unescape(protocol)));
        } else if (type == "message") {
            std::string from, nick, ext, thread, priority, subject, message;
            Walk(Body, [&](const Tag& c) {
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
            Walk(Body, [&](const Tag& c) {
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
                    text += "<j type='roster'><get group='" + EncodeAttribute(group) + "'/></j>";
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

} // namespace ref
