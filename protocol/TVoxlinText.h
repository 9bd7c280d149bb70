// The engine's own text routines, shared by its source files and by nothing
// else: the element scanner as views into the scanned text (the intake and
// the dispatch scan without copying), and the encoders of outgoing values.
// Every view returned points into the text passed in and is valid as long as
// that text is.
#pragma once

#include "TVoxlin.h"
#include "TVoxlinWork.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace voxlin_text {

using voxlin_work::CountWork;

// The searches of received text, counted as the bytes they examine: from
// From to the end of the match, or to the end of Text when there is none.
inline std::size_t Find(std::string_view Text, char C, std::size_t From = 0)
{
    const std::size_t at = Text.find(C, From);
    if (voxlin_work::kCounting && From < Text.size())
        CountWork((at == std::string_view::npos ? Text.size() : at + 1) - From);
    return at;
}

inline std::size_t Find(std::string_view Text, std::string_view Needle, std::size_t From = 0)
{
    const std::size_t at = Text.find(Needle, From);
    if (voxlin_work::kCounting && From < Text.size())
        CountWork((at == std::string_view::npos ? Text.size() : at + Needle.size()) - From);
    return at;
}

// Equality of two texts, inline and a word at a time: names and values are
// short, and a call into the library costs more than comparing them.
inline bool SameText(std::string_view A, std::string_view B)
{
    const std::size_t n = A.size();
    if (n != B.size())
        return false;
    CountWork(n);
    const char* a = A.data();
    const char* b = B.data();
    auto word = [](const char* P) {
        std::uint64_t w;
        std::memcpy(&w, P, 8);
        return w;
    };
    auto half = [](const char* P) {
        std::uint32_t w;
        std::memcpy(&w, P, 4);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            if (word(a + i) != word(b + i))
                return false;
        return word(a + n - 8) == word(b + n - 8); // the tail, overlapping
    }
    if (n >= 4)
        return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

inline void DropSpaces(std::string_view& Text)
{
    std::size_t n = 0;
    while (n < Text.size() && Text[n] == ' ')
        ++n;
    CountWork(n);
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
inline THead ScanHead(std::string_view Text)
{
    THead head;
    std::string_view in = Text.substr(1);
    DropSpaces(in);
    std::size_t nameLen = 0;
    while (nameLen < in.size() && in[nameLen] != ' ' && in[nameLen] != '/' && in[nameLen] != '>')
        ++nameLen;
    CountWork(nameLen + 1);
    head.name = in.substr(0, nameLen);
    in.remove_prefix(nameLen);
    DropSpaces(in);
    const std::size_t gt = Find(in, '>');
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

// One element scanned as views into the text: what ScanElement stores, before
// anything is copied or parsed.
struct TElementView {
    std::string_view name;
    std::string_view attributes;
    std::string_view body;
    bool complete = false;
};

// The rules of ScanElement; returns the rest.
inline std::string_view ScanView(TElementView& Element, std::string_view Text)
{
    Element = {};
    const std::size_t lt = Find(Text, '<');
    if (lt == std::string_view::npos)
        return Text.substr(Text.size());
    std::string_view in = Text.substr(lt);
    const THead head = ScanHead(in);
    Element.name = head.name;
    Element.attributes = head.attributes;
    if (!head.closed)
        return Text.substr(Text.size()); // the cut head runs to the end
    in.remove_prefix(head.end);
    Element.complete = true;
    if (head.selfClosing)
        return in;
    // The close tag "</" name ">", found without building it.
    for (std::size_t p = Find(in, "</"); p != std::string_view::npos; p = Find(in, "</", p + 1)) {
        const std::string_view after = in.substr(p + 2);
        if (after.size() > head.name.size() && after[head.name.size()] == '>' &&
            SameText(after.substr(0, head.name.size()), head.name)) {
            Element.body = in.substr(0, p);
            return in.substr(p + 3 + head.name.size());
        }
    }
    Element.complete = false;
    return in;
}

// Appends Text with the given characters replaced by their references; runs
// of other characters are appended whole.
// Which characters each place encodes: bit 0 in a body, bit 1 in an
// attribute value.
inline constexpr auto kEncodedIn = [] {
    std::array<unsigned char, 256> table{};
    table['&'] = table['<'] = table['>'] = 3;
    table['\''] = table['"'] = table['\\'] = 2;
    return table;
}();

template <bool Attribute>
void AppendEncoded(std::string& Out, std::string_view Text)
{
    constexpr unsigned char place = Attribute ? 2 : 1;
    std::size_t run = 0;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (!(kEncodedIn[static_cast<unsigned char>(c)] & place))
            continue;
        Out.append(Text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '&': Out += "&amp;"; break;
        case '<': Out += "&lt;"; break;
        case '>': Out += "&gt;"; break;
        case '\'': Out += "&apos;"; break;
        case '"': Out += "&quot;"; break;
        default: Out += "\\\\"; break; // a backslash, doubled
        }
    }
    Out.append(Text.substr(run));
}

// Builders for outgoing elements: every value goes in encoded for its place.
inline std::string& Body(std::string& Out, std::string_view Value)
{
    AppendEncoded<false>(Out, Value);
    return Out;
}

inline std::string& Attr(std::string& Out, std::string_view Value)
{
    AppendEncoded<true>(Out, Value);
    return Out;
}

} // namespace voxlin_text
