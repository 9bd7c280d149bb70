#include "TDirectory.h"

#include "TSqliteBackend.h"

#include "TLog.h"

#include <QTimer>

#include <algorithm>
#include <unordered_set>
#include <utility>

TDirectory::TDirectory(TStoreBackend& Store) : FStore(Store) {}

TDirectory::TDirectory(TStore& Store) : FView(std::make_unique<TSqliteBackend>(Store)), FStore(*FView) {}

TDirectory::~TDirectory()
{
    // Attempts never run: their passwords outlive nothing.
    for (auto& [Key, Line] : FLines) {
        for (TAttempt& A : Line.Waiting)
            TPasswords::Wipe(A.Password);
        if (Line.Delayed)
            TPasswords::Wipe(Line.Delayed->Password);
    }
}

bool TDirectory::Load(TPasswords::TCost Cost)
{
    std::vector<TStore::TAccount> Accounts;
    if (!FStore.Accounts(Accounts))
        return false;
    FPasswords = std::make_unique<TPasswords>(Cost);
    std::unordered_map<TStore::TId, TAccount*> ById;
    for (TStore::TAccount& Stored : Accounts) {
        TAccount& Account = FAccounts[Stored.Name];
        Account.Name = Stored.Name;
        Account.Id = Stored.Id;
        Account.Hash = std::move(Stored.Hash);
        FByFold[Stored.Fold] = Stored.Name;
        for (std::string& Look : TNames::KeysOf(Stored.Name).Looks)
            FByLook.emplace(std::move(Look), Stored.Name);
        ById[Stored.Id] = &Account;
    }
    return FStore.Roster([&](TStore::TId Id, const std::string& Group, const std::string& Contact) {
        auto It = ById.find(Id);
        if (It != ById.end())
            File(*It->second, Group, Contact, false);
    });
}

void TDirectory::File(TAccount& Account, const std::string& Group, const std::string& User, bool Keep)
{
    auto Index = Account.GroupIndex.find(Group);
    if (Index != Account.GroupIndex.end() && Account.Groups[Index->second].Known.contains(User))
        return;
    if (Account.Contacts >= MaxContacts)
        return;
    if (Index == Account.GroupIndex.end()) {
        if (Account.Groups.size() >= MaxGroups)
            return;
        Index = Account.GroupIndex.emplace(Group, Account.Groups.size()).first;
        Account.Groups.push_back(TGroup{Group, {}, {}});
    }
    TGroup& G = Account.Groups[Index->second];
    G.Known.insert(User);
    G.Users.push_back(User);
    ++Account.Contacts;
    if (!Keep)
        return;
    FStore.AddEntry(Account.Id, Group, User);
    // Should the batch be rolled back, the entry (and a group it made) goes.
    FStore.OnUndo([this, Name = Account.Name, Group, User] {
        auto A = FAccounts.find(Name);
        if (A == FAccounts.end())
            return;
        auto I = A->second.GroupIndex.find(Group);
        if (I == A->second.GroupIndex.end())
            return;
        TGroup& Back = A->second.Groups[I->second];
        if (Back.Users.empty() || Back.Users.back() != User)
            return;
        Back.Users.pop_back();
        Back.Known.erase(User);
        --A->second.Contacts;
        if (Back.Users.empty() && I->second + 1 == A->second.Groups.size()) {
            A->second.Groups.pop_back();
            A->second.GroupIndex.erase(I);
        }
    });
}

namespace {
void LogRefusal(std::string_view User, std::string_view Address, std::string_view Reason)
{
    TLog::Info("login refused for " + std::string(User) + " from " + std::string(Address) + ": " +
               std::string(Reason));
}
} // namespace

