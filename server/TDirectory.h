// TDirectory: the accounts of the server: user names, passwords and each
// account's roster (groups in the order they were made, and in each group its
// contacts in the order they were filed, each once).
//
// Owned by TVoxlinServer and used by TRouter on the event loop's thread only.
// It keeps every account in memory and writes every change through to the
// TStore it is given, which must outlive it and be open before Load.
//
// Names. A login's name must be valid under TNames. Names with the same Fold
// key are one account, known by the name it was made with (Resolve gives
// it). A new name whose Skeleton key is another account's is a look-alike
// and is refused, as are the reserved names.
//
// Changes are made into the store's current batch, which the pass loop
// commits once per pass before it writes anything produced from that pass's
// input, so that whatever a peer sees after an account creation or a roster
// addition comes after that change is kept. When the batch is rolled back
// instead, the directory's own memory of those changes goes back with it
// (TStore::OnUndo).
//
// Logins. A login completes later than the call: its password is hashed or
// verified on TPasswords' pool, and Done is called on the event loop's thread
// from a later pass (a refusal for a bad name or password length may come at
// once). The caller keeps Done safe to call after its session has gone.
// Attempts for one account run one at a time, in the order they came; after
// MaxQuickFailures wrong passwords for an account within FailureWindow, the
// next attempt for it starts no sooner than ThrottleDelay after the last
// failure: FirstDelay, doubled for each further failure in the window, at
// most MaxDelay. No attempt waits longer than MaxDelay from its LogIn for the
// throttle, whatever failed before it, so that wrong passwords from others
// cannot hold an owner's login back for longer. While an account is under
// the throttle at most MaxWaitingAttempts wait for it; one beyond is refused
// at once (Throttled). An attempt
// whose caller has gone is taken out with Cancel and never runs. Attempts
// for other accounts do not wait for these. A hash made at another cost than
// the pool's is replaced by one at the pool's cost at the account's next good
// login.
#pragma once

#include "TNames.h"
#include "TPasswords.h"
#include "TStore.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TDirectory {
public:
    // The user every account knows from the start, who answers every message.
    static constexpr std::string_view EchoUser = TNames::EchoUser;
    // The server's own name, which its notices come from.
    static constexpr std::string_view ServerUser = TNames::ServerUser;
    // The group every new account starts with, holding EchoUser.
    static constexpr std::string_view FirstGroup = "online";

    // Per account: an add that would make a group beyond MaxGroups, or a
    // contact entry beyond MaxContacts (over all its groups), is ignored.
    static constexpr std::size_t MaxGroups = 100;
    static constexpr std::size_t MaxContacts = 5000;

    // The password throttle, per account (see above).
    static constexpr std::size_t MaxQuickFailures = 5;
    static constexpr std::chrono::milliseconds FailureWindow{60000};
    static constexpr std::chrono::milliseconds FirstDelay{1000};
    static constexpr std::chrono::milliseconds MaxDelay{30000};
    static constexpr std::size_t MaxWaitingAttempts = 4;

    enum class TLogin {
        Accepted,           // the account exists and the password is its own
        Created,            // a new account was made in the current batch with this password
        Refused,            // the password is not the account's (or is too long)
        NameNotAllowed,     // the name is invalid, reserved or a look-alike of an account's
        Throttled,          // too many attempts wait for this account (RetryAfter says how long)
        RegistrationClosed, // the name is free, but this server makes no new accounts
        Unavailable,        // the server could not check or keep the account just now
    };
    using TLoginDone = std::function<void(TLogin)>;
    // Names one attempt for Cancel; NoAttempt when Done was called at once.
    using TAttemptId = std::uint64_t;
    static constexpr TAttemptId NoAttempt = 0;

    explicit TDirectory(TStore& Store);
    ~TDirectory();

    // Reads every account from the store and starts the password pool at
    // Cost. Called once, after the store is open. False, with the store's
    // ErrorString, when the accounts or rosters cannot all be read: the
    // server must not start with part of them.
    bool Load(TPasswords::TCost Cost);

    // Checks User and Password, or makes the account when the name is valid
    // and free, and calls Done exactly once with the result. The password is
    // wiped once it has been used.
    TAttemptId LogIn(const std::string& User, std::string Password, TLoginDone Done);
    // Takes out an attempt that waits (in its account's queue or for the
    // throttle) and wipes its password; its Done is never called. An attempt
    // already being hashed ends as usual; an unknown id is ignored.
    void Cancel(TAttemptId Attempt);
    // How long until an attempt for User's account would no longer wait for
    // the throttle, in whole seconds rounded up (at least 1).
    std::int64_t RetryAfterSeconds(const std::string& User) const;

    // The name of the account that Name designates (the same Fold key), or
    // empty text when there is none. EchoUser for any name of echo's.
    std::string Resolve(std::string_view Name) const;

    // Files Contact under Group in User's roster, making the group when new;
    // a contact already in that group is not filed twice. User is an account's
    // name as Resolve gives it; beyond the count limits the add is ignored.
    void Add(const std::string& User, const std::string& Group, const std::string& Contact);

    // Appends to Out up to Max of User's group names, starting at the From-th
    // (0 for the first); returns how many it appended.
    std::size_t Groups(const std::string& User, std::size_t From, std::size_t Max,
                       std::vector<std::string>& Out) const;
    // Appends to Out up to Max contacts of User's Group, starting at the
    // From-th; returns how many it appended (0 for an unknown group).
    std::size_t Contacts(const std::string& User, const std::string& Group, std::size_t From, std::size_t Max,
                         std::vector<std::string>& Out) const;

    // The wait before an attempt for an account with Failures wrong
    // passwords within FailureWindow: zero below MaxQuickFailures, then
    // FirstDelay doubled for each failure beyond, at most MaxDelay.
    static std::chrono::milliseconds ThrottleDelay(std::size_t Failures);

