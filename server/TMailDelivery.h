// TMailDelivery: messages on their way to users: straight to every session
// of a user who is logged in when all of them can take it, kept in the store
// otherwise, and taken from the store by each session, in order, as its
// output drains.
//
// Owns: the sessions logged in, by user (Join, Leave), and per user the
// newest kept message known, how far the store has been cleared and the
// newest written on some connection; it writes TSession::MailAfter and
// MailWritten, which no one else touches. It may touch: the store (Room,
// Enqueue, Peek, Newest, Remove, Committed), a session's Send, SendMail,
// CanTake, Full and SliceProduced, and the loop's Schedule. It knows nothing
// of logins, rosters or what a message says.
//
// A kept message is written only once its batch is committed (the store's
// Peek gives nothing newer), and it leaves the store once every session of
// its user has written its last byte, or the last session closes having seen
// it written on some connection. After a commit (Committed), the users who
// got kept mail in that batch have their sessions scheduled to take it once
// the batch is durable (at once for SQLite; when the database confirms it
// for PostgreSQL); after a rollback, what was known of each user's kept mail
// is read again from the store.
//
// Owned by TRouter; used on the event loop's thread only.
#pragma once

#include "TStoreBackend.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TPassLoop;
class TSession;

class TMailDelivery {
public:
    // A message for a user with sessions here is handed to them straight,
    // without the store, unless another node holds a session of the user
    // too (TStoreBackend::HeldElsewhere): it is then kept, for every node
    // serving the user to read.
    enum class TResult {
        Written,     // handed to every session of the user
        Kept,        // kept for the user in the current batch
        NoRoom,      // it would have to be kept, and a limit of the store has no room (TStore::Room)
        NotKept,     // it would have to be kept, and the store failed
    };

    TMailDelivery(TStoreBackend& Store, TPassLoop& Loop);
    TMailDelivery(const TMailDelivery&) = delete;
    TMailDelivery& operator=(const TMailDelivery&) = delete;

    // The sessions logged in as User (none: empty).
    const std::vector<TSession*>& SessionsOf(const std::string& User) const;
    // Session has logged in as Session.User, and leaves again (once).
    void Join(TSession& Session);
    void Leave(TSession& Session);

    // Element from From (empty: the server's own) for User. At NoRoom,
    // Room says which limit of the store kept it out.
    TResult Deliver(const std::string& User, const std::string& Element, const std::string& From,
                    TStore::TRoom& Room);
    // Writes Session's kept mail within its slice and output bound; false
    // when either stopped it with mail left.
    bool Pump(TSession& Session);
    // Whether Session has kept mail it has not taken yet.
    bool Behind(const TSession& Session) const;
    // The kept message Id has been written to Session's connection.
    void Written(TSession& Session, TStore::TId Id);
    // The pass's batch was committed (Kept) or rolled back.
    void Committed(bool Kept);
    // The store holds more kept mail for User (read from the shared
    // database): User's sessions take it.
    void Arrived(const std::string& User);

private:
    struct TUser {
        std::vector<TSession*> Sessions;
        TStore::TId Newest = TStore::NoId;     // the newest kept message seen
        TStore::TId Removed = TStore::NoId;    // removed up to here
        TStore::TId AnyWritten = TStore::NoId; // written on some connection
    };

    void RemoveWritten(const std::string& User, TUser& Online);

    TStoreBackend& FStore;
    TPassLoop& FLoop;
    std::unordered_map<std::string, TUser> FUsers;
    std::unordered_set<std::string> FBatchUsers; // got kept mail in the current batch
    // Callbacks the store calls later hold it weakly.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
