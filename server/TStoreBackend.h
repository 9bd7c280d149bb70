// TStoreBackend: what the server keeps, whichever database keeps it: one
// SQLite file (TSqliteBackend, the default) or a PostgreSQL database several
// nodes share (TPgStore). The directory, the router, the mail delivery and
// the pass loop see the store through this interface only.
//
// Every member means what the TStore member of the same name means (see
// TStore.h: accounts, rosters, kept mail with its limits, batches, undo),
// with these differences the caller must heed.
//
// Durability. Commit may only send the batch. Batches are numbered from 1 in
// the order they are committed; a change made now goes into batch Batch(),
// and it is durable once Durable() >= that number. Changes() counts every
// change made, so that a caller can tell whether a piece of work changed
// anything (and so which output must wait for which batch). WhenDurable says
// when everything committed so far is durable; nothing produced from a
// change may be written to a peer before then. For SQLite Commit is durable
// on return: Durable() == Batch() - 1 whenever no change is pending.
//
// Failures. A failure may be found only when the database answers a batch:
// OnFailure is then called, later than the change that caused it. SQLite
// rolls the batch back (OnUndo actions run) and the next batch starts
// afresh. PostgreSQL batches are written so that they do not fail (keys
// another node took first are found, not violated); should one fail all the
// same, the store makes no more changes (Failed) and OnUndo actions are
// never run, since nothing is rolled back that peers have not seen.
//
// Availability. Available() says whether a change can be kept now; false
// while the database cannot be reached (PostgreSQL), or after a failure.
// Changes made meanwhile are refused as after a failure (NoId, nothing
// kept); the caller refuses what it cannot keep and refuses logins (see
// TDirectory::TLogin::Unavailable). Batches already committed are kept and
// become durable once the database is back.
//
// Several nodes (Shared() true). Accounts, rosters and kept mail are the
// database's; what a node holds is a cache:
// - Refresh reads again the accounts a login name may designate, with their
//   rosters, so that an account made, changed or removed on another node is
//   known at the login that follows;
// - Serve says a user has a session on this node: the user's kept mail,
//   also mail other nodes keep for the user later, is read into the store
//   (OnArrived names the user whenever more has come), and mail this node
//   writes to the user's sessions is removed (Remove) once every node that
//   held a session of the user has written it;
// - HeldElsewhere says whether another node holds a session of a user, so
//   that a message for it must be kept (a row every node reads) and not
//   only written to this node's sessions;
// - TakeSession and DropSession count an account's sessions over every
//   node (at most MaxSessions).
// An account this node made whose name another node had taken first is
// reported through OnAccountLost before the batch that made it is durable,
// so that the session that made it can be closed before it hears anything.
// Single-node back ends answer these at once: Refresh with no news, Serve
// ready, HeldElsewhere false, TakeSession taken.
//
// Used on the event loop's thread only; owned by the server.
#pragma once

#include "TStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class TStoreBackend {
public:
    using TId = TStore::TId;
    using TMail = TStore::TMail;
    using TAccount = TStore::TAccount;
    using TRoom = TStore::TRoom;
    using TClock = TStore::TClock;
    using TCounts = TStore::TCounts;
    static constexpr TId NoId = TStore::NoId;

    struct TEntry {
        TId Account = NoId;
        std::string Group;
        std::string Contact;
    };
    // What Refresh read: the accounts found and every roster entry of each.
    struct TFound {
        std::vector<TAccount> Accounts;
        std::vector<TEntry> Roster;
    };
    enum class TTake {
        Taken,  // the session is counted; DropSession once it ends
        Full,   // the account holds MaxSessions sessions over every node
        Failed, // the database could not count it (unreachable, ...)
    };

    virtual ~TStoreBackend() = default;

    virtual QString ErrorString() const = 0;
    virtual void SetOnFailure(std::function<void(const QString& Reason)> OnFailure) = 0;
    virtual bool Failed() const = 0;
    virtual bool Available() const = 0;
    virtual void SetOnBatch(std::function<void()> OnBatch) = 0;
    virtual void OnUndo(std::function<void()> Undo) = 0;

    virtual bool Accounts(std::vector<TAccount>& Out) = 0;
    std::vector<TAccount> Accounts()
    {
        std::vector<TAccount> Out;
        Accounts(Out);
        return Out;
    }
    virtual bool Roster(const std::function<void(TId, const std::string&, const std::string&)>& Visit) = 0;
    virtual TId AddAccount(const TAccount& Account) = 0;
    virtual void SetHash(TId Account, const std::string& Hash) = 0;
    virtual void RemoveAccount(TId Id, const std::string& Name) = 0;
    virtual void AddEntry(TId Account, const std::string& Group, const std::string& Contact) = 0;

    virtual TRoom Room(const std::string& User, std::size_t Bytes, const std::string& From = {}) const = 0;
    bool HasRoom(const std::string& User, std::size_t Bytes, const std::string& From = {}) const
    {
        return Room(User, Bytes, From) == TRoom::Room;
    }
    virtual TId Enqueue(const std::string& User, std::string Element, const std::string& From = {}) = 0;
    virtual std::size_t KeptBytes() const = 0;
    virtual void SetClock(std::function<TClock::time_point()> Clock) = 0;
    virtual void Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const = 0;
    virtual TId Newest(const std::string& User) const = 0;
    virtual TId Committed() const = 0;
    // The largest id of User's messages up to which every one is durable:
    // Peek may give User's messages up to it. A store whose commits hold
    // every user's mail alike answers Committed().
    virtual TId Committed(const std::string& /*User*/) const { return Committed(); }
    virtual void Remove(const std::string& User, TId UpTo) = 0;

    // False when the batch failed (SQLite: rolled back) or could not be sent.
    virtual bool Commit() = 0;
    // Calls Durable, once, when every batch committed so far is durable (or
    // has failed, see Failures).
    virtual void WhenDurable(std::function<void()> Durable) = 0;
    virtual std::uint64_t Changes() const = 0;
    virtual std::uint64_t Batch() const = 0;
    virtual std::uint64_t Durable() const = 0;

    virtual const TCounts& Counts() const = 0;

    // Several nodes (see above).
    virtual bool Shared() const { return false; }
    // Done(true, std::nullopt) when this node's memory is the truth (one
    // node); otherwise, once read, Done(true, the accounts whose Fold key is
    // Fold or whose Skeleton key is one of Looks, with their rosters), or
    // Done(false, std::nullopt) when the database could not be read.
    using TRefreshed = std::function<void(bool Ok, std::optional<TFound> Found)>;
    virtual void Refresh(const std::string& /*Fold*/, const std::vector<std::string>& /*Looks*/, TRefreshed Done)
    {
        Done(true, std::nullopt);
    }
    virtual void Serve(const std::string& /*User*/, std::function<void()> Ready) { Ready(); }
    virtual void Unserve(const std::string& /*User*/) {}
    virtual void SetOnArrived(std::function<void(const std::string& User)> /*OnArrived*/) {}
    virtual bool HeldElsewhere(const std::string& /*User*/) const { return false; }
    virtual void TakeSession(TId /*Account*/, std::function<void(TTake, const std::string& Session)> Done)
    {
        Done(TTake::Taken, {});
    }
    virtual void DropSession(const std::string& /*Session*/) {}
    virtual void SetOnAccountLost(std::function<void(const TAccount& Lost)> /*OnLost*/) {}
};
