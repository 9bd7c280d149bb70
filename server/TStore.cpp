/*
 * Keeps accounts, rosters and waiting messages in SQLite, with the mailboxes also held in memory
 * as ids, sizes and senders, so that limits are checked without a query. Open locks the file,
 * opens it, migrates the schema, prepares the statements and then rebuilds the mailboxes and the
 * last id from the rows. Each change calls Begin, runs its statement, and where it touches the
 * mailboxes it updates them and registers an undo action. Commit either makes the whole batch
 * durable or rolls it back and runs those actions, so memory and database stay in step. An error
 * in a change goes through Fail, which marks the batch as lost until Commit has cleaned up.
 */
#include "TStore.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <chrono>
#include <sqlite3.h>

#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
const QString Driver = QStringLiteral("QSQLITE");

// Migrations[V] takes the schema from version V to V + 1. Names, groups and
// contacts are bytes as received (blobs), so that nothing is re-encoded.
const std::vector<std::vector<const char*>> Migrations = {
    {
        "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, fold BLOB NOT NULL UNIQUE,"
        " skeleton BLOB NOT NULL UNIQUE, hash VARCHAR(255) NOT NULL)",
        "CREATE TABLE roster (id INTEGER PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts (id),"
        " grp BLOB NOT NULL, contact BLOB NOT NULL, UNIQUE (account, grp, contact))",
        "CREATE TABLE mail (id INTEGER PRIMARY KEY, recipient BLOB NOT NULL, element BLOB NOT NULL,"
        " bytes INTEGER NOT NULL)",
        "CREATE INDEX mail_by_recipient ON mail (recipient, id)",
        "CREATE TABLE mail_sequence (last_id INTEGER NOT NULL)",
        "INSERT INTO mail_sequence (last_id) VALUES (0)",
    },
    {
        // Who sent each kept message, and when it was kept (seconds since
        // the epoch): the counts of the limits are made from them.
        "ALTER TABLE mail ADD COLUMN sender BLOB NOT NULL DEFAULT x''",
        "ALTER TABLE mail ADD COLUMN kept_at INTEGER NOT NULL DEFAULT 0",
    },
};
// Migrate indexes Migrations with every version below SchemaVersion, so the list needs an entry
// for each: with SchemaVersion 2, indexes 0 and 1. Raising the constant without adding an entry
// would read past the end.
static_assert(TStore::SchemaVersion >= 1);

// Copied by length, so zero bytes inside the text survive. An empty string gives an empty array,
// not a null one, which suits the NOT NULL columns.
QByteArray Blob(const std::string& Text) { return QByteArray(Text.data(), static_cast<qsizetype>(Text.size())); }

std::string Text(const QVariant& Value)
{
    const QByteArray Bytes = Value.toByteArray();
    return std::string(Bytes.constData(), static_cast<std::size_t>(Bytes.size()));
}

// SQLite's primary result code of Error (its extended code's low byte), or
// -1 when the driver gave none.
int PrimaryCode(const QSqlError& Error)
{
    // SQLite's extended codes carry the primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT) &
    // 0xFF is 5, SQLITE_BUSY, so Describe recognises every variant of a busy database.
    bool Ok = false;
    const int Code = Error.nativeErrorCode().toInt(&Ok);
    return Ok ? (Code & 0xFF) : -1;
}

QString Describe(const QSqlError& Error)
{
    const QString Text = Error.text().trimmed();
    const int Code = PrimaryCode(Error);
    if (Code == SQLITE_BUSY || Code == SQLITE_LOCKED)
        return QStringLiteral("the database is in use by another process");
    return Text.isEmpty() ? QStringLiteral("unknown database error") : Text;
}

// Qt registers connections by name for the whole process, so each store takes the next number for
// its own name: the first is voxlin-store-1.
QAtomicInteger<quint64> Connections;
} // namespace

// The prepared statements, made once after the migration.
struct TStore::TStatements {
    // The queries are tied to the connection given here and must be destroyed before it is
    // removed; the destructor resets FSql for that reason.
    explicit TStatements(const QSqlDatabase& Db)
        : AddAccount(Db), SetHash(Db), AddEntry(Db), Enqueue(Db), Peek(Db), Remove(Db),
          KeepLastId(Db)
    {
    }
    QSqlQuery AddAccount, SetHash, AddEntry, Enqueue, Peek, Remove, KeepLastId;
};

