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
// it). A new name one of whose Looks is another account's is a look-alike
// and is refused, as are the reserved names. The check is made again once the
// new password is hashed, since a look-alike with another Skeleton key may
// have been made meanwhile.
//
// Changes are made into the store's current batch, which the pass loop
// commits once per pass before it writes anything produced from that pass's
// input, so that whatever a peer sees after an account creation or a roster
// addition comes after that change is kept. When the batch is rolled back
// instead, the directory's own memory of those changes goes back with it
// (TStore::OnUndo).
//
// Several nodes (TStoreBackend::Shared). The directory's memory is a cache:
// each login first reads its name's accounts again (Refresh, see Learn), so
// that an account made, given a new password or removed on another node is
// known by the check that follows.
//
// While the store is not Available (its database cannot be reached), logins
// end as Unavailable when their turn comes.
//
// Registration. While it is open, the first login of a valid, free name makes
// the account; while it is closed, such a login is refused as
// RegistrationClosed and nothing about the name is kept.
//
// Logins. A login completes later than the call: its password is hashed or
// verified on TPasswords' pool, and Done is called on the event loop's thread
// from a later pass (a refusal for a bad name or password length may come at
// once). The caller keeps Done safe to call after its session has gone.
// Attempts for one account from one source address (TAddressLimits::KeyOf)
// run one at a time, in the order they came; after MaxQuickFailures wrong
// passwords for an account from an address within FailureWindow, each later
// attempt for it from there waits first: FirstDelay, doubled for each further
// failure in the window, at most MaxDelay (counted from the last failure). No
// attempt waits longer than MaxDelay from its LogIn for the throttle, whatever
// failed before it. While an account is under the throttle from an address,
// at most MaxWaitingAttempts wait for it from there; one beyond is refused at
// once (Throttled). An attempt whose caller has gone is taken out with Cancel
// and never runs. Attempts for other accounts, and for the same account from
// other addresses, do not wait for these, so wrong passwords from one address
// never delay the owner's login from another.
//
// Limits per address (TAddressLimits, when given): every login is counted as
// it is read, before any hash, and one beyond the logins' limit is refused at
// once as TooManyLogins; an account creation beyond the creations' limit is
// refused as TooManyCreations. A hash made at another cost than the pool's is replaced
// by one at the pool's cost at the account's next good login.
#pragma once

#include "TAddressLimits.h"
#include "TNames.h"
#include "TPasswords.h"
#include "TStoreBackend.h"