TDirectory::TAttemptId TDirectory::LogIn(const std::string& User, std::string Password, TLoginDone Done,
                                         std::string_view Address, std::function<bool()> Wanted)
{
    const auto Early = [&](TLogin Result, std::string_view Reason) {
        TPasswords::Wipe(Password);
        LogRefusal(User, Address, Reason);
        ++FCounts.Logins[static_cast<int>(Result)];
        Done(Result);
        return NoAttempt;
    };
    if (FLimits) {
        if (const std::chrono::seconds Wait = FLimits->AdmitLogin(Address); Wait.count() > 0)
            return Early(TLogin::TooManyLogins, TAddressLimits::TooManyLoginsReason(Wait));
    }
    TNames::TKeys Keys;
    const TNames::TVerdict Verdict = TNames::Check(User, &Keys);
    if (!FPasswords)
        return Early(TLogin::Unavailable, "the password pool is not running");
    if (Password.size() > TPasswords::MaxPasswordBytes)
        return Early(TLogin::Refused, "the password is too long");
    if (Verdict != TNames::TVerdict::Valid)
        return Early(TLogin::NameNotAllowed,
                     "the name is not allowed (" + std::string(TNames::Describe(Verdict)) + ")");
    const std::string LineKey = Keys.Skeleton + '\n' + TAddressLimits::KeyOf(Address);
    TLine& Line = FLines[LineKey];
    // Only an account under the throttle has a bound: without it the queue
    // drains at the pace of the hashes, and several devices of one owner may
    // log in at once.
    DelayOf(Line, TClock::now()); // takes the failures out of the window
    if (Line.Waiting.size() >= MaxWaitingAttempts && ThrottleDelay(Line.Failures.size()).count() > 0)
        return Early(TLogin::Throttled, "too many attempts wait for the account");
    const TAttemptId Id = ++FLastAttempt;
    Line.Waiting.push_back(TAttempt{Id, User, std::move(Keys), std::move(Password), std::move(Done),
                                    std::string(Address), std::move(Wanted), TClock::now()});
    TPasswords::Wipe(Password);
    FAttempts.emplace(Id, LineKey);
    if (!Line.Running)
        Next(LineKey);
    return Id;
}

void TDirectory::Cancel(TAttemptId Attempt)
{
    auto Found = FAttempts.find(Attempt);
    if (Found == FAttempts.end())
        return;
    const std::string LineKey = Found->second;
    FAttempts.erase(Found);
    auto It = FLines.find(LineKey);
    if (It == FLines.end())
        return;
    TLine& Line = It->second;
    if (Line.Delayed && Line.Delayed->Id == Attempt) {
        TPasswords::Wipe(Line.Delayed->Password);
        Line.Delayed.reset();
        ++Line.Generation;
        Line.Running = false;
        Next(LineKey);
        return;
    }
    auto Waiting = std::find_if(Line.Waiting.begin(), Line.Waiting.end(),
                                [&](const TAttempt& A) { return A.Id == Attempt; });
    if (Waiting != Line.Waiting.end()) {
        TPasswords::Wipe(Waiting->Password);
        Line.Waiting.erase(Waiting);
    }
}

std::chrono::milliseconds TDirectory::DelayOf(TLine& Line, TClock::time_point QueuedAt)
{
    const TClock::time_point Now = TClock::now();
    while (!Line.Failures.empty() && Now - Line.Failures.front() >= FailureWindow)
        Line.Failures.pop_front();
    const std::chrono::milliseconds Delay = ThrottleDelay(Line.Failures.size());
    if (Delay.count() == 0)
        return Delay;
    const TClock::time_point Start = std::min(Line.Failures.back() + Delay, QueuedAt + MaxDelay);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(Start - Now));
}

std::int64_t TDirectory::RetryAfterSeconds(const std::string& User, std::string_view Address) const
{
    const TNames::TKeys Keys = TNames::KeysOf(User);
    auto It = FLines.find(Keys.Skeleton + '\n' + TAddressLimits::KeyOf(Address));
    std::int64_t Seconds = 1;
    if (It != FLines.end() && !It->second.Failures.empty()) {
        const TClock::time_point Now = TClock::now();
        const auto& Failures = It->second.Failures;
        const std::size_t Recent = static_cast<std::size_t>(std::count_if(
            Failures.begin(), Failures.end(), [&](TClock::time_point F) { return Now - F < FailureWindow; }));
        const auto Left = Failures.back() + ThrottleDelay(Recent) - Now;
        Seconds = std::max<std::int64_t>(Seconds, std::chrono::ceil<std::chrono::seconds>(Left).count());
    }
    return Seconds;
}

std::chrono::milliseconds TDirectory::ThrottleDelay(std::size_t Failures)
{
    if (Failures < MaxQuickFailures)
        return std::chrono::milliseconds(0);
    const std::size_t Doublings = std::min<std::size_t>(Failures - MaxQuickFailures, 16);
    return std::min<std::chrono::milliseconds>(MaxDelay, FirstDelay * (std::int64_t(1) << Doublings));
}

