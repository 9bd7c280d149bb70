#include "TDirectory.h"

#include "TLog.h"

#include <QTimer>

#include <algorithm>
#include <utility>

TDirectory::TDirectory(TStore& Store) : FStore(Store) {}

TDirectory::~TDirectory() = default;

void TDirectory::Load(TPasswords::TCost Cost)
{
    FPasswords = std::make_unique<TPasswords>(Cost);
    std::unordered_map<TStore::TId, TAccount*> ById;
    for (TStore::TAccount& Stored : FStore.Accounts()) {
        TAccount& Account = FAccounts[Stored.Name];
        Account.Id = Stored.Id;
        Account.Hash = std::move(Stored.Hash);
        FByFold[Stored.Fold] = Stored.Name;
        for (std::string& Look : TNames::KeysOf(Stored.Name).Looks)
            FByLook.emplace(std::move(Look), Stored.Name);
        ById[Stored.Id] = &Account;
    }
    FStore.Roster([&](TStore::TId Id, const std::string& Group, const std::string& Contact) {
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
    if (Keep)
        FStore.AddEntry(Account.Id, Group, User);
}

namespace {
void LogRefusal(std::string_view User, std::string_view Address, std::string_view Reason)
{
    TLog::Info("login refused for " + std::string(User) + " from " + std::string(Address) + ": " +
               std::string(Reason));
}
} // namespace

void TDirectory::LogIn(const std::string& User, std::string Password, TLoginDone Done, std::string_view Address,
                       std::function<bool()> Wanted)
{
    if (FLimits) {
        if (const std::chrono::seconds Wait = FLimits->AdmitLogin(Address); Wait.count() > 0) {
            TPasswords::Wipe(Password);
            LogRefusal(User, Address, TAddressLimits::TooManyLoginsReason(Wait));
            ++FCounts.Logins[static_cast<int>(TLogin::TooManyLogins)];
            Done(TLogin::TooManyLogins);
            return;
        }
    }
    TNames::TKeys Keys;
    const TNames::TVerdict Verdict = TNames::Check(User, &Keys);
    if (!FPasswords || Password.size() > TPasswords::MaxPasswordBytes || Verdict != TNames::TVerdict::Valid) {
        TPasswords::Wipe(Password);
        LogRefusal(User, Address,
                   Verdict != TNames::TVerdict::Valid ? "the name is not allowed (" + std::string(TNames::Describe(Verdict)) + ")"
                                                      : std::string("the password is too long"));
        ++FCounts.Logins[static_cast<int>(TLogin::Refused)];
        Done(TLogin::Refused);
        return;
    }
    const std::string LineKey = Keys.Skeleton + '\n' + TAddressLimits::KeyOf(Address);
    TLine& Line = FLines[LineKey];
    Line.Waiting.push_back(
        TAttempt{User, std::move(Keys), std::move(Password), std::move(Done), std::string(Address), std::move(Wanted)});
    TPasswords::Wipe(Password);
    if (!Line.Running)
        Next(LineKey);
}

std::chrono::milliseconds TDirectory::DelayOf(TLine& Line)
{
    const TClock::time_point Now = TClock::now();
    while (!Line.Failures.empty() && Now - Line.Failures.front() >= FailureWindow)
        Line.Failures.pop_front();
    return ThrottleDelay(Line.Failures.size());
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
    const std::chrono::milliseconds Wait = DelayOf(Line);
    if (Line.Waiting.empty()) {
        Line.Running = false;
        if (Line.Failures.empty())
            FLines.erase(It);
        return;
    }
    Line.Running = true;
    TAttempt Attempt = std::move(Line.Waiting.front());
    Line.Waiting.pop_front();
    if (Wait.count() == 0) {
        Run(LineKey, std::move(Attempt));
        return;
    }
    auto Held = std::make_shared<TAttempt>(std::move(Attempt));
    QTimer::singleShot(Wait, FPasswords.get(), [this, LineKey, Held] { Run(LineKey, std::move(*Held)); });
}

void TDirectory::Run(const std::string& LineKey, TAttempt Attempt)
{
    std::string Password = std::move(Attempt.Password);
    TPasswords::Wipe(Attempt.Password);
    auto Held = std::make_shared<TAttempt>(std::move(Attempt));
    if (Held->Wanted && !Held->Wanted()) {
        TPasswords::Wipe(Password);
        Finish(LineKey, *Held, TLogin::Refused, "the connection closed before its turn");
        return;
    }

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
                It->second.Hash = std::move(NewHash);
                FStore.SetHash(Id, It->second.Hash);
            }
            Finish(LineKey, *Held, Match ? TLogin::Accepted : TLogin::Refused, "the password does not match");
        });
        return;
    }
    if (const std::string Like = LookOwner(Held->Keys); !Like.empty() || FRegistration == TRegistration::Closed) {
        TPasswords::Wipe(Password);
        const bool LookAlike = !Like.empty();
        Finish(LineKey, *Held, LookAlike ? TLogin::Refused : TLogin::RegistrationClosed,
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
        if (Hash.empty() || FByFold.contains(A.Keys.Fold) || !LookOwner(A.Keys).empty()) {
            Finish(LineKey, *Held, TLogin::Refused,
                   Hash.empty() ? "out of memory for the hash" : "the name was taken meanwhile");
            return;
        }
        const TStore::TId Id = FStore.AddAccount(TStore::TAccount{TStore::NoId, A.User, A.Keys.Fold,
                                                                  A.Keys.Skeleton, Hash});
        if (Id == TStore::NoId) {
            Finish(LineKey, *Held, TLogin::Refused, "the database failed");
            return;
        }
        TAccount& Account = FAccounts[A.User];
        Account.Id = Id;
        Account.Hash = std::move(Hash);
        FByFold[A.Keys.Fold] = A.User;
        for (const std::string& Look : A.Keys.Looks)
            FByLook.emplace(Look, A.User);
        File(Account, std::string(FirstGroup), std::string(EchoUser), true);
        Finish(LineKey, *Held, TLogin::Created);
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

void TDirectory::Commit() { FStore.Commit(); }
