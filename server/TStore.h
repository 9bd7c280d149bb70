// TStore: what the server keeps: accounts, rosters and the messages kept for
// users, each user's in the order they came. One SQL database through Qt
// SQL: a file, or a database in memory that is gone with the object.
//
// Owned by TVoxlinServer and used by TDirectory, TRouter and the sessions on
// the event loop's thread only (the thread that called Open).
//
// Batches. Every change goes into the current batch, one transaction begun by
// the first change after a Commit; until then, reads already see it. Commit
// makes the batch durable. The router calls Commit once per pass of the event
// loop, before it writes anything produced from that pass's input, so that a
// kept message, a new account or a roster addition is durable before its
// sender can see the answer to any later element. Commit costs nothing when
// the batch is empty.
//
// A message leaves the store only through Remove, which the router calls once
// the message has been written to a connection of its user.
//
// Limits. Each kept message is counted against its user's mailbox, its
// sender's share of that mailbox, its sender's hourly allowance and the
// store's quota (see Room). The counts are made again from the stored rows at
// Open (each row holds its sender, its size and when it was kept), so a
// restart neither forgets nor doubles what is still kept; the hourly
// allowance then counts the rows kept within the last RateWindow (by the
// wall clock), not messages already delivered and removed. A row from a file
// of schema 1 has no sender and counts against its mailbox and the quota
// only.
//
// Files. The database is SQLite in WAL mode with synchronous=FULL, so a
// committed batch survives a kill of the process and a loss of power. The
// store holds an exclusive lock (flock) on the file PATH-lock beside it from
// Open until the object goes: a second server, or an admin command changing
// accounts, fails to open the file meanwhile. SQLite's own locking stays
// normal, so that another process may read the database while the store
// writes (a backup through VACUUM INTO reads one consistent snapshot). A new file and its folder are made
// readable by their owner only. Every statement binds its values; none is
// built from peer text. The statements are plain SQL; the two places a port
// to another Qt SQL driver would touch are the column types of the
// migrations (BLOB, INTEGER PRIMARY KEY) and the pragmas of Open. Only the
// SQLite driver is built and tested.
//
// Failures. When a statement or a commit fails after Open (disk full, I/O
// error), the whole batch fails: the changes after the failure are refused
// (each returns as if it failed), and Commit rolls the batch back instead of
// committing any part of it. The store's own caches (mailboxes, ids) roll
// back with it, and so do the callers' caches through the actions they
// registered with OnUndo, run in the reverse order of registration. The next
// batch starts afresh, so once the disk has room again changes are kept
// again by themselves. OnFailure is called with the reason when a batch
// fails after the last one was committed (once per run of failures, not once
// per batch).
#pragma once

