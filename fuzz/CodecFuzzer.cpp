// Unescape and the two encoders on arbitrary text: both match the simple
// reading of the rules, decoding what was encoded gives the text back (line
// ends aside, which come back as CR LF), and decoding never grows a text
// except by the CR it puts before a LF. Then every outgoing element, fed
// back through the scanner and the decoder, yields exactly its values.
#include "Check.h"
#include "Reference.h"

#include <TVoxlin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

std::size_t BareLineFeeds(std::string_view Text)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < Text.size(); ++i)
        n += Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r');
    return n;
}

// Up to Count values, cut from the text at each 0xFF byte.
std::vector<std::string> Values(std::string_view Text, std::size_t Count)
{
    std::vector<std::string> values(Count);
    std::size_t i = 0;
    for (const char c : Text) {
        if (static_cast<unsigned char>(c) == 0xFF && i + 1 < Count)
            ++i;
        else
            values[i] += c;
    }
    return values;
}

// The sent text must be whole `j` elements and nothing else.
std::vector<TVoxlin::tag> Elements(std::string_view Data)
{
    std::vector<TVoxlin::tag> elements;
    while (!Data.empty()) {
        FUZZ_CHECK(Data[0] == '<');
        TVoxlin::tag element;
        bool complete = false;
        Data = TVoxlin::ScanElement(element, complete, Data);
        FUZZ_CHECK(complete && element.name == "j");
        elements.push_back(std::move(element));
    }
    return elements;
}

// A child of an element body: its name, its decoded body and its one
// attribute as name=decoded value (empty when it has none).
struct TChild {
    std::string body;
    std::string attribute;
};

// What a value written into an attribute must come back as.
std::string Pair(const char* Name, std::string_view Value)
{
    return Value.empty() ? std::string() : Name + ("=" + ref::CrLf(Value));
}

std::vector<std::pair<std::string, TChild>> Children(std::string_view Body)
{
    std::vector<std::pair<std::string, TChild>> children;
    TVoxlin::tag child;
    while (TVoxlin::NextChild(child, Body)) {
        std::string attribute;
        if (const TVoxlin::attribute* a = child.attributes.get()) {
            FUZZ_CHECK(!a->next);
            attribute = a->name + "=" + TVoxlin::Unescape(a->value);
        }
        children.push_back({child.name, {TVoxlin::Unescape(child.body), attribute}});
    }
    FUZZ_CHECK(Body.find('<') == std::string_view::npos);
    return children;
}

void CheckSent(const TVoxlin::tag& Element, const char* Type,
               const std::vector<std::pair<std::string, TChild>>& Expected)
{
    FUZZ_CHECK(TVoxlin::FindAttribute(Element.attributes.get(), "type") == Type);
    const auto children = Children(Element.body);
    FUZZ_CHECK(children.size() == Expected.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        FUZZ_CHECK(children[i].first == Expected[i].first);
        FUZZ_CHECK(children[i].second.body == ref::CrLf(Expected[i].second.body));
        FUZZ_CHECK(children[i].second.attribute == Expected[i].second.attribute);
    }
}

void CheckOutgoing(std::string_view Text)
{
    std::vector<std::string> sent;
    TVoxlin voxlin;
    voxlin.SetOnSendData([&](TVoxlin*, AnsiString Data) { sent.push_back(std::move(Data)); });
    const auto v = Values(Text, 6);
    voxlin.SetUserName(v[0]);
    voxlin.SetUserPassword(v[1]);
    voxlin.SetUserNickName(v[2]);
    voxlin.SetClientName(v[3]);
    voxlin.SetClientStatus(v[4]);
    voxlin.Login();
    voxlin.SetClientStatus(v[5]);
    voxlin.SendNote(v[0], v[1], v[2], v[3], v[4], v[5]);
    voxlin.AddToRoster(v[2], v[3]);
    FUZZ_CHECK(sent.size() == 4);

    auto login = Elements(sent[0]);
    FUZZ_CHECK(login.size() == 3);
    CheckSent(login[0], "connection", {{"type", {"client", ""}}, {"ver", {v[3], ""}}, {"protocol", {"19981001", ""}}});
    CheckSent(login[1], "login", {{"user", {v[0], ""}}, {"pass", {v[1], ""}}, {"nick", {v[2], ""}}});
    CheckSent(login[2], "status", {{"say", {v[4], "type=online"}}, {"priority", {"10", ""}}, {"status", {"normal", ""}}});

    auto status = Elements(sent[1]);
    FUZZ_CHECK(status.size() == 1);
    CheckSent(status[0], "status", {{"say", {v[5], ""}}});

    auto note = Elements(sent[2]);
    FUZZ_CHECK(note.size() == 1);
    CheckSent(note[0], "message",
              {{"to", {v[0], Pair("name", v[1])}}, {"thread", {v[2], ""}}, {"priority", {v[3], ""}}, {"subject", {v[4], ""}},
               {"say", {v[5], ""}}});

    auto roster = Elements(sent[3]);
    FUZZ_CHECK(roster.size() == 2);
    CheckSent(roster[0], "roster", {{"add", {v[3], Pair("group", v[2])}}});
    CheckSent(roster[1], "roster", {{"get", {"", Pair("group", v[2])}}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);

    const std::string decoded = TVoxlin::Unescape(text);
    FUZZ_CHECK(decoded == ref::Unescape(text));
    FUZZ_CHECK(decoded.size() <= text.size() + BareLineFeeds(text));

    const std::string body = TVoxlin::EncodeBody(text);
    const std::string attribute = TVoxlin::EncodeAttribute(text);
    FUZZ_CHECK(body == ref::EncodeBody(text));
    FUZZ_CHECK(attribute == ref::EncodeAttribute(text));
    FUZZ_CHECK(TVoxlin::Unescape(body) == ref::CrLf(text));
    const auto list = TVoxlin::ParseAttributes("a='" + attribute + "'");
    FUZZ_CHECK(TVoxlin::Unescape(TVoxlin::FindAttribute(list.get(), "a")) == ref::CrLf(text));

    CheckOutgoing(text);
    return 0;
}
