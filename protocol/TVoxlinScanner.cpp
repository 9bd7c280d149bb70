// The element scanner and the attribute parser, on copies for the caller's
// records.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <string>

// Copies the views that ScanView finds into Tag, so Tag outlives Text, while the returned rest
// still points into Text. When a head has no matching close tag, name and attributes are filled
// all the same, Complete is false and the rest begins just past the head.
std::string_view TVoxlin::ScanElement(tag& Tag, bool& Complete, std::string_view Text)
{
    voxlin_text::TElementView element;
    const std::string_view rest = voxlin_text::ScanView(element, Text);
    Tag.name.assign(element.name);
    Tag.attributes = ParseAttributes(element.attributes);
    Tag.body.assign(element.body);
    Complete = element.complete;
    return rest;
}

// Remaining moves on even when the result is false: "<a/><b/>" gives true and leaves "<b/>", while
// "<a>x" gives false and leaves "x".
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
    voxlin_work::CountWork(Text.size()); // one pass

    auto commit = [&] {
        auto record = std::make_unique<attribute>();
        record->name = std::move(name);
        record->value = std::move(value);
        // A moved-from string has no defined content, and the tests of value.empty() need a truly
        // empty one.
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
        // Outside quotes, a space ends a value only once it has a character, so spaces after the
        // '=' are skipped.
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
                // The character after a backslash is taken literally, so an escaped quote does not
                // end the quoting.
                if (++i == Text.size())
                    break;
                pending += Text[i++];
                continue;
            }
            // A run of characters that no rule treats specially here.
            std::size_t end = i + 1;
            // A '=' ends only an unquoted name, so a=b=c gives the value b=c.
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
    // The last pair may have no space behind it to commit it; a name left without a value is
    // dropped.
    if (!name.empty() && !value.empty())
        commit();
    return list;
}

// The first match wins when a name occurs twice.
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
