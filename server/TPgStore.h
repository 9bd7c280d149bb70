// TPgStore: what the server keeps, in a PostgreSQL database (TPgSchema's
// tables) through a TPgLink, behind TStoreBackend.
//
// It never waits on the database. Open makes or migrates the schema, reads
// every account, roster entry and kept message into memory and takes a block
// of ids for new accounts and one for new mail (see TPgSchema); from then on
// reads are answered from memory and changes are made there at once and
// gathered into the current batch. Commit sends that batch as one
// transaction; WhenDurable calls back once the database has confirmed it.
// A batch the link sends again after a lost connection changes nothing the
// first run made: rows are keyed by their ids (ON CONFLICT (id) DO NOTHING),
// removals name the ids they remove.
//
// Limits are TStore's (mailbox, sender's share, hourly allowance, quota),
// counted by a TKeptLimits as TStore counts them, from the rows read at
// Open. The kept mail of every user is held in memory as well as in the
// database.
//
// Mail between nodes. A user this node serves (Serve) has the user's rows
// read from the database then, and again whenever another node may have
// added some: on a wake-up on WakeChannel, every PollEvery, and when the
// link connects again. Only rows this node instance has not written (not in
// the row's done) are read. Rows this node does not hold yet are appended in
// the order they were kept (the database's clock at the start of their
// transaction; the database id within one), so the messages of a sender who
// moved from a node that died to another stay in order; and OnArrived names
// the user. Once a batch holding new mail is confirmed, the store wakes the
// other nodes with a NOTIFY on WakeChannel, sent as a statement of its own
// after that commit; its payload is the recipient's account id (empty when
// this node does not know the account: every served user is then read).
//
// Remove(User, UpTo) adds this instance to the done of the rows up to UpTo
// and, in the same batch, deletes those of them whose recipient has no live
// session (TPgSessions' table) on an instance outside done; the rows leave
// this node's memory at once. Once that batch is confirmed, the store sends
// a NOTIFY on ReleaseChannel (payload as on WakeChannel) after the commit.
// Rows held for users this node does not serve (kept here for someone
// offline, or in transit to a session on another node) leave memory, and
// the limits, once another node has written them (the row is gone, or some
// node is in its done while a holder that may have died is not): they
// are checked on each NOTIFY on ReleaseChannel (the rows held for that
// recipient; every such row when the payload names no account this node
// knows) and every PollEvery (every such row). One check is under way at a
// time; what is asked for meanwhile is folded into one check after it.
// Every PollEvery the node also deletes any row already written by someone
// whose remaining holders have all gone (their leases expired). A row no
// one has written stays for whoever serves the user next. While the link
// is down a Remove is not a change (nothing waits on it): its statements
// are sent once the link is back, with no NOTIFY (the others' timers find
// those rows gone).
//
// Sessions. The store owns a TPgSessions on the same link, named after
// Node; TakeSession and DropSession go through it, and HeldElsewhere answers
// from its view of the sessions on other instances, read every PollEvery
// and at once on a NOTIFY on TPgSessions::Channel from another instance.
//
// Accounts. AddAccount never fails its batch: the insert does nothing on a
// clash and the batch checks that the row of the new id is there; when it
// is not (another node took the name first), the account is forgotten and
// OnAccountLost is called before that batch's WhenDurable callbacks run.
// Roster entries are written only where their account exists. Refresh reads
// the accounts a login may designate, with their rosters, into the cache;
// accounts changed by this node's batches not yet confirmed are left as the
// cache has them.
//
// Ids. The TId of Peek, Newest and Remove is the store's own: it grows with
// every row the store comes to hold, whichever node wrote it, so a row read
// late is never below a cursor already past it. A row's database id stays
// inside the store; Remove deletes rows by their database ids. Committed
// takes O(log n): the store ids of rows whose insert is not yet confirmed
// are kept ordered.
//
// Limits and other nodes. Mail kept for a recipient who held a live session
// on another instance at the time (HeldElsewhere) is in transit: it counts
// against the mailbox, the sender's share and the quota, but not against
// the sender's hourly allowance (Room does not check the allowance for such
// a recipient, and Enqueue notes nothing). Rows read at Open count against
// the allowance by their age, whoever they were for.
//
// What it does not do: count other nodes' rows against the limits before
// they are read. Ids are drawn a block (TPgSchema::IdBlock) at a time, and
// the store keeps up to SpareBlocks blocks ahead, asking for more whenever
// fewer than half of them are left; when every block is spent before more
// arrive (more than SpareBlocks * IdBlock new rows within one round trip to
// the database), AddAccount and Enqueue return NoId: the mail is refused as
// one that cannot be kept just now.
//
// The link is the caller's and must outlive the store; the store adds its
// handling to the link's OnNotify and OnConnected, keeping what was there.
// The store is in three files: TPgStore.cpp (opening, accounts, batches),
// TPgStoreMail.cpp (kept mail and its limits) and TPgStoreRelay.cpp (mail
// between nodes).
#pragma once

