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
// Files. The database is SQLite in WAL mode with synchronous=FULL, so a
// committed batch survives a kill of the process and a loss of power. The
// connection holds the file's lock from Open until the object goes: a second
// server on the same file fails to open it. A new file and its folder are made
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

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class TStore {
public:
    // Messages kept per user. A message that would take a user's mailbox
    // beyond either limit is not kept (HasRoom says so beforehand, and
    // Enqueue refuses it); a kept message is never dropped to make room.
    static constexpr std::size_t MaxStoredNotes = 1000;
    static constexpr std::size_t MaxStoredBytes = 64 * 1024 * 1024;
    // The schema this build writes. A file of an older version is migrated
    // step by step at Open; a file of a newer version is refused.
    static constexpr int SchemaVersion = 1;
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

    TStore();
    ~TStore();
    TStore(const TStore&) = delete;
    TStore& operator=(const TStore&) = delete;

    // $XDG_DATA_HOME/voxlin-server/voxlin.db (by default
    // ~/.local/share/voxlin-server/voxlin.db).
    static QString DefaultPath();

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
    // Files Contact under Group for the account; the entry must be new.
    void AddEntry(TId Account, const std::string& Group, const std::string& Contact);

    // Whether User's mailbox has room for one more message of Bytes bytes
    // within MaxStoredNotes and MaxStoredBytes.
    bool HasRoom(const std::string& User, std::size_t Bytes) const;
    // Keeps Element as User's newest message; returns its id. NoId when the
    // mailbox has no room for it (nothing is changed, and it is not a
    // failure) or when a change fails.
    TId Enqueue(const std::string& User, std::string Element);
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

private:
    struct TStatements;
    struct TKept {
        TId Id;
        std::size_t Bytes;
    };
    struct TMailbox {
        std::deque<TKept> Notes;
        std::size_t Bytes = 0;
    };

    bool Prepare();
    bool Migrate();
    bool LoadMailboxes();
    bool Begin();
    void Fail(const QString& Reason);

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
    TId FLastId = NoId;
    TId FKeptLastId = NoId; // FLastId as the database holds it
    TId FCommittedId = NoId;
    TId FBatchKeptLastId = NoId; // FKeptLastId as the batch began
};