#include <chrono>
#include <cstdint>
#include <cstddef>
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

    // The password throttle, per account and source address (see above).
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
        Throttled,          // too many attempts wait for this account (RetryAfterSeconds says how long)
        RegistrationClosed, // the name is free, but this server makes no new accounts
        Unavailable,        // the server could not check or keep the account just now
        TooManyLogins,      // beyond the logins' limit of the source address
        TooManyCreations,   // beyond the account creations' limit of the source address
    };
    static constexpr int LoginResults = 9;
    enum class TRegistration { Open, Closed };
    using TLoginDone = std::function<void(TLogin)>;
    // Names one attempt for Cancel; NoAttempt when Done was called at once.
    using TAttemptId = std::uint64_t;
    static constexpr TAttemptId NoAttempt = 0;

    explicit TDirectory(TStoreBackend& Store);
    // Over a TStore the caller opened (a TSqliteBackend view of it), for the
    // commands that work on the file itself.
    explicit TDirectory(TStore& Store);
    ~TDirectory();

    // Reads every account from the store and starts the password pool at
    // Cost. Called once, after the store is open. False, with the store's
    // ErrorString, when the accounts or rosters cannot all be read: the
    // server must not start with part of them.
    bool Load(TPasswords::TCost Cost);

    // How the admin's changes are committed at once (the pass loop's
    // commit, so that its owner hears of it); the store's Commit until
    // given. It answers whether the batch was kept.
    void SetCommit(std::function<bool()> Commit) { FCommit = std::move(Commit); }

    // The limits per address applied at login; none until given. Limits
    // must outlive the directory.
    void SetLimits(TAddressLimits* Limits) { FLimits = Limits; }
    // The reason of a refusal Result for a login from Address, as the peer
    // may be told it ("This server does not make new accounts.", "Too many
    // logins from this address: try again in N s."); empty text for a
    // refusal whose reason is not told (a wrong password).
    std::string Reason(TLogin Result, std::string_view Address) const;

    // Open until told otherwise; applies to the logins that start after it.
    void SetRegistration(TRegistration Registration) { FRegistration = Registration; }
    TRegistration Registration() const { return FRegistration; }

    // Checks User and Password, or makes the account when the name is valid
    // and free, and calls Done exactly once with the result. The password is
    // wiped once it has been used. Address is the peer's IP address as text;
    // the result is logged at info with it (the name, the address and the
    // reason of a refusal; never the password).
    // When Wanted is given and answers false as the attempt's turn comes (its
    // connection has closed), the attempt is dropped unhashed: a storm of
    // connections that leave before their answer never fills the pool.
    TAttemptId LogIn(const std::string& User, std::string Password, TLoginDone Done, std::string_view Address = {},
                     std::function<bool()> Wanted = {});
    // Takes out an attempt that waits (in its account's queue or for the
    // throttle) and wipes its password; its Done is never called. An attempt
    // already being hashed ends as usual; an unknown id is ignored.
    void Cancel(TAttemptId Attempt);
    // How long until an attempt for User's account from Address would no
    // longer wait for the throttle, in whole seconds rounded up (at least 1).
    std::int64_t RetryAfterSeconds(const std::string& User, std::string_view Address = {}) const;

    // Changes by the admin, each made and committed at once; each returns
    // empty text when done, otherwise a one-line reason and nothing is
    // changed. Hash is a TPasswords hash. AddAccount applies the name rules
    // of a login (TNames, look-alikes, reserved names) and gives the account
    // the first group; SetHash takes effect at the account's next login;
    // RemoveAccount removes the account, its roster and its kept messages
    // (the caller closes its sessions first).
    std::string AddAccount(const std::string& Name, const std::string& Hash);
    std::string SetHash(const std::string& Name, const std::string& Hash);
    std::string RemoveAccount(const std::string& Name);
    // The accounts' names, in the order they were made.
    std::vector<std::string> Names() const;
    // The name of the account Name designates (Resolve without echo), or
    // empty text.
    std::string Find(std::string_view Name) const;

    // Takes what TStoreBackend::Refresh read for the name of Keys: accounts
    // it covers that the database no longer holds are forgotten, the others
    // learnt or renewed (roster entries made elsewhere are added).
    void Learn(const TNames::TKeys& Keys, const TStoreBackend::TFound& Found);
    // The store's id of the account named User (Resolve's form), or NoId.
    TStore::TId IdOf(const std::string& User) const;
    // Forgets the account Lost (another node made its name first: see
    // TStoreBackend::SetOnAccountLost) when it is the one known by its name;
    // the caller closes its sessions.
    void Lose(const TStore::TAccount& Lost);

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

    // What it has done, for the metrics: logins by result (indexed by
    // TLogin), hashes and verifications waiting for or running on the pool,
    // and those done with the seconds they took from request to result.
    struct TCounts {
        std::uint64_t Logins[LoginResults] = {};
        std::size_t Hashing = 0;
        std::uint64_t Hashed = 0;
        double HashSeconds = 0;
    };
    const TCounts& Counts() const { return FCounts; }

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
        std::string Address;
        std::function<bool()> Wanted;
        TClock::time_point QueuedAt;
    };
    // The attempts for one account (by Skeleton key) from one address: one
    // runs at a time.
    struct TLine {
        bool Running = false;
        std::deque<TAttempt> Waiting;
        std::deque<TClock::time_point> Failures;
        // The attempt waiting for the throttle, and the count that tells a
        // current wait from one cancelled.
        std::shared_ptr<TAttempt> Delayed;
        std::uint64_t Generation = 0;
    };

    std::string Committed();
    // On a shared store, a login first reads its name's accounts again
    // (TStoreBackend::Refresh); Check then checks the password, or makes
    // the account, as on one node.
    void Check(const std::string& LineKey, std::shared_ptr<TAttempt> Held, std::string Password);
    void Forget(const std::string& Name);
    void Hashed(TClock::time_point Start);
    void File(TAccount& Account, const std::string& Group, const std::string& User, bool Keep);
    void Next(const std::string& LineKey);
    void Run(const std::string& LineKey, TAttempt Attempt);
    void Finish(const std::string& LineKey, TAttempt& Attempt, TLogin Result, std::string_view Reason = {});
    std::chrono::milliseconds DelayOf(TLine& Line, TClock::time_point QueuedAt);
    // Registers the undoing of the account User made in the current batch.
    void Unmake(const std::string& User, const TNames::TKeys& Keys);
    // The account one of whose Looks is one of Keys' Looks; empty when none.
    std::string LookOwner(const TNames::TKeys& Keys) const;

    std::unique_ptr<TStoreBackend> FView; // only over a caller's TStore
    TStoreBackend& FStore;
    std::unordered_map<std::string, TAccount> FAccounts; // by name
    std::unordered_map<std::string, std::string> FByFold;
    std::unordered_multimap<std::string, std::string> FByLook; // every account's Looks

    std::unordered_map<std::string, TLine> FLines;
    TRegistration FRegistration = TRegistration::Open;
    TAddressLimits* FLimits = nullptr;
    TCounts FCounts;
    std::function<bool()> FCommit;
    std::unordered_map<TAttemptId, std::string> FAttempts; // waiting ones, by id: their line
    TAttemptId FLastAttempt = NoAttempt;
    std::shared_ptr<int> FAlive = std::make_shared<int>(0); // for the store's callbacks
    // Last, so that it goes first: no result is delivered into a directory
    // that is being destroyed.
    std::unique_ptr<TPasswords> FPasswords;
};
