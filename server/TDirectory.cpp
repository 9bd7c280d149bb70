#include "TDirectory.h"

#include <QTimer>

#include <algorithm>
#include <utility>

TDirectory::TDirectory(TStore& Store) : FStore(Store) {}

TDirectory::~TDirectory()
{
    // Attempts never run: their passwords outlive nothing.
    for (auto& [Skeleton, Line] : FLines) {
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
        FBySkeleton[Stored.Skeleton] = Stored.Name;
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


TDirectory::TAttemptId TDirectory::LogIn(const std::string& User, std::string Password, TLoginDone Done)
{
    TNames::TKeys Keys;
    const TLogin Early = !FPasswords                                         ? TLogin::Unavailable
                         : Password.size() > TPasswords::MaxPasswordBytes     ? TLogin::Refused
                         : TNames::Check(User, &Keys) != TNames::TVerdict::Valid ? TLogin::NameNotAllowed
                                                                              : TLogin::Accepted;
    if (Early != TLogin::Accepted) {
        TPasswords::Wipe(Password);
        Done(Early);
        return NoAttempt;
    }
    const std::string Skeleton = Keys.Skeleton;
    TLine& Line = FLines[Skeleton];
    // Only an account under the throttle has a bound: without it the queue
    // drains at the pace of the hashes, and several devices of one owner may
    // log in at once.
    DelayOf(Line, TClock::now()); // takes the failures out of the window
    if (Line.Waiting.size() >= MaxWaitingAttempts && ThrottleDelay(Line.Failures.size()).count() > 0) {
        TPasswords::Wipe(Password);
        Done(TLogin::Throttled);
        return NoAttempt;
    }
    const TAttemptId Id = ++FLastAttempt;
    Line.Waiting.push_back(TAttempt{Id, User, std::move(Keys), std::move(Password), std::move(Done), TClock::now()});
    TPasswords::Wipe(Password);
    FAttempts.emplace(Id, Skeleton);
    if (!Line.Running)
        Next(Skeleton);
    return Id;
}

void TDirectory::Cancel(TAttemptId Attempt)
{
    auto Found = FAttempts.find(Attempt);
    if (Found == FAttempts.end())
        return;
    const std::string Skeleton = Found->second;
    FAttempts.erase(Found);
    auto It = FLines.find(Skeleton);
    if (It == FLines.end())
        return;
    TLine& Line = It->second;
    if (Line.Delayed && Line.Delayed->Id == Attempt) {
        TPasswords::Wipe(Line.Delayed->Password);
        Line.Delayed.reset();
        ++Line.Generation;
        Line.Running = false;
        Next(Skeleton);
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

std::int64_t TDirectory::RetryAfterSeconds(const std::string& User) const
{
    const TNames::TKeys Keys = TNames::KeysOf(User);
    auto It = FLines.find(Keys.Skeleton);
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

void TDirectory::Next(const std::string& Skeleton)
{
    auto It = FLines.find(Skeleton);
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
        Run(Skeleton, std::move(Attempt));
        return;
    }
    Line.Delayed = std::make_shared<TAttempt>(std::move(Attempt));
    const std::uint64_t Generation = ++Line.Generation;
    QTimer::singleShot(Wait, FPasswords.get(), [this, Skeleton, Generation] {
        auto L = FLines.find(Skeleton);
        if (L == FLines.end() || L->second.Generation != Generation || !L->second.Delayed)
            return;
        const std::shared_ptr<TAttempt> Held = std::move(L->second.Delayed);
        Run(Skeleton, std::move(*Held));
    });
}

void TDirectory::Run(const std::string& Skeleton, TAttempt Attempt)
{
    FAttempts.erase(Attempt.Id);
    std::string Password = std::move(Attempt.Password);
    TPasswords::Wipe(Attempt.Password);
    auto Held = std::make_shared<TAttempt>(std::move(Attempt));

    auto Fold = FByFold.find(Held->Keys.Fold);
    if (Fold != FByFold.end()) {
        const std::string Name = Fold->second;
        FPasswords->Verify(FAccounts[Name].Hash, std::move(Password),
                           [this, Skeleton, Held, Name](bool Match, std::string NewHash) {
            if (!Match)
                FLines[Skeleton].Failures.push_back(TClock::now());
            if (!NewHash.empty()) {
                TAccount& Account = FAccounts[Name];
                std::string Old = std::exchange(Account.Hash, std::move(NewHash));
                FStore.SetHash(Account.Id, Account.Hash);
                FStore.OnUndo([this, Name, Old = std::move(Old)] {
                    auto A = FAccounts.find(Name);
                    if (A != FAccounts.end())
                        A->second.Hash = Old;
                });
            }
            Finish(Skeleton, *Held, Match ? TLogin::Accepted : TLogin::Refused);
        });
        return;
    }
    if (FBySkeleton.contains(Held->Keys.Skeleton)) {
        TPasswords::Wipe(Password);
        Finish(Skeleton, *Held, TLogin::NameNotAllowed);
        return;
    }
    FPasswords->Hash(std::move(Password), [this, Skeleton, Held](std::string Hash) {
        const TAttempt& A = *Held;
        if (Hash.empty()) {
            Finish(Skeleton, *Held, TLogin::Unavailable);
            return;
        }
        const TStore::TId Id = FStore.AddAccount(TStore::TAccount{TStore::NoId, A.User, A.Keys.Fold,
                                                                  A.Keys.Skeleton, Hash});
        if (Id == TStore::NoId) {
            Finish(Skeleton, *Held, TLogin::Unavailable);
            return;
        }
        TAccount& Account = FAccounts[A.User];
        Account.Name = A.User;
        Account.Id = Id;
        Account.Hash = std::move(Hash);
        FByFold[A.Keys.Fold] = A.User;
        FBySkeleton[A.Keys.Skeleton] = A.User;
        FStore.OnUndo([this, User = A.User, Fold = A.Keys.Fold, Skeleton = A.Keys.Skeleton] {
            FAccounts.erase(User);
            FByFold.erase(Fold);
            FBySkeleton.erase(Skeleton);
        });
        File(Account, std::string(FirstGroup), std::string(EchoUser), true);
        Finish(Skeleton, *Held, TLogin::Created);
    });
}

void TDirectory::Finish(const std::string& Skeleton, TAttempt& Attempt, TLogin Result)
{
    TLoginDone Done = std::move(Attempt.Done);
    Done(Result);
    Next(Skeleton);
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

