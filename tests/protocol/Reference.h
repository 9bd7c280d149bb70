// A second, deliberately simple reading of the scanner, attribute and codec
// rules, written straight from them: it copies and rescans freely and is
// meant to be obviously right, not fast. The engine's tests and the fuzzers
// hold the engine to it.
#pragma once

#include <string>
#include <string_view>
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

} // namespace ref
