// TStoreBackend: what the server keeps, whichever database keeps it: one
// SQLite file (TSqliteBackend, the default) or a PostgreSQL database several
// nodes share (TPgStore).
//
// Every member means what the TStore member of the same name means (see
// TStore.h: accounts, rosters, kept mail with its limits, batches made
// durable by Commit), with one difference the caller must heed: Commit may
// only send the batch. WhenDurable says when everything committed so far is
// durable; nothing produced from a pass may be written to a peer before
// then. For SQLite that is at once, when Commit returns.
//
// A failure may be found only when the database answers a batch (for
// PostgreSQL, a unique key another node took first): OnFailure is then
// called once, later than the change that caused it, and the back end makes
// no more changes.
//
// Used on the event loop's thread only; owned by the server.
#pragma once

#include "TStore.h"

#include <functional>

class TStoreBackend {
public:
    using TId = TStore::TId;
    using TMail = TStore::TMail;
    using TAccount = TStore::TAccount;
    using TRoom = TStore::TRoom;
    using TClock = TStore::TClock;
    static constexpr TId NoId = TStore::NoId;

    virtual ~TStoreBackend() = default;

    virtual QString ErrorString() const = 0;
    virtual void SetOnFailure(std::function<void(const QString& Reason)> OnFailure) = 0;
    virtual bool Failed() const = 0;

    virtual std::vector<TAccount> Accounts() const = 0;
    virtual void Roster(const std::function<void(TId, const std::string&, const std::string&)>& Visit) const = 0;
    virtual TId AddAccount(const TAccount& Account) = 0;
    virtual void SetHash(TId Account, const std::string& Hash) = 0;
    virtual void AddEntry(TId Account, const std::string& Group, const std::string& Contact) = 0;

    virtual TRoom Room(const std::string& User, std::size_t Bytes, const std::string& From = {}) const = 0;
    virtual TId Enqueue(const std::string& User, std::string Element, const std::string& From = {}) = 0;
    virtual std::size_t KeptBytes() const = 0;
    virtual void SetClock(std::function<TClock::time_point()> Clock) = 0;
    virtual void Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const = 0;
    virtual TId Newest(const std::string& User) const = 0;
    virtual void Remove(const std::string& User, TId UpTo) = 0;

    virtual void Commit() = 0;
    // Calls Durable, once, when every batch committed so far is durable (or
    // has failed, see OnFailure).
    virtual void WhenDurable(std::function<void()> Durable) = 0;
};