void TDirectory::Next(const std::string& LineKey)
{
    auto It = FLines.find(LineKey);
    if (It == FLines.end())
        return;
    TLine& Line = It->second;
    if (Line.Waiting.empty()) {
        Line.Running = false;
        DelayOf(Line, TClock::now());
        if (Line.Failures.empty())
            FLines.erase(It);
        return;
    }
    Line.Running = true;
    TAttempt Attempt = std::move(Line.Waiting.front());
    Line.Waiting.pop_front();
    const std::chrono::milliseconds Wait = DelayOf(Line, Attempt.QueuedAt);
    if (Wait.count() == 0) {
        Run(LineKey, std::move(Attempt));
        return;
    }
    Line.Delayed = std::make_shared<TAttempt>(std::move(Attempt));
    const std::uint64_t Generation = ++Line.Generation;
    QTimer::singleShot(Wait, FPasswords.get(), [this, LineKey, Generation] {
        auto L = FLines.find(LineKey);
        if (L == FLines.end() || L->second.Generation != Generation || !L->second.Delayed)
            return;
        const std::shared_ptr<TAttempt> Held = std::move(L->second.Delayed);
        Run(LineKey, std::move(*Held));
    });
}

void TDirectory::Run(const std::string& LineKey, TAttempt Attempt)
{
    FAttempts.erase(Attempt.Id);
    std::string Password = std::move(Attempt.Password);
    TPasswords::Wipe(Attempt.Password);
    auto Held = std::make_shared<TAttempt>(std::move(Attempt));
    if (Held->Wanted && !Held->Wanted()) {
        TPasswords::Wipe(Password);
        Finish(LineKey, *Held, TLogin::Refused, "the connection closed before its turn");
        return;
    }
    if (!FStore.Available()) {
        TPasswords::Wipe(Password);
        Finish(LineKey, *Held, TLogin::Unavailable, "the database cannot be reached");
        return;
    }
    if (!FStore.Shared()) {
        Check(LineKey, std::move(Held), std::move(Password));
        return;
    }
    auto Secret = std::make_shared<std::string>(std::move(Password));
    std::weak_ptr<int> Alive = FAlive;
    FStore.Refresh(Held->Keys.Fold, Held->Keys.Looks,
                   [this, Alive, LineKey, Held, Secret](bool Ok, std::optional<TStoreBackend::TFound> Found) {
                       if (Alive.expired() || !Ok) {
                           TPasswords::Wipe(*Secret);
                           if (!Alive.expired())
                               Finish(LineKey, *Held, TLogin::Unavailable, "the database could not be read");
                           return;
                       }
                       if (Found)
                           Learn(Held->Keys, *Found);
                       Check(LineKey, Held, std::move(*Secret));
                       TPasswords::Wipe(*Secret);
                   });
}

