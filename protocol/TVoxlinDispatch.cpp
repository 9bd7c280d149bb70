// The dispatch of complete `j` elements to the lists and the events.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <algorithm>
#include <string>

using voxlin_text::ScanView;
using voxlin_text::TElementView;

namespace {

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

} // namespace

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
        Raise(FOnRosterUpdate);
}