#include "TPgLink.h"
#include "TPgSessions.h"
#include "TStoreBackend.h"

#include <QTimer>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

class TPgStore final : public TStoreBackend {
public:
    // The channel every node listens on for new mail, and how often a
    // node reads its served users' rows without being woken (and reads the
    // sessions elsewhere, sweeps and checks held rows).
    static constexpr const char* WakeChannel = "voxlin_mail";
    // The channel of the NOTIFY sent once a batch that removes rows is
    // confirmed.
    static constexpr const char* ReleaseChannel = "voxlin_mail_done";
    static constexpr std::chrono::milliseconds PollEvery{2000};
    // Batches sent and not yet confirmed at once; changes made meanwhile
    // gather into the next batch, sent when one is confirmed.
    static constexpr std::uint64_t MaxBatchesInFlight = 1;
    // Blocks of ids held ahead for new rows (see Ids).
    static constexpr std::size_t SpareBlocks = 16;

    // Node names this node in the sessions table (TPgSessions).
    TPgStore(TPgLink& Link, std::string Node, std::size_t Quota = TStore::MaxKeptBytes);
    ~TPgStore() override;

    // Wake-ups are listened for on Listener, a link of their own that sends
    // nothing else, rather than on the store's link: a connection kept busy
    // with a pipeline of batches is handed its notifications late (the
    // database sends them while it waits for the next command). Set before
    // Open; Listener must outlive the store.
    void SetListener(TPgLink& Listener) { FListener = &Listener; }
    // Starts the link when it is not yet started, prepares the schema and
    // reads what is kept; Done(true) once the store can be used, or
    // Done(false) with ErrorString. Called once.
    void Open(std::function<void(bool Ok)> Done);

    QString ErrorString() const override { return FError; }
    void SetOnFailure(std::function<void(const QString&)> OnFailure) override { FOnFailure = std::move(OnFailure); }
    bool Failed() const override { return FFailed; }
    // False while the link is not connected, or after a failure; changes
    // are refused meanwhile (NoId, nothing kept).
    bool Available() const override { return Usable() && FLink.State() == TPgLink::TState::Ready; }
    void SetOnBatch(std::function<void()> OnBatch) override { FOnBatch = std::move(OnBatch); }
    // Nothing is rolled back: see TStoreBackend's Failures.
    void OnUndo(std::function<void()>) override {}

    std::vector<TAccount> Accounts() const { return FAccounts; }
    bool Accounts(std::vector<TAccount>& Out) override
    {
        Out.insert(Out.end(), FAccounts.begin(), FAccounts.end());
        return true;
    }
    bool Roster(const std::function<void(TId, const std::string&, const std::string&)>& Visit) override;
    TId AddAccount(const TAccount& Account) override;
    void SetHash(TId Account, const std::string& Hash) override;
    void RemoveAccount(TId Id, const std::string& Name) override;
    void AddEntry(TId Account, const std::string& Group, const std::string& Contact) override;

    TRoom Room(const std::string& User, std::size_t Bytes, const std::string& From = {}) const override;
    TId Enqueue(const std::string& User, std::string Element, const std::string& From = {}) override;
    std::size_t KeptBytes() const override { return FLimits.KeptBytes(); }
    void SetClock(std::function<TClock::time_point()> Clock) override
    {
        FLimits.SetClock(Clock);
        FClock = std::move(Clock);
    }
    void Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const override;
    TId Newest(const std::string& User) const override;
    TId Committed() const override;
    // Only User's own rows not yet confirmed hold User's mail back, so that
    // another user's batch on its way delays no one else.
    TId Committed(const std::string& User) const override;
    void Remove(const std::string& User, TId UpTo) override;

    bool Commit() override;
    void WhenDurable(std::function<void()> Durable) override;
    std::uint64_t Changes() const override { return FChanges; }
    std::uint64_t Batch() const override { return FCommitted + 1; }
    std::uint64_t Durable() const override { return FConfirmed; }
    // Mail and MailBytes: the rows this node holds; Kept: rows it kept
    // since Open; CommitSeconds: from each Commit to its confirmation.
    const TCounts& Counts() const override
    {
        FCounts.MailBytes = FLimits.KeptBytes();
        return FCounts;
    }

    bool Shared() const override { return true; }
    void Refresh(const std::string& Fold, const std::vector<std::string>& Looks, TRefreshed Done) override;
    // User is served by this node from now on: Ready is called once the
    // user's rows are read (also rows written by other nodes, and without
    // rows since removed by them), or could not be.
    void Serve(const std::string& User, std::function<void()> Ready) override;
    void Unserve(const std::string& User) override { FWatched.erase(User); }
    void SetOnArrived(std::function<void(const std::string& User)> OnArrived) override
    {
        FOnArrived = std::move(OnArrived);
    }
    bool HeldElsewhere(const std::string& User) const override { return FSessions.HeldElsewhere(User); }
    void TakeSession(TId Account, std::function<void(TTake, const std::string& Session)> Done) override;
    void DropSession(const std::string& Session) override { FSessions.Drop(Session); }
    void SetOnAccountLost(std::function<void(const TAccount& Lost)> OnLost) override
    {
        FOnAccountLost = std::move(OnLost);
    }