void TDirectory::Check(const std::string& LineKey, std::shared_ptr<TAttempt> Held, std::string Password)
{

    auto Fold = FByFold.find(Held->Keys.Fold);
    if (Fold != FByFold.end()) {
        const std::string Name = Fold->second;
        const TAccount& Account = FAccounts[Name];
        ++FCounts.Hashing;
        FPasswords->Verify(Account.Hash, std::move(Password),
                           [this, LineKey, Held, Name, Id = Account.Id, Verified = Account.Hash,
                            Start = TClock::now()](bool Match, std::string NewHash) {
            Hashed(Start);
            if (!Match)
                FLines[LineKey].Failures.push_back(TClock::now());
            // The admin may have removed the account meanwhile, or given it
            // a new password: then the old hash is not put back.
            auto It = FAccounts.find(Name);
            if (It == FAccounts.end() || It->second.Id != Id) {
                Finish(LineKey, *Held, TLogin::Refused, "the account was removed");
                return;
            }
            if (!NewHash.empty() && It->second.Hash == Verified) {
                std::string Old = std::exchange(It->second.Hash, std::move(NewHash));
                FStore.SetHash(Id, It->second.Hash);
                FStore.OnUndo([this, Name, Id, Old = std::move(Old)] {
                    auto A = FAccounts.find(Name);
                    if (A != FAccounts.end() && A->second.Id == Id)
                        A->second.Hash = Old;
                });
            }
            Finish(LineKey, *Held, Match ? TLogin::Accepted : TLogin::Refused, "the password does not match");
        });
        return;
    }
    if (const std::string Like = LookOwner(Held->Keys); !Like.empty() || FRegistration == TRegistration::Closed) {
        TPasswords::Wipe(Password);
        const bool LookAlike = !Like.empty();
        Finish(LineKey, *Held, LookAlike ? TLogin::NameNotAllowed : TLogin::RegistrationClosed,
               LookAlike ? "the name looks like the account " + Like : std::string("registration is closed"));
        return;
    }
    if (FLimits) {
        if (const std::chrono::seconds Wait = FLimits->AdmitCreation(Held->Address); Wait.count() > 0) {
            TPasswords::Wipe(Password);
            Finish(LineKey, *Held, TLogin::TooManyCreations, TAddressLimits::TooManyCreationsReason(Wait));
            return;
        }
    }
    ++FCounts.Hashing;
    FPasswords->Hash(std::move(Password), [this, LineKey, Held, Start = TClock::now()](std::string Hash) {
        Hashed(Start);
        const TAttempt& A = *Held;
        // Another attempt (from another address, or the admin) may have made
        // the name, or one that looks like it, meanwhile.
        if (Hash.empty()) {
            Finish(LineKey, *Held, TLogin::Unavailable, "out of memory for the hash");
            return;
        }
        if (FByFold.contains(A.Keys.Fold) || !LookOwner(A.Keys).empty()) {
            Finish(LineKey, *Held, FByFold.contains(A.Keys.Fold) ? TLogin::Refused : TLogin::NameNotAllowed,
                   "the name was taken meanwhile");
            return;
        }
        const TStore::TId Id = FStore.AddAccount(TStore::TAccount{TStore::NoId, A.User, A.Keys.Fold,
                                                                  A.Keys.Skeleton, Hash});
        if (Id == TStore::NoId) {
            Finish(LineKey, *Held, TLogin::Unavailable, "the database failed");
            return;
        }
        TAccount& Account = FAccounts[A.User];
        Account.Name = A.User;
        Account.Id = Id;
        Account.Hash = std::move(Hash);
        FByFold[A.Keys.Fold] = A.User;
        for (const std::string& Look : A.Keys.Looks)
            FByLook.emplace(Look, A.User);
        Unmake(A.User, A.Keys);
        File(Account, std::string(FirstGroup), std::string(EchoUser), true);
        Finish(LineKey, *Held, TLogin::Created);
    });
}

void TDirectory::Learn(const TNames::TKeys& Keys, const TStoreBackend::TFound& Found)
{
    std::unordered_set<TStore::TId> Held;
    for (const TStore::TAccount& A : Found.Accounts)
        Held.insert(A.Id);
    std::unordered_set<std::string> Known;
    if (auto It = FByFold.find(Keys.Fold); It != FByFold.end())
        Known.insert(It->second);
    for (const std::string& Look : Keys.Looks)
        for (auto [It, End] = FByLook.equal_range(Look); It != End; ++It)
            Known.insert(It->second);
    for (const std::string& Name : Known) {
        const TNames::TKeys Own = TNames::KeysOf(Name);
        const bool Covered = Own.Fold == Keys.Fold ||
                             std::find(Keys.Looks.begin(), Keys.Looks.end(), Own.Skeleton) != Keys.Looks.end();
        auto It = FAccounts.find(Name);
        if (Covered && It != FAccounts.end() && !Held.contains(It->second.Id))
            Forget(Name);
    }
    std::unordered_map<TStore::TId, TAccount*> ById;
    for (const TStore::TAccount& A : Found.Accounts) {
        auto It = FAccounts.find(A.Name);
        if (It != FAccounts.end() && It->second.Id != A.Id) {
            Forget(A.Name);
            It = FAccounts.end();
        }
        if (It == FAccounts.end()) {
            if (auto Fold = FByFold.find(A.Fold); Fold != FByFold.end())
                Forget(std::string(Fold->second));
            TAccount& Account = FAccounts[A.Name];
            Account.Name = A.Name;
            Account.Id = A.Id;
            FByFold[A.Fold] = A.Name;
            for (std::string& Look : TNames::KeysOf(A.Name).Looks)
                FByLook.emplace(std::move(Look), A.Name);
            It = FAccounts.find(A.Name);
        }
        It->second.Hash = A.Hash;
        ById[A.Id] = &It->second;
    }
    // Entries made on other nodes are added; those this node holds stay.
    for (const TStoreBackend::TEntry& E : Found.Roster)
        if (auto It = ById.find(E.Account); It != ById.end())
            File(*It->second, E.Group, E.Contact, false);
}

