// TSqliteBackend: the SQLite store (TStore) behind TStoreBackend. It owns
// its TStore and hands every call to it; Commit is durable on return, so
// WhenDurable calls at once. Store() gives the TStore itself to the parts
// of the server that take one.
#pragma once

#include "TStoreBackend.h"

class TSqliteBackend final : public TStoreBackend {
public:
    explicit TSqliteBackend(std::size_t Quota = TStore::MaxKeptBytes) : FStore(Quota) {}

    // See TStore::Open.
    bool Open(const QString& Path) { return FStore.Open(Path); }
    TStore& Store() { return FStore; }

    QString ErrorString() const override { return FStore.ErrorString(); }
    void SetOnFailure(std::function<void(const QString&)> OnFailure) override
    {
        FStore.SetOnFailure(std::move(OnFailure));
    }
    bool Failed() const override { return FStore.Failed(); }

    std::vector<TAccount> Accounts() const override { return FStore.Accounts(); }
    void Roster(const std::function<void(TId, const std::string&, const std::string&)>& Visit) const override
    {
        FStore.Roster(Visit);
    }
    TId AddAccount(const TAccount& Account) override { return FStore.AddAccount(Account); }
    void SetHash(TId Account, const std::string& Hash) override { FStore.SetHash(Account, Hash); }
    void AddEntry(TId Account, const std::string& Group, const std::string& Contact) override
    {
        FStore.AddEntry(Account, Group, Contact);
    }

    TRoom Room(const std::string& User, std::size_t Bytes, const std::string& From = {}) const override
    {
        return FStore.Room(User, Bytes, From);
    }
    TId Enqueue(const std::string& User, std::string Element, const std::string& From = {}) override
    {
        return FStore.Enqueue(User, std::move(Element), From);
    }
    std::size_t KeptBytes() const override { return FStore.KeptBytes(); }
    void SetClock(std::function<TClock::time_point()> Clock) override { FStore.SetClock(std::move(Clock)); }
    void Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const override
    {
        FStore.Peek(User, After, MaxBytes, Out);
    }
    TId Newest(const std::string& User) const override { return FStore.Newest(User); }
    void Remove(const std::string& User, TId UpTo) override { FStore.Remove(User, UpTo); }

    void Commit() override { FStore.Commit(); }
    void WhenDurable(std::function<void()> Durable) override { Durable(); }

private:
    // Reading the accounts and rosters changes only the store's error text.
    mutable TStore FStore;
};
