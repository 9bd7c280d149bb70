/*
 * Passes messages to a user's sessions directly or through the store, and tracks how far each
 * session has got. Deliver chooses the way; kept mail goes out when Committed or Arrived schedules
 * the sessions and Pump reads what follows MailAfter. Written records what has reached a
 * connection, and RemoveWritten clears the store behind it. An entry in FUsers lasts only while it
 * has a session, which Deliver relies on: its check of all sessions would pass for an empty list.
 */
#include "TMailDelivery.h"

#include "TPassLoop.h"
#include "TSession.h"

#include <algorithm>

TMailDelivery::TMailDelivery(TStoreBackend& Store, TPassLoop& Loop) : FStore(Store), FLoop(Loop) {}

const std::vector<TSession*>& TMailDelivery::SessionsOf(const std::string& User) const
{
    static const std::vector<TSession*> None;
    auto It = FUsers.find(User);
    return It == FUsers.end() ? None : It->second.Sessions;
}

void TMailDelivery::Join(TSession& Session)
{
    auto [It, New] = FUsers.try_emplace(Session.User);
    if (New)
        It->second.Newest = FStore.Newest(Session.User);
    // Starting at NoId, the session is offered all mail still kept, even what another session has
    // taken.
    Session.MailAfter = Session.MailWritten = TStore::NoId;
    It->second.Sessions.push_back(&Session);
}

void TMailDelivery::Leave(TSession& Session)
{
    auto It = FUsers.find(Session.User);
    if (It == FUsers.end())
        return;
    TUser& Online = It->second;
    // Taken out first, so that the leaving session no longer holds back the removal of mail.
    std::erase(Online.Sessions, &Session);
    RemoveWritten(Session.User, Online);
    if (Online.Sessions.empty())
        FUsers.erase(It);
}

void TMailDelivery::RemoveWritten(const std::string& User, TUser& Online)
{
    // The lowest MailWritten of the sessions limits the removal. With two sessions at 7 and 4,
    // mail up to 4 goes; if the second leaves, mail up to 7 goes.
    TStore::TId UpTo = Online.AnyWritten;
    for (const TSession* S : Online.Sessions)
        UpTo = std::min(UpTo, S->MailWritten);
    if (UpTo > Online.Removed) {
        FStore.Remove(User, UpTo);
        Online.Removed = UpTo;
    }
}

void TMailDelivery::Written(TSession& Session, TStore::TId Id)
{
    Session.MailWritten = std::max(Session.MailWritten, Id);
    auto It = FUsers.find(Session.User);
    if (It == FUsers.end())
        return;
    It->second.AnyWritten = std::max(It->second.AnyWritten, Id);
    RemoveWritten(Session.User, It->second);
}

bool TMailDelivery::Behind(const TSession& Session) const
{
    auto It = FUsers.find(Session.User);
    return It != FUsers.end() && Session.MailAfter < It->second.Newest;
}

TMailDelivery::TResult TMailDelivery::Deliver(const std::string& User, const std::string& Element,
                                              const std::string& From, TStore::TRoom& Room)
{
    Room = TStore::TRoom::Room;
    auto It = FUsers.find(User);
    if (It != FUsers.end() && !FStore.HeldElsewhere(User)) {
        TUser& Online = It->second;
        // A session with kept mail still to take would get this message ahead of older ones. All
        // are checked before any is sent to, so a message is not both sent and kept.
        const bool Live = std::all_of(Online.Sessions.begin(), Online.Sessions.end(), [&](const TSession* S) {
            return S->MailAfter >= Online.Newest && S->CanTake(Element.size());
        });
        if (Live) {
            for (TSession* S : Online.Sessions)
                S->Send(Element);
            return TResult::Written;
        }
    }
    // The database cannot be reached: nothing can be kept now.
    if (!FStore.Available())
        return TResult::NotKept;
    Room = FStore.Room(User, Element.size(), From);
    if (Room != TStore::TRoom::Room)
        return TResult::NoRoom;
    const TStore::TId Id = FStore.Enqueue(User, Element, From);
    if (Id == TStore::NoId)
        return TResult::NotKept;
    if (It != FUsers.end()) {
        // Sessions now count as behind, so later messages in this pass are kept too and stay in
        // order.
        It->second.Newest = Id;
        FBatchUsers.insert(User);
    }
    return TResult::Kept;
}

bool TMailDelivery::Pump(TSession& Session)
{
    auto It = FUsers.find(Session.User);
    if (It == FUsers.end())
        return true;
    TUser& Online = It->second;
    std::vector<TStore::TMail> Mail;
    // Mail is written only once it is committed.
    const TStore::TId Ready = std::min(Online.Newest, FStore.Committed(Session.User));
    while (Session.MailAfter < Ready) {
        if (Session.SliceProduced >= TSession::SliceBytes || Session.Full())
            return false;
        Mail.clear();
        FStore.Peek(Session.User, Session.MailAfter, TSession::SliceBytes - Session.SliceProduced, Mail);
        if (Mail.empty()) {
            // Nothing is left to read up to Ready; without this step the loop would not end.
            Session.MailAfter = Ready;
            break;
        }
        for (const TStore::TMail& M : Mail) {
            if (!Session.CanTake(M.Element.size()))
                return false;
            Session.SendMail(M);
            Session.MailAfter = M.Id;
        }
    }
    return true;
}

void TMailDelivery::Arrived(const std::string& User)
{
    auto It = FUsers.find(User);
    if (It == FUsers.end())
        return;
    It->second.Newest = std::max(It->second.Newest, FStore.Newest(User));
    for (TSession* S : It->second.Sessions)
        FLoop.Schedule(*S);
}

void TMailDelivery::Committed(bool Kept)
{
    std::unordered_set<std::string> Users;
    Users.swap(FBatchUsers);
    if (Kept) {
        // With Batch() at 8, Take runs at once if Durable() is 7 or more, and waits if it is 6.
        const auto Take = [this](const std::unordered_set<std::string>& Users) {
            for (const std::string& User : Users)
                for (TSession* S : SessionsOf(User))
                    FLoop.Schedule(*S);
        };
        // Kept mail is taken once it is durable (Committed): at once for a
        // store whose commit is durable on return, otherwise when the
        // database has confirmed the batch.
        if (FStore.Durable() + 1 >= FStore.Batch())
            Take(Users);
        else if (!Users.empty())
            FStore.WhenDurable([Take, Users = std::move(Users), Alive = std::weak_ptr<int>(FAlive)] {
                // Take uses this object, so it must not run once that is gone. Users holds names,
                // looked up only now, so sessions that have left are not reached.
                if (!Alive.expired())
                    Take(Users);
            });
        return;
    }
    for (auto& [User, Online] : FUsers) {
        Online.Newest = FStore.Newest(User);
        // The rollback may have undone a removal, so RemoveWritten has to be able to issue it
        // again.
        Online.Removed = TStore::NoId;
    }
}