void TDirectory::Forget(const std::string& Name)
{
    auto It = FAccounts.find(Name);
    if (It == FAccounts.end())
        return;
    const TNames::TKeys Keys = TNames::KeysOf(Name);
    if (auto Fold = FByFold.find(Keys.Fold); Fold != FByFold.end() && Fold->second == Name)
        FByFold.erase(Fold);
    for (const std::string& Look : Keys.Looks)
        for (auto [L, End] = FByLook.equal_range(Look); L != End;)
            L = L->second == Name ? FByLook.erase(L) : std::next(L);
    FAccounts.erase(It);
}

TStore::TId TDirectory::IdOf(const std::string& User) const
{
    auto It = FAccounts.find(User);
    return It == FAccounts.end() ? TStore::NoId : It->second.Id;
}

void TDirectory::Lose(const TStore::TAccount& Lost)
{
    auto It = FAccounts.find(Lost.Name);
    if (It != FAccounts.end() && It->second.Id == Lost.Id)
        Forget(Lost.Name);
}

void TDirectory::Unmake(const std::string& User, const TNames::TKeys& Keys)
{
    // Should the batch be rolled back, the account goes with it.
    FStore.OnUndo([this, User, Fold = Keys.Fold, Looks = Keys.Looks] {
        FAccounts.erase(User);
        FByFold.erase(Fold);
        for (const std::string& Look : Looks)
            for (auto [It, End] = FByLook.equal_range(Look); It != End; ++It)
                if (It->second == User) {
                    FByLook.erase(It);
                    break;
                }
    });
}

std::string TDirectory::LookOwner(const TNames::TKeys& Keys) const
{
    for (const std::string& Look : Keys.Looks)
        if (auto It = FByLook.find(Look); It != FByLook.end())
            return It->second;
    return {};
}

void TDirectory::Hashed(TClock::time_point Start)
{
    --FCounts.Hashing;
    ++FCounts.Hashed;
    FCounts.HashSeconds += std::chrono::duration<double>(TClock::now() - Start).count();
}

void TDirectory::Finish(const std::string& LineKey, TAttempt& Attempt, TLogin Result, std::string_view Reason)
{
    ++FCounts.Logins[static_cast<int>(Result)];
    if (Result == TLogin::Accepted)
        TLog::Info("login " + Resolve(Attempt.User) + " from " + Attempt.Address);
    else if (Result == TLogin::Created)
        TLog::Info("login " + Attempt.User + " from " + Attempt.Address + ", a new account");
    else
        LogRefusal(Attempt.User, Attempt.Address, Reason);
    TLoginDone Done = std::move(Attempt.Done);
    Done(Result);
    Next(LineKey);
}

std::string TDirectory::Resolve(std::string_view Name) const
{
    if (Name == EchoUser)
        return std::string(EchoUser);
    if (FAccounts.contains(std::string(Name)))
        return std::string(Name);
    if (Name.size() > TNames::MaxUserNameBytes)
        return {};
    const TNames::TKeys Keys = TNames::KeysOf(Name);
    if (Keys.Fold.empty())
        return {};
    if (Keys.Fold == TNames::KeysOf(EchoUser).Fold)
        return std::string(EchoUser);
    auto It = FByFold.find(Keys.Fold);
    return It == FByFold.end() ? std::string() : It->second;
}

void TDirectory::Add(const std::string& User, const std::string& Group, const std::string& Contact)
{
    auto It = FAccounts.find(User);
    if (It != FAccounts.end())
        File(It->second, Group, Contact, true);
}

std::size_t TDirectory::Groups(const std::string& User, std::size_t From, std::size_t Max,
                               std::vector<std::string>& Out) const
{
    auto It = FAccounts.find(User);
    if (It == FAccounts.end())
        return 0;
    const std::vector<TGroup>& Groups = It->second.Groups;
    std::size_t Count = 0;
    for (std::size_t I = From; I < Groups.size() && Count < Max; ++I, ++Count)
        Out.push_back(Groups[I].Name);
    return Count;
}

std::size_t TDirectory::Contacts(const std::string& User, const std::string& Group, std::size_t From,
                                 std::size_t Max, std::vector<std::string>& Out) const
{
    auto It = FAccounts.find(User);
    if (It == FAccounts.end())
        return 0;
    auto G = It->second.GroupIndex.find(Group);
    if (G == It->second.GroupIndex.end())
        return 0;
    const std::vector<std::string>& Users = It->second.Groups[G->second].Users;
    std::size_t Count = 0;
    for (std::size_t I = From; I < Users.size() && Count < Max; ++I, ++Count)
        Out.push_back(Users[I]);
    return Count;
}