#include "TKeptLimits.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TStore {
public:
    // Messages kept per user. A message that would take a user's mailbox
    // beyond either limit is not kept (Room says so beforehand, and Enqueue
    // refuses it); a kept message is never dropped to make room.
    static constexpr std::size_t MaxStoredNotes = 1000;
    static constexpr std::size_t MaxStoredBytes = 64 * 1024 * 1024;
    // Each sender's share of one mailbox: of the messages kept for a user,
    // at most this many, and this many bytes, come from one sender, so that
    // one sender cannot fill a mailbox for everyone else.
    static constexpr std::size_t MaxNotesPerSender = MaxStoredNotes / 10;
    static constexpr std::size_t MaxBytesPerSender = MaxStoredBytes / 10;
    // Per sending account, over every mailbox: at most this many messages,
    // and this many bytes, kept within any RateWindow.
    static constexpr std::size_t MaxNotesPerSenderHour = 1000;
    static constexpr std::size_t MaxBytesPerSenderHour = 16 * 1024 * 1024;
    static constexpr std::chrono::seconds RateWindow{3600};
    // The store's quota: the bytes of every kept message together (the file
    // is somewhat larger), unless the constructor is given another.
    static constexpr std::size_t MaxKeptBytes = std::size_t(2) << 30;
    // The schema this build writes. A file of an older version is migrated
    // step by step at Open; a file of a newer version is refused.
    static constexpr int SchemaVersion = 2;

    // Whether a message can be kept, and if not, which limit it meets
    // (counted by TKeptLimits, which the PostgreSQL store shares).
    using TRoom = TKeptLimits::TRoom;
    // The reasons a sender is told, {user} standing for the recipient.
    static constexpr std::string_view MailboxFullReason = "The mailbox of {user} is full.";
    static constexpr std::string_view ShareSpentReason =
        "The mailbox of {user} holds as many of your messages as it takes from one sender; "
        "more can be sent once {user} has read them.";
    static constexpr std::string_view HourSpentReason =
        "You have sent as many messages to be kept for later as this server takes from one account "
        "in an hour; try again later.";
    static constexpr std::string_view StoreFullReason =
        "The server has no more room for messages kept for later; try again later.";
    // The reason for Room (empty text for TRoom::Room), with User in it.
    static std::string Reason(TRoom Room, std::string_view User);
    // The path Open takes for a database in memory.
    static inline const QString MemoryPath = QStringLiteral(":memory:");

    // Names one kept message. Ids grow: a later message has a larger id,
    // across restarts too.
    using TId = std::int64_t;
    // An id below every message's.
    static constexpr TId NoId = 0;

    struct TMail {
        TId Id = NoId;
        std::string Element; // the whole element, as it is to be written
    };

    struct TAccount {
        TId Id = NoId;
        std::string Name;     // as the account was made (a valid name, see TNames)
        std::string Fold;     // TNames keys of Name
        std::string Skeleton;
        std::string Hash;     // TPasswords hash text
    };

    // Quota is the store's quota (tests give a smaller one).
    explicit TStore(std::size_t Quota = MaxKeptBytes);
    ~TStore();
    TStore(const TStore&) = delete;
    TStore& operator=(const TStore&) = delete;

    // $XDG_DATA_HOME/voxlin-server/voxlin.db (by default
    // ~/.local/share/voxlin-server/voxlin.db).
    static QString DefaultPath();

    // The lock file of the database at Path.
    static QString LockPath(const QString& Path) { return Path + "-lock"; }

    // Opens (making it when missing) and migrates the database at Path, or a
    // database in memory for MemoryPath. False, with ErrorString, when it
    // cannot be opened, is locked by another process, is not such a database
    // or is of a newer schema. Called once.
    bool Open(const QString& Path);
    QString ErrorString() const { return FError; }
    void SetOnFailure(std::function<void(const QString& Reason)> OnFailure) { FOnFailure = std::move(OnFailure); }
    // Called as a change opens a new batch, so that whoever commits knows a
    // commit is due; a change is never left waiting for unrelated activity.
    void SetOnBatch(std::function<void()> OnBatch) { FOnBatch = std::move(OnBatch); }
    // Whether the last batch (or the current one) failed, and none has been
    // committed since.
    bool Failed() const { return FFailed; }
    // Registers Undo to be run should the current batch be rolled back; it is
    // dropped once the batch is committed. Outside a batch it is not kept.
    void OnUndo(std::function<void()> Undo);

    // Accounts, in the order they were made. False, with ErrorString, when
    // they cannot all be read (Out then holds those read before the error).
    bool Accounts(std::vector<TAccount>& Out);
    std::vector<TAccount> Accounts()
    {
        std::vector<TAccount> Out;
        Accounts(Out);
        return Out;
    }
    // Calls Visit(account id, group, contact) for every roster entry of every
    // account, in the order they were filed. False, with ErrorString, when
    // not every entry could be read.
    bool Roster(const std::function<void(TId, const std::string&, const std::string&)>& Visit);
    // The largest id of a message that is committed: Peek gives no message
    // beyond it, so that no kept message is written before it is durable.
    TId Committed() const { return FCommittedId; }
    // PRAGMA max_page_count for the database, applied at Open (0: SQLite's
    // own); for tests that fill the store.
    void SetMaxPages(std::int64_t Pages) { FMaxPages = Pages; }
    // Keeps a new account; returns its id, or NoId on failure. The names
    // and keys must be unique.
    TId AddAccount(const TAccount& Account);
    // Replaces the account's password hash.
    void SetHash(TId Account, const std::string& Hash);
    // Removes the account Id named Name, its roster and its kept messages.
    void RemoveAccount(TId Id, const std::string& Name);
    // Files Contact under Group for the account; the entry must be new.
    void AddEntry(TId Account, const std::string& Group, const std::string& Contact);

    // Whether one more message of Bytes bytes from From can be kept for
    // User: within User's mailbox, From's share of it and From's hourly
    // allowance, and the store's quota, checked in that order. An empty From
    // (the server's notices, echo's answers) has no share and no allowance.
    TRoom Room(const std::string& User, std::size_t Bytes, const std::string& From = {}) const;
    bool HasRoom(const std::string& User, std::size_t Bytes, const std::string& From = {}) const
    {
        return Room(User, Bytes, From) == TRoom::Room;
    }
    // Keeps Element, from From, as User's newest message; returns its id.
    // NoId when there is no Room for it (nothing is changed, and it is not a
    // failure) or when a change fails.
    TId Enqueue(const std::string& User, std::string Element, const std::string& From = {});
    // The bytes of every kept message together.
    std::size_t KeptBytes() const { return FLimits.KeptBytes(); }
    // The clock of the hourly allowance (steady_clock::now unless a test
    // sets another).
    using TClock = std::chrono::steady_clock;
    void SetClock(std::function<TClock::time_point()> Clock)
    {
        FLimits.SetClock(Clock);
        FClock = std::move(Clock);
    }
    // Appends to Out User's oldest messages with an id above After, in order,
    // until the appended elements reach MaxBytes in all or none is left; at
    // least one is appended when any is there.
    void Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const;
    // The id of User's newest message, or NoId when none is kept.
    TId Newest(const std::string& User) const;
    // Removes User's messages with an id up to UpTo.
    void Remove(const std::string& User, TId UpTo);

    // Makes the current batch durable; nothing to do when it is empty. False
    // when the batch failed and was rolled back (see Failures).
    bool Commit();

    // For the metrics: messages kept now and their bytes, messages ever
    // kept since Open, and the commits made with the seconds they took.
    struct TCounts {
        std::size_t Mail = 0;
        std::size_t MailBytes = 0;
        std::uint64_t Kept = 0;
        std::uint64_t Commits = 0;
        double CommitSeconds = 0;
    };
    const TCounts& Counts() const { return FCounts; }

