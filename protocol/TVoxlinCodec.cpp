// Decoding of received values and encoding of outgoing ones.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <cstring>
#include <string>

using voxlin_text::AppendEncoded;

// Walks the text once, copying plain runs whole and rewriting only at '&' and LF. Decoded
// characters are not read again, so "&amp;lt;" gives "&lt;" and not "<".
AnsiString TVoxlin::Unescape(std::string_view Text)
{
    static constexpr struct {
        std::string_view reference; // after the '&'
        char character;
    } kEntities[] = {{"apos;", '\''}, {"quot;", '"'}, {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}};

    // An empty view may carry a null data pointer, which memchr must not be given.
    if (Text.empty())
        return {};
    voxlin_work::CountWork(Text.size()); // one pass, whatever it finds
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
            // Line ends come out as CR LF: "a\nb" gains a CR, while "a\r\nb" stays as it is
            // because the CR has already been copied.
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
        // An unknown or cut reference keeps its '&' as plain text. Only that one character is
        // passed, so "&&lt;" still gives "&<".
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
