// TDirectory: the changes the admin makes (TAdminSocket, TAdmin) and the
// reasons of refusals as a peer may be told them.
#include "TDirectory.h"

#include <algorithm>
#include <utility>

// Results without a case of their own, such as Refused, NameNotAllowed and Throttled, fall to the
// default and give empty text, so the peer hears no reason from here.
std::string TDirectory::Reason(TLogin Result, std::string_view Address) const
{
    switch (Result) {
    case TLogin::RegistrationClosed:
        return "This server does not make new accounts.";
    case TLogin::TooManyLogins:
        // At least one second is named, so that neither a wait that has just run out nor a
        // directory without limits tells the peer to try again in 0 s.
        return TAddressLimits::TooManyLoginsReason(
            std::max(std::chrono::seconds(1), FLimits ? FLimits->LoginWait(Address) : std::chrono::seconds(1)));
    case TLogin::TooManyCreations:
        return TAddressLimits::TooManyCreationsReason(
            std::max(std::chrono::seconds(1), FLimits ? FLimits->CreationWait(Address) : std::chrono::seconds(1)));
    default:
        return {};
    }
}

std::string TDirectory::Committed()
{
    const bool Kept = FCommit ? FCommit() : FStore.Commit();
    return Kept ? std::string() : "the database could not be changed: " + FStore.ErrorString().toStdString();
}

std::string TDirectory::Find(std::string_view Name) const
{
    const std::string User = Resolve(Name);
    // Resolve also answers for echo's names; only a name with an entry in FAccounts passes, so
    // SetHash and RemoveAccount report echo as no account.
    return FAccounts.contains(User) ? User : std::string();
}

std::vector<std::string> TDirectory::Names() const
{
    std::vector<std::pair<TStore::TId, std::string>> ById;
    for (const auto& [Name, Account] : FAccounts)
        ById.emplace_back(Account.Id, Name);
    // FAccounts has no order of its own, so the pairs are sorted by store id: ids 7, 2 and 5 come
    // out as 2, 5, 7.
    std::sort(ById.begin(), ById.end());
    std::vector<std::string> Out;
    for (auto& Entry : ById)
        Out.push_back(std::move(Entry.second));
    return Out;
}

std::string TDirectory::AddAccount(const std::string& Name, const std::string& Hash)
{
    TNames::TKeys Keys;
    const TNames::TVerdict Verdict = TNames::Check(Name, &Keys);
    if (Verdict != TNames::TVerdict::Valid)
        return "the name " + Name + " is not allowed (" + TNames::Describe(Verdict) + ")";
    // The Fold key is tested before the Looks, so that a name already taken is reported as taken
    // and not as a look-alike of itself.
    if (auto It = FByFold.find(Keys.Fold); It != FByFold.end())
        return "there is an account " + It->second + " already";
    if (const std::string Like = LookOwner(Keys); !Like.empty())
        return "the name " + Name + " looks like the account " + Like;
    const TStore::TId Id = FStore.AddAccount(TStore::TAccount{TStore::NoId, Name, Keys.Fold, Keys.Skeleton, Hash});
    if (Id == TStore::NoId)
        return Committed();
    TAccount& Account = FAccounts[Name];
    Account.Name = Name;
    Account.Id = Id;
    Account.Hash = Hash;
    // Must be registered before Committed, so that a batch rolled back there takes the account out
    // of memory too.
    Unmake(Name, Keys);
    FByFold[Keys.Fold] = Name;
    for (const std::string& Look : Keys.Looks)
        FByLook.emplace(Look, Name);
    // Filed in the same batch as the account, so that both are kept or lost together.
    File(Account, std::string(FirstGroup), std::string(EchoUser), true);
    return Committed();
}

std::string TDirectory::SetHash(const std::string& Name, const std::string& Hash)
{
    const std::string User = Find(Name);
    if (User.empty())
        return "there is no account " + Name;
    TAccount& Account = FAccounts[User];
    std::string Old = std::exchange(Account.Hash, Hash);
    FStore.SetHash(Account.Id, Hash);
    // Memory already holds the new hash, so the undo carries the old one. The id is compared
    // because the name may belong to another account by then, whose hash must stay.
    FStore.OnUndo([this, User, Id = Account.Id, Old = std::move(Old)] {
        auto A = FAccounts.find(User);
        if (A != FAccounts.end() && A->second.Id == Id)
            A->second.Hash = Old;
    });
    return Committed();
}

std::string TDirectory::RemoveAccount(const std::string& Name)
{
    const std::string User = Find(Name);
    if (User.empty())
        return "there is no account " + Name;
    const TNames::TKeys Keys = TNames::KeysOf(User);
    FStore.RemoveAccount(FAccounts[User].Id, User);
    // Should the batch be rolled back, the account comes back.
    FStore.OnUndo([this, User, Keys, Account = FAccounts[User]] {
        FAccounts[User] = Account;
        FByFold[Keys.Fold] = User;
        for (const std::string& Look : Keys.Looks)
            FByLook.emplace(Look, User);
    });
    // The undo above copied the account while it was still in the map, so the erasures have to
    // stay below it.
    FAccounts.erase(User);
    FByFold.erase(Keys.Fold);
    for (const std::string& Look : Keys.Looks) {
        auto [From, To] = FByLook.equal_range(Look);
        // A look may have entries of several accounts, and only this one's go. erase returns the
        // following iterator, which keeps the walk valid.
        for (auto It = From; It != To;)
            It = It->second == User ? FByLook.erase(It) : std::next(It);
    }
    return Committed();
}
