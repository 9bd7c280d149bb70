// Shared by the engine's tests: an event recorder and builders for
// received elements.
#pragma once

#include "TVoxlin.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxlin_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The attribute list as (name, value) pairs, in list order.
inline Pairs PairsOf(const TVoxlin::attribute* List)
{
    Pairs out;
    for (; List; List = List->next.get())
        out.emplace_back(List->name, List->value);
    return out;
}

// One line per event, in the order the events were raised:
//   send:<data>   info:<version>|<protocol>   update
//   note:<from>|<nick>|<ext>|<thread>|<priority>|<subject>|<message>
// With Lists set, every update also records the lists as the handler sees
// them: "lists:" then group=user1,user2 per group.
struct Recorder {
    std::vector<std::string> events;
    bool senderOk = true;
    bool lists = false;

    void Attach(TVoxlin& V)
    {
        V.SetOnSendData([this, &V](TVoxlin* Sender, AnsiString Data) {
            senderOk = senderOk && Sender == &V;
            events.push_back("send:" + Data);
        });
        V.SetOnServerInfo([this, &V](TVoxlin* Sender, AnsiString Version, AnsiString Protocol) {
            senderOk = senderOk && Sender == &V;
            events.push_back("info:" + Version + "|" + Protocol);
        });
        V.SetOnNewNote([this, &V](TVoxlin* Sender, AnsiString From, AnsiString FromNickName, AnsiString Ext,
                                  AnsiString Thread, AnsiString Priority, AnsiString Subject, AnsiString Message) {
            senderOk = senderOk && Sender == &V;
            events.push_back("note:" + From + "|" + FromNickName + "|" + Ext + "|" + Thread + "|" + Priority + "|" +
                             Subject + "|" + Message);
        });
        V.SetOnRosterUpdate([this, &V](TVoxlin* Sender) {
            senderOk = senderOk && Sender == &V;
            events.push_back("update");
            if (lists)
                events.push_back(ListsOf(V));
        });
    }

    static std::string ListsOf(const TVoxlin& V)
    {
        std::string out = "lists:";
        TStringList groups;
        V.GetGroups(groups);
        for (const auto& g : groups) {
            TStringList users;
            V.GetGroupUsers(g, users);
            out += g + "=";
            for (std::size_t i = 0; i < users.size(); ++i)
                out += (i ? "," : "") + users[i];
            out += ";";
        }
        return out;
    }
};

// The trace line of a note that carries only a message text.
inline std::string Said(std::string_view Message)
{
    return "note:||||||" + std::string(Message);
}

// A received message element with only a say child.
inline std::string Say(std::string_view Message)
{
    return "<j type='message'><say>" + std::string(Message) + "</say></j>";
}

inline TStringList GroupsOf(const TVoxlin& V)
{
    TStringList out;
    V.GetGroups(out);
    return out;
}

inline TStringList UsersOf(const TVoxlin& V, const AnsiString& Group)
{
    TStringList out;
    V.GetGroupUsers(Group, out);
    return out;
}

// A component logged in with a recorder attached and the login text already
// taken out of the trace.
struct Online {
    TVoxlin v;
    Recorder r;
    Online()
    {
        r.Attach(v);
        v.Login();
        r.events.clear();
    }
};

} // namespace voxlin_test