    // How often served users are read, the sessions elsewhere read and
    // the rows whose holders have gone deleted (tests change it).
    void SetPollEvery(std::chrono::milliseconds Every) { FPoll.setInterval(Every); }
    // The sessions of this node (tests shorten its leases).
    TPgSessions& Sessions() { return FSessions; }

private:
    struct TKept {
        TId Id;  // the store's own
        TId Row; // the database's
        std::string Element;
        std::string From;
    };
    // The rows held for one user, with their tally.
    struct TMailbox : TKeptLimits::TBox {
        std::deque<TKept> Notes;
    };
    // Ids of one sequence: the block being used and the spare ones.
    struct TIds {
        explicit TIds(const char* Name) : Sequence(Name) {}
        const char* Sequence;
        TId Next = NoId;
        TId End = NoId;
        std::deque<TId> Spare;
        bool Asking = false;
    };

    bool Usable() const { return FOpen && !FFailed; }
    void Read(std::vector<std::string> Users, bool Whole, std::function<void()> Ready);
    void Woken(const std::string& Payload);
    // What a batch did that its confirmation settles.
    struct TBatchWork {
        std::vector<TId> Inserted, Removed; // database ids of mail rows
        std::vector<std::string> Recipients; // of the inserted rows
        std::vector<std::string> Released;   // of the removed rows
        // Statement indexes of the checks that a new account's row is
        // there, and the account.
        std::vector<std::pair<std::size_t, TId>> Checks;
    };
    bool Send();
    void ReadWoken();
    void Confirmed(const std::vector<TPgLink::TResult>& Results, const TBatchWork& Work);
    void Poll();
    void Sweep();
    void Forget(TId Account);
    void Touch(TId Account) { FPending[Account] = Batch(); }
    void RemoveRows(const std::string& User, const std::string& Ids, bool Change);
    void Load(const std::vector<TPgLink::TResult>& Results);
    TId Take(TIds& Ids);
    void Refill(TIds& Ids);
    void Add(TPgLink::TStatement Statement)
    {
        ++FChanges;
        const bool First = FBatch.empty();
        FBatch.push_back(std::move(Statement));
        if (First && FOnBatch)
            FOnBatch();
    }
    void Fail(const QString& Reason);
    void Count(TMailbox& Box, TKept Kept);
    void Uncount(TMailbox& Box, const TKept& Kept);
    void Prune();
    void Release(const std::string& Payload);
    void DropGone(const TPgLink::TResult& Gone);
    // The rows of whom a check is asked for (all: every unserved user's),
    // and whether one is under way.
    std::set<std::string> FToCheck;
    bool FCheckAll = false;
    bool FChecking = false;

    TPgLink& FLink;
    TPgLink* FListener = nullptr;
    TKeptLimits FLimits;
    bool FOpen = false;
    bool FFailed = false;
    QString FError;
    std::function<void(const QString&)> FOnFailure;
    std::function<void()> FOnBatch;
    std::uint64_t FChanges = 0;
    mutable TCounts FCounts;
    std::function<TClock::time_point()> FClock = [] { return TClock::now(); };
    std::vector<TAccount> FAccounts;
    std::vector<TEntry> FRoster;
    std::unordered_map<std::string, TMailbox> FMailboxes;
    TIds FAccountIds{"account_ids"};
    TIds FMailIds{"mail_ids"};
    std::vector<TPgLink::TStatement> FBatch;
    // What waits for the current batch to be sent first (a session's take
    // naming an account the batch makes); called with whether it was sent.
    std::vector<std::function<void(bool Sent)>> FAfterCommit;
    TBatchWork FWork; // of the current batch
    // Rows inserted (database id -> store id), or removed, by batches not
    // yet confirmed, and the store ids of the inserted ones in order.
    std::map<TId, TId> FInserting;
    std::set<TId> FInsertingIds;
    std::set<TId> FRemoving;
    // Accounts changed by batches not yet confirmed: the last such batch.
    std::map<TId, std::uint64_t> FPending;
    std::function<void(const std::string&)> FOnArrived;
    std::function<void(const TAccount&)> FOnAccountLost;
    TPgSessions FSessions;
    // Remove's statements made while the link was down, sent once it is
    // back.
    std::vector<TPgLink::TStatement> FDeferred;
    std::set<std::string> FWatched;
    TId FLastId = NoId; // the store's own ids
    QTimer FPoll;
    // Batches committed and confirmed; WhenDurable's callers wait for a
    // count.
    std::uint64_t FCommitted = 0;
    std::uint64_t FConfirmed = 0;
    bool FHeldBack = false; // Commit was called while a batch was on its way
    // Users woken while a read of woken users is under way (ReadWoken).
    std::set<std::string> FWoken;
    bool FReadingWoken = false;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> FWaiting;
    // The link's callbacks hold it weakly: answers after the store is gone
    // are dropped.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