private:
    struct TStatements;
    struct TKept {
        TId Id;
        std::size_t Bytes;
        std::string From;
    };
    // The messages kept for one user, with their tally.
    struct TMailbox : TKeptLimits::TBox {
        std::deque<TKept> Notes;
    };

    bool Prepare();
    bool Migrate();
    bool LoadMailboxes();
    bool Begin();
    void Fail(const QString& Reason);
    void Tally(TMailbox& Box, const TKept& Kept, int Sign);
    void Count(TMailbox& Box, TKept Kept);

    int FLock = -1; // the descriptor holding the lock file's flock
    QString FConnection;
    QString FError;
    bool FOpen = false;
    bool FInBatch = false;
    bool FFailed = false;      // no batch committed since the last failure
    bool FBatchFailed = false; // a change of the current batch failed
    std::function<void(const QString&)> FOnFailure;
    std::vector<std::function<void()>> FUndo;
    std::int64_t FMaxPages = 0;
    std::function<void()> FOnBatch;
    std::unique_ptr<TStatements> FSql;
    std::unordered_map<std::string, TMailbox> FMailboxes;
    TKeptLimits FLimits;
    std::function<TClock::time_point()> FClock = [] { return TClock::now(); };
    TId FLastId = NoId;
    TId FKeptLastId = NoId; // FLastId as the database holds it
    TCounts FCounts;
    TId FCommittedId = NoId;
    TId FBatchKeptLastId = NoId; // FKeptLastId as the batch began
};
