#include "TRouter.h"

#include "TDirectory.h"
#include "TSession.h"
#include "TStore.h"
#include "TVoxlin.h"

#include <QPointer>

#include <algorithm>
#include <utility>

namespace {
// The decoded value of the attribute Name, or empty text.
std::string Attribute(const TVoxlin::tag& Tag, std::string_view Name)
{
    return TVoxlin::Unescape(TVoxlin::FindAttribute(Tag.attributes.get(), Name));
}

// Whether the head of an element carries anything after its name. The
// attribute parser stores no pair with an empty value, so this is how
// «<get group=''/>» is told from «<get/>».
bool HeadHasAttributeText(std::string_view Consumed, std::string_view Name)
{
    const std::size_t Open = Consumed.find('<');
    if (Open == std::string_view::npos)
        return false;
    std::string_view Head = Consumed.substr(Open + 1);
    Head = Head.substr(0, Head.find('>'));
    const std::size_t NameAt = Head.find(Name);
    if (NameAt == std::string_view::npos)
        return false;
    Head.remove_prefix(NameAt + Name.size());
    if (!Head.empty() && Head.back() == '/')
        Head.remove_suffix(1);
    return Head.find_first_not_of(' ') != std::string_view::npos;
}

// Calls Visit(child, consumed text) for every complete child of Body, in order.
template <typename F> void ForEachChild(std::string_view Body, F&& Visit)
{
    TVoxlin::tag Child;
    std::string_view Rest = Body;
    for (;;) {
        const std::string_view Before = Rest;
        if (!TVoxlin::NextChild(Child, Rest))
            break;
        Visit(Child, Before.substr(0, Before.size() - Rest.size()));
    }
}

std::string NoteElement(std::string_view From, std::string_view FromNickName, std::string_view Subject,
                        std::string_view Thread, std::string_view Say, std::string_view Priority)
{
    std::string E = "<j type='message'><from name='";
    E += TVoxlin::EncodeAttribute(FromNickName);
    E += "'>";
    E += TVoxlin::EncodeBody(From);
    E += "</from><subject>";
    E += TVoxlin::EncodeBody(Subject);
    E += "</subject><thread>";
    E += TVoxlin::EncodeBody(Thread);
    E += "</thread><say>";
    E += TVoxlin::EncodeBody(Say);
    E += "</say><ext></ext><priority>";
    E += TVoxlin::EncodeBody(Priority);
    E += "</priority></j>";
    return E;
}
} // namespace

TRouter::TRouter(TDirectory& Directory, TStore& Store, std::string ServerVersion)
    : FDirectory(Directory), FStore(Store), FServerVersion(std::move(ServerVersion))
{
}

void TRouter::Detach(TSession& Session)
{
    if (Session.State != TSession::TState::LoggedIn)
        return;
    auto It = FOnline.find(Session.User);
    if (It == FOnline.end())
        return;
    std::erase(It->second, &Session);
    if (It->second.empty())
        FOnline.erase(It);
}

void TRouter::Dispatch(TSession& Session, std::string_view Type, std::string_view Body)
{
    if (Type == "connection") {
        std::string E = "<j type='connection'><ver>";
        E += TVoxlin::EncodeBody(FServerVersion);
        E += "</ver><protocol>19981001</protocol></j>";
        Session.Send(E);
        return;
    }
    if (Type == "login") {
        if (Session.State == TSession::TState::Connected)
            HandleLogin(Session, Body);
        return;
    }
    if (Type != "status" && Type != "message" && Type != "roster" && Type != "logout")
        return;
    if (Session.State != TSession::TState::LoggedIn) {
        Session.Close(false);
        return;
    }
    if (Type == "status")
        HandleStatus(Session, Body);
    else if (Type == "message")
        HandleMessage(Session, Body);
    else if (Type == "roster")
        HandleRoster(Session, Body);
    else
        Session.Close(true);
}