private:
    using TClock = std::chrono::steady_clock;

    struct TGroup {
        std::string Name;
        std::vector<std::string> Users;
        std::unordered_set<std::string> Known;
    };
    struct TAccount {
        std::string Name;
        TStore::TId Id = TStore::NoId;
        std::string Hash;
        std::vector<TGroup> Groups;
        std::unordered_map<std::string, std::size_t> GroupIndex;
        std::size_t Contacts = 0;
    };
    struct TAttempt {
        TAttemptId Id = NoAttempt;
        std::string User;
        TNames::TKeys Keys;
        std::string Password;
        TLoginDone Done;
        TClock::time_point QueuedAt;
    };
    // The attempts for one account (by Skeleton key): one runs at a time.
    struct TLine {
        bool Running = false;
        std::deque<TAttempt> Waiting;
        std::deque<TClock::time_point> Failures;
        // The attempt waiting for the throttle, and the count that tells a
        // current wait from one cancelled.
        std::shared_ptr<TAttempt> Delayed;
        std::uint64_t Generation = 0;
    };

    void File(TAccount& Account, const std::string& Group, const std::string& User, bool Keep);
    void Next(const std::string& Skeleton);
    void Run(const std::string& Skeleton, TAttempt Attempt);
    void Finish(const std::string& Skeleton, TAttempt& Attempt, TLogin Result);
    std::chrono::milliseconds DelayOf(TLine& Line, TClock::time_point QueuedAt);

    TStore& FStore;
    std::unordered_map<std::string, TAccount> FAccounts; // by name
    std::unordered_map<std::string, std::string> FByFold;
    std::unordered_map<std::string, std::string> FBySkeleton;
    std::unordered_map<std::string, TLine> FLines;
    std::unordered_map<TAttemptId, std::string> FAttempts; // waiting ones, by id: their line
    TAttemptId FLastAttempt = NoAttempt;
    // Last, so that it goes first: no result is delivered into a directory
    // that is being destroyed.
    std::unique_ptr<TPasswords> FPasswords;
};