TStore::TStore(std::size_t Quota)
    : FConnection(QStringLiteral("voxlin-store-%1").arg(++Connections)), FLimits(Quota)
{
}

TStore::~TStore()
{
    if (FOpen) {
        // Undo actions may refer to objects already destroyed, so they are dropped first; should
        // the last Commit fail, only the database is rolled back.
        FUndo.clear(); // those who registered them may be gone
        Commit();
        // Every query has to be gone before the connection is closed and its name removed, or Qt
        // warns that the connection is still in use.
        FSql.reset();
        QSqlDatabase::database(FConnection, false).close();
    }
    FSql.reset();
    if (QSqlDatabase::contains(FConnection))
        QSqlDatabase::removeDatabase(FConnection);
    // Closing the descriptor gives up the flock. It comes last, so that no other process can take
    // the lock while this one still has the database open.
    if (FLock >= 0)
        ::close(FLock);
}

QString TStore::DefaultPath()
{
    QString Base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (Base.isEmpty())
        Base = QDir::homePath() + "/.local/share";
    return Base + "/voxlin-server/voxlin.db";
}

bool TStore::Open(const QString& Path)
{
    // Once a call has got as far as adding the connection, the name stays registered until the
    // destructor, so a later call is refused even if the first one failed.
    if (FOpen || QSqlDatabase::contains(FConnection)) {
        FError = "the store is already open";
        return false;
    }
    if (!QSqlDatabase::isDriverAvailable(Driver)) {
        FError = "the Qt SQL driver " + Driver + " is not installed";
        return false;
    }
    if (Path != MemoryPath) {
        const QFileInfo Info(Path);
        QDir Folder = Info.absoluteDir();
        if (!Folder.exists()) {
            if (!QDir().mkpath(Folder.absolutePath())) {
                FError = "cannot make the folder " + Folder.absolutePath();
                return false;
            }
            // Only a folder made here is restricted; one that already existed keeps its
            // permissions.
            QFile::setPermissions(Folder.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The file is made empty, and closed to others, before SQLite writes anything to it.
        // SQLite takes an empty file as a new database.
        if (!Info.exists()) {
            QFile File(Path);
            if (!File.open(QIODevice::WriteOnly)) {
                FError = File.errorString();
                return false;
            }
            File.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
    }
    if (Path != MemoryPath) {
        FLock = ::open(QFile::encodeName(LockPath(Path)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (FLock < 0) {
            FError = "cannot open the lock file " + LockPath(Path);
            return false;
        }
        // LOCK_NB makes a second process fail at once instead of waiting for the first to end.
        if (::flock(FLock, LOCK_EX | LOCK_NB) != 0) {
            FError = QStringLiteral("the database is in use by another process");
            return false;
        }
    }
    QSqlDatabase Db = QSqlDatabase::addDatabase(Driver, FConnection);
    Db.setDatabaseName(Path);
    // Only a reader (a backup) shares the file: a writer waits for it
    // briefly at most, while it starts its snapshot.
    Db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=2000");
    if (!Db.open()) {
        FError = Describe(Db.lastError());
        return false;
    }
    // SQLite only: write ahead, and sync every commit.
    QSqlQuery Q(Db);
    // These must run outside a transaction, hence before Migrate: SQLite does not change to WAL
    // inside one and ignores foreign_keys there. Foreign key checks are set per connection, so
    // they are turned on at every Open.
    for (const char* Pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
        if (!Q.exec(Pragma)) {
            FError = Describe(Q.lastError());
            return false;
        }
        // The journal mode the database took: a file that cannot write ahead
        // would not survive a kill as the batches promise.
        if (std::string_view(Pragma).find("journal_mode") != std::string_view::npos) {
            const QString Mode = Q.next() ? Q.value(0).toString().toLower() : QString();
            // A database in memory has no file to write ahead to and reports "memory" instead.
            if (Mode != (Path == MemoryPath ? "memory" : "wal")) {
                FError = "the database cannot use write-ahead logging (journal mode '" + Mode + "')";
                return false;
            }
        }
        Q.finish();
    }
    if (FMaxPages > 0 && !Q.exec(QString("PRAGMA max_page_count = %1").arg(FMaxPages))) {
        FError = Describe(Q.lastError());
        return false;
    }
    Q.finish();
    // The order matters: Prepare compiles statements against tables that Migrate makes, and
    // LoadMailboxes reads columns added by the second migration. FOpen is set only after all
    // three, and until then Begin refuses changes.
    if (!Migrate() || !Prepare() || !LoadMailboxes())
        return false;
    FOpen = true;
    return true;
}

bool TStore::Migrate()
{
    QSqlDatabase Db = QSqlDatabase::database(FConnection, false);
    QSqlQuery Q(Db);
    auto Failed = [&] {
        FError = Describe(Q.lastError());
        Db.rollback();
        return false;
    };
    // All steps and the version number share one transaction, so a failure in any step leaves the
    // file at the version it had.
    if (!Db.transaction()) {
        FError = Describe(Db.lastError());
        return false;
    }
    if (!Q.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)") ||
        !Q.exec("SELECT version FROM schema_version"))
        return Failed();
    // A table without a row means a new database: it starts at version 0 and runs every migration.
    int Version = 0;
    if (Q.next()) {
        Version = Q.value(0).toInt();
    } else {
        Q.finish();
        if (!Q.exec("INSERT INTO schema_version (version) VALUES (0)"))
            return Failed();
    }
    // Ends the SELECT, so that no open read of the table is left while the migrations change the
    // schema.
    Q.finish();
    if (Version > SchemaVersion) {
        Db.rollback();
        FError = QString("the database has schema version %1; this server reads up to %2")
                     .arg(Version)
                     .arg(SchemaVersion);
        return false;
    }
    // A file at version 1 runs only Migrations[1] and is then marked 2; a file already at 2 skips
    // the loop.
    for (; Version < SchemaVersion; ++Version) {
        for (const char* Statement : Migrations[static_cast<std::size_t>(Version)])
            if (!Q.exec(Statement))
                return Failed();
        if (!Q.prepare("UPDATE schema_version SET version = ?"))
            return Failed();
        Q.addBindValue(Version + 1);
        if (!Q.exec())
            return Failed();
    }
    if (!Db.commit()) {
        FError = Describe(Db.lastError());
        return false;
    }
    return true;
}

bool TStore::Prepare()
{
    QSqlDatabase Db = QSqlDatabase::database(FConnection, false);
    FSql = std::make_unique<TStatements>(Db);
    const std::pair<QSqlQuery*, const char*> Statements[] = {
        {&FSql->AddAccount, "INSERT INTO accounts (name, fold, skeleton, hash) VALUES (?, ?, ?, ?)"},
        {&FSql->SetHash, "UPDATE accounts SET hash = ? WHERE id = ?"},
        {&FSql->AddEntry, "INSERT INTO roster (account, grp, contact) VALUES (?, ?, ?)"},
        {&FSql->Enqueue, "INSERT INTO mail (id, recipient, element, bytes, sender, kept_at) VALUES (?, ?, ?, ?, ?, ?)"},
        {&FSql->Peek, "SELECT id, element FROM mail WHERE recipient = ? AND id > ? ORDER BY id"},
        {&FSql->Remove, "DELETE FROM mail WHERE recipient = ? AND id <= ?"},
        {&FSql->KeepLastId, "UPDATE mail_sequence SET last_id = ?"},
    };
    // Rows are read once from first to last, so forward-only spares Qt from caching them.
    // Preparing here also makes a mismatch between statement and schema fail Open rather than a
    // later change.
    for (const auto& [Query, Text] : Statements) {
        Query->setForwardOnly(true);
        if (!Query->prepare(Text)) {
            FError = Describe(Query->lastError());
            return false;
        }
    }
    return true;
}

bool TStore::LoadMailboxes()
{
    QSqlQuery Q(QSqlDatabase::database(FConnection, false));
    Q.setForwardOnly(true);
    if (!Q.exec("SELECT id, recipient, bytes, sender, kept_at FROM mail ORDER BY id")) {
        FError = Describe(Q.lastError());
        return false;
    }
    // A row kept within the last RateWindow counts against its sender's
    // allowance for the rest of that window, on this process's clock.
    const std::int64_t WallNow = QDateTime::currentSecsSinceEpoch();
    // Both clocks are read once, to turn stored wall time into this process's clock: a row kept
    // 600 seconds ago is noted at Now - 600s. A row dated in the future, after the wall clock was
    // set back, has a negative Age and is not noted.
    const TClock::time_point Now = FClock();
    while (Q.next()) {
        const TId Id = Q.value(0).toLongLong();
        const auto Bytes = static_cast<std::size_t>(Q.value(2).toULongLong());
        std::string From = Text(Q.value(3));
        const std::int64_t Age = WallNow - Q.value(4).toLongLong();
        if (!From.empty() && Age >= 0 && Age < RateWindow.count())
            FLimits.Note(From, Now - std::chrono::seconds(Age), Bytes);
        // Rows come in id order, so each mailbox has its oldest message in front and its newest at
        // the back, which Peek, Newest and Remove rely on.
        Count(FMailboxes[Text(Q.value(1))], TKept{Id, Bytes, std::move(From)});
        FLastId = std::max(FLastId, Id);
    }
    if (!Q.exec("SELECT last_id FROM mail_sequence")) {
        FError = Describe(Q.lastError());
        return false;
    }
    // The stored number covers messages already removed: if 7 was the last id and its row is gone,
    // the next message still gets 8 and no id is used twice.
    if (Q.next())
        FLastId = std::max(FLastId, TId(Q.value(0).toLongLong()));
    FKeptLastId = FCommittedId = FLastId;
    return true;
}

bool TStore::Accounts(std::vector<TAccount>& Out)
{
    // Rows are appended to Out without clearing it.
    QSqlQuery Q(QSqlDatabase::database(FConnection, false));
    Q.setForwardOnly(true);
    if (!Q.exec("SELECT id, name, fold, skeleton, hash FROM accounts ORDER BY id")) {
        FError = "cannot read the accounts: " + Describe(Q.lastError());
        return false;
    }
    while (Q.next())
        Out.push_back(TAccount{Q.value(0).toLongLong(), Text(Q.value(1)), Text(Q.value(2)), Text(Q.value(3)),
                               Q.value(4).toString().toStdString()});
    // A step that fails ends the rows as if there were no more.
    if (Q.lastError().isValid()) {
        FError = "cannot read the accounts: " + Describe(Q.lastError());
        return false;
    }
    return true;
}

bool TStore::Roster(const std::function<void(TId, const std::string&, const std::string&)>& Visit)
{
    // Visit runs as each row is read, so when this returns false some entries may already have
    // been passed on.
    QSqlQuery Q(QSqlDatabase::database(FConnection, false));
    Q.setForwardOnly(true);
    if (!Q.exec("SELECT account, grp, contact FROM roster ORDER BY id")) {
        FError = "cannot read the rosters: " + Describe(Q.lastError());
        return false;
    }
    while (Q.next())
        Visit(Q.value(0).toLongLong(), Text(Q.value(1)), Text(Q.value(2)));
    if (Q.lastError().isValid()) {
        FError = "cannot read the rosters: " + Describe(Q.lastError());
        return false;
    }
    return true;
}

void TStore::OnUndo(std::function<void()> Undo)
{
    // Changes call this after Begin has succeeded, so their actions are always kept with the batch
    // they belong to.
    if (FInBatch)
        FUndo.push_back(std::move(Undo));
}

bool TStore::Begin()
{
    // After a failed change every further one is refused until Commit has rolled the batch back;
    // otherwise later changes could build on one that is lost.
    if (!FOpen || FBatchFailed)
        return false;
    if (FInBatch)
        return true;
    QSqlDatabase Db = QSqlDatabase::database(FConnection, false);
    if (!Db.transaction()) {
        Fail(Describe(Db.lastError()));
        FFailed = true;
        return false;
    }
    // Set before FOnBatch runs, so a change made from that callback joins this batch instead of
    // starting a second transaction.
    FInBatch = true;
    FBatchKeptLastId = FKeptLastId;
    if (FOnBatch)
        FOnBatch();
    return true;
}

bool TStore::Commit()
{
    if (!FInBatch)
        return true;
    // The last id is written once per batch, however many messages it holds, and inside the same
    // transaction, so it is kept or lost together with them.
    if (FKeptLastId != FLastId && !FBatchFailed) {
        QSqlQuery& Q = FSql->KeepLastId;
        Q.addBindValue(qlonglong(FLastId));
        if (!Q.exec())
            Fail(Describe(Q.lastError()));
        Q.finish();
        FKeptLastId = FLastId;
    }
    // Cleared only now, because Fail marks the batch as lost only while this is set, and a failure
    // to write the last id must stop the commit below.
    FInBatch = false;
    QSqlDatabase Db = QSqlDatabase::database(FConnection, false);
    const auto Start = std::chrono::steady_clock::now();
    const bool Committed = !FBatchFailed && Db.commit();
    ++FCounts.Commits;
    FCounts.CommitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (Committed) {
        FUndo.clear();
        FFailed = false;
        FCommittedId = FLastId;
        return true;
    }
    if (!FBatchFailed)
        Fail(Describe(Db.lastError()));
    // Nothing of the batch is kept: the database and every cache go back to
    // where the batch began.
    Db.rollback();
    std::vector<std::function<void()>> Undo;
    // The list is emptied before any action runs, so the next batch starts with none left over.
    Undo.swap(FUndo);
    // Each action expects the state just after its own change. With messages 8 and 9 added after
    // 7, undoing 9 first takes it off the back of the mailbox, so that 8 is the last when its turn
    // comes.
    for (auto It = Undo.rbegin(); It != Undo.rend(); ++It)
        (*It)();
    // The update above was rolled back too, so the remembered value must follow, or a later batch
    // could take the id as already stored.
    FKeptLastId = FBatchKeptLastId;
    FBatchFailed = false;
    FFailed = true;
    return false;
}

// A change of the current batch failed: the batch is lost (see Commit).
void TStore::Fail(const QString& Reason)
{
    if (FInBatch)
        FBatchFailed = true;
    // Only the first failure of a run sets the error text and calls FOnFailure; a successful
    // Commit clears FFailed and so arms the report again.
    if (FFailed)
        return;
    FFailed = true;
    FError = Reason;
    if (FOnFailure)
        FOnFailure(Reason);
}

TStore::TId TStore::AddAccount(const TAccount& Account)
{
    // A name, fold or skeleton that is already taken breaks a UNIQUE rule, and that fails the
    // whole batch, other callers' changes included. Callers must check for duplicates first.
    if (!Begin())
        return NoId;
    QSqlQuery& Q = FSql->AddAccount;
    Q.addBindValue(Blob(Account.Name));
    Q.addBindValue(Blob(Account.Fold));
    Q.addBindValue(Blob(Account.Skeleton));
    Q.addBindValue(QString::fromStdString(Account.Hash));
    if (!Q.exec()) {
        Fail(Describe(Q.lastError()));
        return NoId;
    }
    // The id column is SQLite's row id, so the last inserted row id is the account's id.
    const TId Id = Q.lastInsertId().toLongLong();
    Q.finish();
    return Id;
}

void TStore::SetHash(TId Account, const std::string& Hash)
{
    // An id that matches no account changes no row and does not count as a failure.
    if (!Begin())
        return;
    QSqlQuery& Q = FSql->SetHash;
    Q.addBindValue(QString::fromStdString(Hash));
    Q.addBindValue(qlonglong(Account));
    if (!Q.exec())
        Fail(Describe(Q.lastError()));
    Q.finish();
}

void TStore::RemoveAccount(TId Id, const std::string& Name)
{
    if (!Begin())
        return;
    QSqlQuery Q(QSqlDatabase::database(FConnection, false));
    // Roster rows refer to the account, so with foreign keys on they must go before it. Mail is
    // found by recipient name, so Name must be the one belonging to Id; messages this account sent
    // to others stay.
    const std::pair<const char*, QVariant> Statements[] = {
        {"DELETE FROM roster WHERE account = ?", qlonglong(Id)},
        {"DELETE FROM mail WHERE recipient = ?", Blob(Name)},
        {"DELETE FROM accounts WHERE id = ?", qlonglong(Id)},
    };
    for (const auto& [Text, Value] : Statements) {
        Q.prepare(Text);
        Q.addBindValue(Value);
        if (!Q.exec()) {
            Fail(Describe(Q.lastError()));
            return;
        }
    }
    // The counts and limits are lowered while the mailbox is still whole; then it moves into the
    // undo action, which can put it back entire.
    if (auto It = FMailboxes.find(Name); It != FMailboxes.end()) {
        FCounts.Mail -= It->second.Notes.size();
        FCounts.MailBytes -= It->second.Bytes;
        FLimits.Drop(It->second);
        OnUndo([this, Name, Box = std::move(It->second)] {
            FCounts.Mail += Box.Notes.size();
            FCounts.MailBytes += Box.Bytes;
            FLimits.Restore(Box);
            FMailboxes[Name] = Box;
        });
        FMailboxes.erase(It);
    }
}

void TStore::AddEntry(TId Account, const std::string& Group, const std::string& Contact)
{
    // An entry the account already has, or an account that does not exist, breaks a rule of the
    // table and fails the whole batch.
    if (!Begin())
        return;
    QSqlQuery& Q = FSql->AddEntry;
    Q.addBindValue(qlonglong(Account));
    Q.addBindValue(Blob(Group));
    Q.addBindValue(Blob(Contact));
    if (!Q.exec())
        Fail(Describe(Q.lastError()));
    Q.finish();
}

std::string TStore::Reason(TRoom Room, std::string_view User)
{
    std::string_view Text;
    switch (Room) {
    case TRoom::Room: return {};
    case TRoom::MailboxFull: Text = MailboxFullReason; break;
    case TRoom::ShareSpent: Text = ShareSpentReason; break;
    case TRoom::HourSpent: Text = HourSpentReason; break;
    case TRoom::StoreFull: Text = StoreFullReason; break;
    }
    constexpr std::string_view Mark = "{user}";
    std::string Out;
    // With User "bob", "The mailbox of {user} is full." has the mark at 15: the first 15
    // characters and "bob" are appended and the search goes on at 21. No further mark is found, so
    // substr takes the rest, " is full.", and the loop returns. Marks inside User are not
    // replaced, as only Text is searched.
    for (std::size_t At = 0;;) {
        const std::size_t Found = Text.find(Mark, At);
        Out.append(Text.substr(At, Found - At));
        if (Found == std::string_view::npos)
            return Out;
        Out.append(User);
        At = Found + Mark.size();
    }
}

void TStore::Tally(TMailbox& Box, const TKept& Kept, int Sign)
{
    // Sign is +1 as a message is counted, -1 as it leaves the counts.
    FLimits.Tally(Box, Kept.Bytes, Kept.From, Sign);
    // The totals for the metrics change together with the limits, so that both describe the same
    // set of messages.
    FCounts.Mail = Sign > 0 ? FCounts.Mail + 1 : FCounts.Mail - 1;
    FCounts.MailBytes = Sign > 0 ? FCounts.MailBytes + Kept.Bytes : FCounts.MailBytes - Kept.Bytes;
}

void TStore::Count(TMailbox& Box, TKept Kept)
{
    // Tallied first, since the move leaves Kept without its sender.
    Tally(Box, Kept, +1);
    Box.Notes.push_back(std::move(Kept));
}

TStore::TRoom TStore::Room(const std::string& User, std::size_t Bytes, const std::string& From) const
{
    // Looked up with find, not [], so that asking about a user without mail makes no empty
    // mailbox. Peek and Remove read the ends of Notes unchecked and need each stored mailbox to
    // hold at least one message.
    auto It = FMailboxes.find(User);
    return FLimits.Room(It == FMailboxes.end() ? nullptr : &It->second, Bytes, From);
}

TStore::TId TStore::Enqueue(const std::string& User, std::string Element, const std::string& From)
{
    // Room is asked before Begin, so a refused message neither opens a batch nor calls FOnBatch.
    if (Room(User, Element.size(), From) != TRoom::Room || !Begin())
        return NoId;
    // The id is chosen here because SQLite would hand out the number of a deleted newest row
    // again. FLastId moves on only once the insert has succeeded.
    const TId Id = FLastId + 1;
    QSqlQuery& Q = FSql->Enqueue;
    Q.addBindValue(qlonglong(Id));
    Q.addBindValue(Blob(User));
    Q.addBindValue(Blob(Element));
    Q.addBindValue(static_cast<qulonglong>(Element.size()));
    Q.addBindValue(Blob(From));
    Q.addBindValue(qlonglong(QDateTime::currentSecsSinceEpoch()));
    if (!Q.exec()) {
        Fail(Describe(Q.lastError()));
        return NoId;
    }
    Q.finish();
    FLastId = Id;
    // The same time is captured by the undo action, so that Unnote names the entry that Note made.
    const TClock::time_point At = FClock();
    if (!From.empty())
        FLimits.Note(From, At, Element.size());
    Count(FMailboxes[User], TKept{Id, Element.size(), From});
    ++FCounts.Kept;
    OnUndo([this, User, Id, From, At] {
        FLastId = std::min(FLastId, Id - 1);
        --FCounts.Kept;
        if (!From.empty())
            FLimits.Unnote(From, At);
        auto It = FMailboxes.find(User);
        if (It == FMailboxes.end() || It->second.Notes.empty() || It->second.Notes.back().Id != Id)
            return;
        Tally(It->second, It->second.Notes.back(), -1);
        It->second.Notes.pop_back();
        // A mailbox emptied by the undo is erased, to keep the rule that none in the map is empty.
        if (It->second.Notes.empty())
            FMailboxes.erase(It);
    });
    return Id;
}

void TStore::Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const
{
    auto It = FMailboxes.find(User);
    // The newest id in memory tells whether anything lies beyond After, so a user with nothing new
    // costs no query.
    if (It == FMailboxes.end() || It->second.Notes.back().Id <= After || !FOpen)
        return;
    QSqlQuery& Q = FSql->Peek;
    Q.addBindValue(Blob(User));
    Q.addBindValue(qlonglong(After));
    if (!Q.exec()) {
        const_cast<TStore*>(this)->Fail(Describe(Q.lastError()));
        return;
    }
    std::size_t Bytes = 0;
    bool First = true;
    // The size is checked before each message, so the last one may go over. With MaxBytes 100 and
    // messages of 60 bytes, two are appended: 0 and 60 are below the limit, 120 is not.
    while ((First || Bytes < MaxBytes) && Q.next()) {
        First = false;
        // Ids ascend, so everything after the first uncommitted message is uncommitted as well.
        // When that is the very first row, nothing is appended.
        if (Q.value(0).toLongLong() > FCommittedId)
            break;
        TMail Mail{Q.value(0).toLongLong(), Text(Q.value(1))};
        Bytes += Mail.Element.size();
        Out.push_back(std::move(Mail));
    }
    Q.finish();
}

TStore::TId TStore::Newest(const std::string& User) const
{
    // Unlike Peek, this counts messages of the current batch that are not committed yet.
    auto It = FMailboxes.find(User);
    return It == FMailboxes.end() || It->second.Notes.empty() ? NoId : It->second.Notes.back().Id;
}

void TStore::Remove(const std::string& User, TId UpTo)
{
    auto It = FMailboxes.find(User);
    // When even the oldest message is newer than UpTo there is nothing to delete, and no batch is
    // opened.
    if (It == FMailboxes.end() || It->second.Notes.front().Id > UpTo || !Begin())
        return;
    QSqlQuery& Q = FSql->Remove;
    Q.addBindValue(Blob(User));
    Q.addBindValue(qlonglong(UpTo));
    if (!Q.exec())
        Fail(Describe(Q.lastError()));
    Q.finish();
    // If the delete failed, the mailbox in memory must stay as it is, since no undo action would
    // restore it.
    if (FBatchFailed)
        return;
    TMailbox& Box = It->second;
    std::vector<TKept> Removed;
    while (!Box.Notes.empty() && Box.Notes.front().Id <= UpTo) {
        Tally(Box, Box.Notes.front(), -1);
        Removed.push_back(std::move(Box.Notes.front()));
        Box.Notes.pop_front();
    }
    if (Box.Notes.empty())
        FMailboxes.erase(It);
    // Put back from the newest to the oldest, each at the front: with 3 and 4 removed and 5 left,
    // 4 goes in before 5 and then 3 before 4. The mailbox is made anew if the removal had erased
    // it.
    OnUndo([this, User, Removed = std::move(Removed)] {
        TMailbox& Back = FMailboxes[User];
        for (auto K = Removed.rbegin(); K != Removed.rend(); ++K) {
            Tally(Back, *K, +1);
            Back.Notes.push_front(*K);
        }
    });
}