void TRouter::HandleLogin(TSession& Session, std::string_view Body)
{
    std::string User, Password, NickName;
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view) {
        if (Child.name == "user")
            User = TVoxlin::Unescape(Child.body);
        else if (Child.name == "pass")
            Password = TVoxlin::Unescape(Child.body);
        else if (Child.name == "nick")
            NickName = TVoxlin::Unescape(Child.body);
    });
    Session.State = TSession::TState::LoggingIn;
    QPointer<TSession> Guard(&Session);
    FDirectory.LogIn(User, std::move(Password),
                     [this, Guard, User, NickName = std::move(NickName)](TDirectory::TLogin Result) {
                         if (!Guard || Guard->State != TSession::TState::LoggingIn)
                             return;
                         TSession& S = *Guard;
                         if (Result == TDirectory::TLogin::Refused) {
                             S.Close(true);
                             return;
                         }
                         S.State = TSession::TState::LoggedIn;
                         S.User = User;
                         S.NickName = NickName;
                         FOnline[User].push_back(&S);
                         std::vector<TStore::TMail> Mail;
                         FStore.Peek(User, TStore::NoId, SIZE_MAX, Mail);
                         if (!Mail.empty())
                             FStore.Remove(User, Mail.back().Id);
                         for (const TStore::TMail& M : Mail)
                             S.Send(M.Element);
                     });
}

void TRouter::HandleStatus(TSession& Session, std::string_view Body)
{
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view) {
        if (Child.name == "say") {
            Session.Status = TVoxlin::Unescape(Child.body);
            const std::string Presence = Attribute(Child, "type");
            if (!Presence.empty())
                Session.Presence = Presence;
        } else if (Child.name == "priority") {
            Session.Priority = TVoxlin::Unescape(Child.body);
        } else if (Child.name == "status") {
            Session.Show = TVoxlin::Unescape(Child.body);
        }
    });
}

void TRouter::HandleMessage(TSession& Session, std::string_view Body)
{
    std::string To, Thread, Priority, Subject, Say;
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view) {
        if (Child.name == "to")
            To = TVoxlin::Unescape(Child.body);
        else if (Child.name == "thread")
            Thread = TVoxlin::Unescape(Child.body);
        else if (Child.name == "priority")
            Priority = TVoxlin::Unescape(Child.body);
        else if (Child.name == "subject")
            Subject = TVoxlin::Unescape(Child.body);
        else if (Child.name == "say")
            Say = TVoxlin::Unescape(Child.body);
    });
    if (To.empty())
        return;
    const std::string From = Session.User;
    if (To == TDirectory::EchoUser) {
        Deliver(From, NoteElement(TDirectory::EchoUser, TDirectory::EchoUser, "Re: " + Subject, Thread, Say,
                                  Priority));
        return;
    }
    Deliver(To, NoteElement(From, Session.NickName, Subject, Thread, Say, Priority));
}

void TRouter::Deliver(const std::string& User, const std::string& Element)
{
    auto It = FOnline.find(User);
    if (It != FOnline.end()) {
        const std::vector<TSession*> Sessions = It->second;
        for (TSession* Session : Sessions)
            Session->Send(Element);
        return;
    }
    FStore.Enqueue(User, Element);
}

void TRouter::HandleRoster(TSession& Session, std::string_view Body)
{
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view Consumed) {
        if (Child.name == "add") {
            const std::string Group = Attribute(Child, "group");
            const std::string User = TVoxlin::Unescape(Child.body);
            if (!Group.empty() && !User.empty())
                FDirectory.Add(Session.User, Group, User);
            return;
        }
        if (Child.name != "get")
            return;
        std::vector<std::string> Names;
        if (!HeadHasAttributeText(Consumed, Child.name)) {
            FDirectory.Groups(Session.User, 0, SIZE_MAX, Names);
            std::string E = "<j type='roster'>";
            for (const std::string& G : Names) {
                E += "<group name='";
                E += TVoxlin::EncodeAttribute(G);
                E += "'/>";
            }
            E += "</j>";
            Session.Send(E);
            return;
        }
        const std::string Group = Attribute(Child, "group");
        if (FDirectory.Contacts(Session.User, Group, 0, SIZE_MAX, Names) == 0)
            return;
        const std::string Name = TVoxlin::EncodeAttribute(Group);
        std::string E = "<j type='roster'>";
        for (const std::string& User : Names) {
            E += "<group name='";
            E += Name;
            E += "'>";
            E += TVoxlin::EncodeBody(User);
            E += "</group>";
        }
        E += "</j>";
        Session.Send(E);
    });
}
