// TSqliteBackend: the SQLite store (TStore) behind TStoreBackend, for one
// node. It owns its TStore (the server's), or is a view of one the caller
// opened and keeps alive longer (the account commands working on the file
// when no server runs on it), and hands every call to it; Commit is durable
// on return, so WhenDurable calls at once. Store() gives the TStore itself
// to the parts of the server that are SQLite's own (the file's lock, the
// admin socket beside it, backups, the page limit of tests).
#pragma once

#include "TStoreBackend.h"

#include <memory>

class TSqliteBackend final : public TStoreBackend {
public:
    explicit TSqliteBackend(std::size_t Quota = TStore::MaxKeptBytes)
        : FOwned(std::make_unique<TStore>(Quota)), FStore(*FOwned)
    {
    }
    explicit TSqliteBackend(TStore& Store) : FStore(Store) {}

    // See TStore::Open.
    bool Open(const QString& Path) { return FStore.Open(Path); }
    TStore& Store() { return FStore; }

    QString ErrorString() const override { return FStore.ErrorString(); }
    void SetOnFailure(std::function<void(const QString&)> OnFailure) override
    {
        FStore.SetOnFailure(std::move(OnFailure));
    }
    bool Failed() const override { return FStore.Failed(); }
    bool Available() const override { return true; }
    void SetOnBatch(std::function<void()> OnBatch) override { FStore.SetOnBatch(std::move(OnBatch)); }
    void OnUndo(std::function<void()> Undo) override { FStore.OnUndo(std::move(Undo)); }

    using TStoreBackend::Accounts;
    bool Accounts(std::vector<TAccount>& Out) override { return FStore.Accounts(Out); }
    bool Roster(const std::function<void(TId, const std::string&, const std::string&)>& Visit) override
    {
        return FStore.Roster(Visit);
    }
    TId AddAccount(const TAccount& Account) override
    {
        ++FChanges;
        return FStore.AddAccount(Account);
    }
    void SetHash(TId Account, const std::string& Hash) override
    {
        ++FChanges;
        FStore.SetHash(Account, Hash);
    }
    void RemoveAccount(TId Id, const std::string& Name) override
    {
        ++FChanges;
        FStore.RemoveAccount(Id, Name);
    }
    void AddEntry(TId Account, const std::string& Group, const std::string& Contact) override
    {
        ++FChanges;
        FStore.AddEntry(Account, Group, Contact);
    }

    TRoom Room(const std::string& User, std::size_t Bytes, const std::string& From = {}) const override
    {
        return FStore.Room(User, Bytes, From);
    }
    TId Enqueue(const std::string& User, std::string Element, const std::string& From = {}) override
    {
        ++FChanges;
        return FStore.Enqueue(User, std::move(Element), From);
    }
    std::size_t KeptBytes() const override { return FStore.KeptBytes(); }
    void SetClock(std::function<TClock::time_point()> Clock) override { FStore.SetClock(std::move(Clock)); }
    void Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const override
    {
        FStore.Peek(User, After, MaxBytes, Out);
    }
    TId Newest(const std::string& User) const override { return FStore.Newest(User); }
    TId Committed() const override { return FStore.Committed(); }
    void Remove(const std::string& User, TId UpTo) override
    {
        ++FChanges;
        FStore.Remove(User, UpTo);
    }

    bool Commit() override
    {
        if (FChanges != FCommittedChanges) {
            FCommittedChanges = FChanges;
            ++FBatches;
        }
        return FStore.Commit();
    }
    void WhenDurable(std::function<void()> Durable) override { Durable(); }
    std::uint64_t Changes() const override { return FChanges; }
    std::uint64_t Batch() const override { return FBatches + 1; }
    std::uint64_t Durable() const override { return FBatches; }

    const TCounts& Counts() const override { return FStore.Counts(); }

private:
    std::unique_ptr<TStore> FOwned; // none for a view
    TStore& FStore;
    std::uint64_t FChanges = 0;
    std::uint64_t FCommittedChanges = 0;
    std::uint64_t FBatches = 0;
};
