// TStore on a real SQLite file, and TDirectory over it: what is kept, what
// survives a reopen, the limits, and the files that cannot be opened.
#include "TDirectory.h"
#include "TStore.h"
#include "TSqliteBackend.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

// Runs TStore against in-memory and on-disk databases, and drives TDirectory over a TSqliteBackend
// for logins and rosters. Mail goes in through Enqueue, a batch ends with Commit, and Peek then
// gives what was committed, while Room and HasRoom tell beforehand what Enqueue would answer.
// Tests of persistence open the store in an inner block, so that it is closed before the same path
// is opened again; a file still held by another store cannot be opened. Failures are provoked by
// adding the same account twice. All files lie in one temporary folder, kept apart by the name of
// the running test function.
Q_DECLARE_METATYPE(TDirectory::TLogin)

namespace {
using TLogin = TDirectory::TLogin;

// Keeps only the elements, in the order given, so that a whole mailbox can be compared in one
// QCOMPARE without knowing the ids.
std::vector<std::string> Subjects(const std::vector<TStore::TMail>& Mail)
{
    std::vector<std::string> Out;
    for (const TStore::TMail& M : Mail)
        Out.push_back(M.Element);
    return Out;
}

// Logs in and waits for the result.
TLogin LogIn(TDirectory& Directory, const std::string& User, const std::string& Password)
{
    // Empty until the callback has run, which tells "no answer yet" apart from every real result.
    std::optional<TLogin> Result;
    Directory.LogIn(User, Password, [&](TLogin R) { Result = R; });
    // qWaitFor runs the event loop, so a result delivered by a later event can still arrive; one
    // given inside LogIn ends the wait at once. A wait that runs out after 20 seconds is reported
    // as Refused.
    if (!QTest::qWaitFor([&] { return Result.has_value(); }, 20000))
        return TLogin::Refused;
    return *Result;
}

// Returns the output parameter as a value so that it fits inside a QCOMPARE. The range starts at 0
// and has SIZE_MAX as its bound, so the count limits checked by the tests are the directory's own
// and not this call's.
std::vector<std::string> Contacts(const TDirectory& Directory, const std::string& User, const std::string& Group)
{
    std::vector<std::string> Out;
    Directory.Contacts(User, Group, 0, SIZE_MAX, Out);
    return Out;
}

std::vector<std::string> Groups(const TDirectory& Directory, const std::string& User)
{
    std::vector<std::string> Out;
    Directory.Groups(User, 0, SIZE_MAX, Out);
    return Out;
}
} // namespace

namespace QTest {
// QCOMPARE calls this to print both sides of a mismatch; without it a failed login check would not
// name the results.
template <> char* toString(const TLogin& L)
{
    // QTest frees the text with delete[], which is why it is a qstrdup copy and not the literal. A
    // value not tested for here prints as "Refused", so a new enumerator needs a branch of its
    // own.
    return qstrdup(L == TLogin::Accepted         ? "Accepted"
                   : L == TLogin::Created        ? "Created"
                   : L == TLogin::NameNotAllowed ? "NameNotAllowed"
                   : L == TLogin::Throttled      ? "Throttled"
                   : L == TLogin::Unavailable    ? "Unavailable"
                                                 : "Refused");
}
} // namespace QTest

// QtTest runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once for each row.
class TStoreTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function and every data row; a failure here skips the test itself, so
    // no test works on a folder that could not be made.
    void init() { QVERIFY(FDir.isValid()); }
    void everythingSurvivesAReopen();
    void peekAndRemove();
    void storedMailIsLimited();
    void eachSenderHasAShare();
    void hourlyAllowancePerSender_data();
    void hourlyAllowancePerSender();
    void storeQuota();
    void countsAreMadeAgainAtOpen();
    void reasonTexts();
    void mailOfTheFirstSchemaIsKept();
    void idsGrowAcrossReopens();
    void filesArePrivateAndWriteAhead();
    void aFailedChangeIsReportedOnce();
    void aFailedBatchIsRolledBack();
    void aRolledBackBatchGivesBackItsCounts();
    void cannotOpen_data();
    void cannotOpen();
    void logins_data();
    void logins();
    void rosterCountLimits();
    void throttleDelays_data();
    void throttleDelays();
    void directorySurvivesAReopen();

private:
    // A file of its own for each test function (or the given name).
    QString Path(const char* Name = nullptr) const
    {
        // For example "idsGrowAcrossReopens.db". Calling it twice in one test gives the same file,
        // which the reopen tests rely on. Rows of one data-driven test share the function's name,
        // so such a test must pass a name of its own to get separate files.
        return FDir.path() + "/" + (Name ? QString(Name) : QString(QTest::currentTestFunction()) + ".db");
    }
    // Lives as long as the test object, so files stay between test functions and the folder is
    // removed at the end.
    QTemporaryDir FDir;
};

void TStoreTest::everythingSurvivesAReopen()
{
    // Bytes as received: NUL, ill-formed UTF-8, quotes, markup.
    const std::string Odd("a\0b\xff'\"<j>&amp;", 13);
    TStore::TId Alice = TStore::NoId, Bob = TStore::NoId;
    {
        // Closed at the end of this block; the second store below can open the file only after
        // that.
        TStore S;
        QVERIFY2(S.Open(Path()), qPrintable(S.ErrorString()));
        Alice = S.AddAccount({TStore::NoId, "alice", "alice", "alice-skeleton", "$hash-a"});
        Bob = S.AddAccount({TStore::NoId, "Bob", "bob", "bob-skeleton", "$hash-b"});
        QVERIFY(Alice != TStore::NoId && Bob != TStore::NoId && Alice != Bob);
        S.AddEntry(Alice, "online", "echo");
        // The odd bytes serve as group and as contact, and below as a mail element, so each of
        // these columns has to keep raw bytes and not text.
        S.AddEntry(Bob, Odd, Odd);
        S.AddEntry(Alice, "work", "bob");
        S.Enqueue("alice", "first");
        S.Enqueue("Bob", Odd);
        S.Enqueue("alice", "second");
        S.Commit();
    }
    TStore S;
    QVERIFY2(S.Open(Path()), qPrintable(S.ErrorString()));
    // Accounts come back in the order they were added, with the ids given at the time, so roster
    // rows still point at the right account.
    const std::vector<TStore::TAccount> Accounts = S.Accounts();
    QCOMPARE(Accounts.size(), std::size_t(2));
    QCOMPARE(Accounts[0].Id, Alice);
    QCOMPARE(Accounts[0].Name, std::string("alice"));
    QCOMPARE(Accounts[0].Skeleton, std::string("alice-skeleton"));
    QCOMPARE(Accounts[0].Hash, std::string("$hash-a"));
    QCOMPARE(Accounts[1].Name, std::string("Bob"));
    QCOMPARE(Accounts[1].Fold, std::string("bob"));
    std::vector<std::tuple<TStore::TId, std::string, std::string>> Entries;
    // Entries of all accounts come in one sequence, in the order added: Alice's "work" follows
    // Bob's entry and is not grouped with her first one.
    S.Roster([&](TStore::TId Id, const std::string& G, const std::string& C) { Entries.emplace_back(Id, G, C); });
    QCOMPARE(Entries, (std::vector<std::tuple<TStore::TId, std::string, std::string>>{
                          {Alice, "online", "echo"}, {Bob, Odd, Odd}, {Alice, "work", "bob"}}));
    std::vector<TStore::TMail> Mail;
    S.Peek("alice", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Subjects(Mail), (std::vector<std::string>{"first", "second"}));
    Mail.clear();
    S.Peek("Bob", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Subjects(Mail), std::vector<std::string>{Odd});
    Mail.clear();
    // The store compares recipients byte by byte: mail for "Bob" is not found under "bob". Folding
    // a name to its account is left to the caller.
    S.Peek("bob", TStore::NoId, SIZE_MAX, Mail);
    QVERIFY(Mail.empty());
}

void TStoreTest::peekAndRemove()
{
    TStore S;
    QVERIFY(S.Open(TStore::MemoryPath));
    // An empty or unknown mailbox has NoId as its newest, which is also the value that Peek takes
    // to start from the beginning.
    QCOMPARE(S.Newest("u"), TStore::NoId);
    std::vector<TStore::TId> Ids;
    for (const char* E : {"aaaa", "bbbb", "cccc", "dddd"})
        Ids.push_back(S.Enqueue("u", E));
    S.Enqueue("v", "other");
    QVERIFY(std::is_sorted(Ids.begin(), Ids.end()) && Ids.front() > TStore::NoId);
    // Newest already counts mail that is not committed yet, unlike Peek below.
    QCOMPARE(S.Newest("u"), Ids.back());

    // Nothing is given before it is committed.
    std::vector<TStore::TMail> Mail;
    S.Peek("u", TStore::NoId, SIZE_MAX, Mail);
    QVERIFY(Mail.empty());
    QVERIFY(S.Commit());
    // "aaaa" makes 4 bytes, still under 6, so "bbbb" is added too and the reading stops at 8. The
    // limit can thus be passed by the last message given.
    S.Peek("u", TStore::NoId, 6, Mail); // stops once 6 bytes are reached
    QCOMPARE(Subjects(Mail), (std::vector<std::string>{"aaaa", "bbbb"}));
    Mail.clear();
    // The id is an exclusive start: reading after the id of "bbbb" begins with "cccc". Even a
    // limit of 0 gives one message, so a reader with a small limit still gets on.
    S.Peek("u", Ids[1], 0, Mail); // at least one
    QCOMPARE(Subjects(Mail), std::vector<std::string>{"cccc"});
    Mail.clear();
    // Removes everything up to and including this id, not just one message: "aaaa" goes along with
    // "bbbb". Peek shows the removal before any commit.
    S.Remove("u", Ids[1]);
    S.Peek("u", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Subjects(Mail), (std::vector<std::string>{"cccc", "dddd"}));
    S.Remove("u", Ids.back());
    QCOMPARE(S.Newest("u"), TStore::NoId);
    // Ids come from one sequence for all mailboxes. "other" was queued right after "dddd", so its
    // id is the next one, and emptying "u" leaves it alone.
    QCOMPARE(S.Newest("v"), Ids.back() + 1);
}

void TStoreTest::storedMailIsLimited()
{
    TStore S;
    QVERIFY(S.Open(TStore::MemoryPath));
    // By count: a message beyond the limit is refused, none kept goes for it,
    // and a removal makes room again.
    for (std::size_t I = 1; I <= TStore::MaxStoredNotes; ++I)
        S.Enqueue("many", std::to_string(I));
    // At the limit even a single byte has no room, because the count decides here and not the
    // size.
    QVERIFY(!S.HasRoom("many", 1));
    QCOMPARE(S.Enqueue("many", "beyond"), TStore::NoId);
    // A refusal for lack of room gives NoId like a database error does, but it does not mark the
    // batch as failed, so the commit below still succeeds.
    QVERIFY(!S.Failed());
    QVERIFY(S.Commit());
    std::vector<TStore::TMail> Mail;
    S.Peek("many", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Mail.size(), TStore::MaxStoredNotes);
    QCOMPARE(Mail.front().Element, std::string("1"));
    QCOMPARE(Mail.back().Element, std::to_string(TStore::MaxStoredNotes));
    // The front message has the lowest id, so removing up to it takes out exactly one and frees
    // exactly one place.
    S.Remove("many", Mail.front().Id);
    QVERIFY(S.HasRoom("many", 1));
    QVERIFY(S.Enqueue("many", "after") > Mail.back().Id);

    // By bytes: what fits exactly is kept, one byte more is refused.
    const std::size_t Third = TStore::MaxStoredBytes / 3;
    // What the division leaves over, 0 to 2 bytes. With a limit of 1000, say, Third would be 333
    // and Rest 1: three messages make 999 and one byte still fits.
    const std::size_t Rest = TStore::MaxStoredBytes - 3 * Third;
    for (char C : {'a', 'b', 'c'})
        S.Enqueue("big", std::string(Third, C));
    QVERIFY(!S.HasRoom("big", Rest + 1));
    QCOMPARE(S.Enqueue("big", std::string(Rest + 1, 'd')), TStore::NoId);
    // The refused message must not have been counted: the same Rest bytes are still free after it.
    QVERIFY(S.HasRoom("big", Rest));
    QVERIFY(S.Commit());
    Mail.clear();
    S.Peek("big", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Mail.size(), std::size_t(3));
    QCOMPARE(Mail.front().Element[0], 'a');
    // A message larger than the limit is never kept; other users are not
    // affected by full mailboxes.
    QVERIFY(!S.HasRoom("huge", TStore::MaxStoredBytes + 1));
    QCOMPARE(S.Enqueue("huge", std::string(TStore::MaxStoredBytes + 1, 'h')), TStore::NoId);
    // The refusal leaves no trace in the mailbox, so Newest still finds it empty.
    QCOMPARE(S.Newest("huge"), TStore::NoId);
    QVERIFY(S.Enqueue("other", "mail") != TStore::NoId);
    QVERIFY(!S.Failed());
}

// One sender fills at most its share of a mailbox, by count or by bytes;
// others still reach it, and what is read makes room again.
void TStoreTest::eachSenderHasAShare()
{
    using R = TStore::TRoom;
    TStore S;
    QVERIFY(S.Open(TStore::MemoryPath));
    for (std::size_t I = 0; I < TStore::MaxNotesPerSender; ++I)
        QVERIFY(S.Enqueue("victim", "m", "stranger") != TStore::NoId);
    // The answer is ShareSpent and not MailboxFull: one sender's share ends before the mailbox
    // does, which leaves places for others.
    QCOMPARE(S.Room("victim", 1, "stranger"), R::ShareSpent);
    QCOMPARE(S.Enqueue("victim", "m", "stranger"), TStore::NoId);
    QCOMPARE(S.Room("victim", 1, "friend"), R::Room);
    QVERIFY(S.Enqueue("victim", "hello", "friend") != TStore::NoId);
    // Elsewhere the stranger has a share of its own; notices have none.
    QCOMPARE(S.Room("other", 1, "stranger"), R::Room);
    // Without a sender argument no share is looked at, so such mail gets in where the stranger's
    // does not.
    QCOMPARE(S.Room("victim", 1), R::Room);
    std::vector<TStore::TMail> Mail;
    QVERIFY(S.Commit()); // Peek gives committed mail only
    S.Peek("victim", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Mail.size(), TStore::MaxNotesPerSender + 1);
    // The first message is one of the stranger's, so removing it gives a place back to that
    // sender's share.
    S.Remove("victim", Mail.front().Id);
    QCOMPARE(S.Room("victim", 1, "stranger"), R::Room);

    // By bytes: what fits exactly is kept, one byte more is not.
    const std::size_t Half = TStore::MaxBytesPerSender / 2;
    QVERIFY(S.Enqueue("big", std::string(Half, 'a'), "stranger") != TStore::NoId);
    // Equals Half, or Half + 1 if the limit is odd, so Half and Rest together always make the
    // limit exactly.
    const std::size_t Rest = TStore::MaxBytesPerSender - Half;
    QCOMPARE(S.Room("big", Rest + 1, "stranger"), R::ShareSpent);
    QCOMPARE(S.Room("big", Rest, "stranger"), R::Room);
    // The same size that breaks the stranger's share is fine for another sender, so it is not the
    // mailbox that is short of room.
    QCOMPARE(S.Room("big", Rest + 1, "friend"), R::Room);
    QVERIFY(!S.Failed());
}

void TStoreTest::hourlyAllowancePerSender_data()
{
    QTest::addColumn<std::size_t>("size");
    QTest::addColumn<std::size_t>("allowed");
    // Many small messages meet the count, few large ones the bytes.
    QTest::newRow("by count") << std::size_t(1) << TStore::MaxNotesPerSenderHour;
    // The division rounds down, so 40 messages never pass the limit. Fewer than 40 bytes can be
    // left over, too few for one more message of this size.
    QTest::newRow("by bytes") << TStore::MaxBytesPerSenderHour / 40 << std::size_t(40);
}

// Spread over many mailboxes, one sender's kept mail stops at its hourly
// allowance; an hour later it is whole again. Other senders are not held.
void TStoreTest::hourlyAllowancePerSender()
{
    QFETCH(std::size_t, size);
    QFETCH(std::size_t, allowed);
    // The store reads the time through the lambda below, so adding to this variable moves its
    // clock without any waiting. It is declared before the store because the lambda refers to it
    // for as long as the store lives.
    TStore::TClock::time_point Now = TStore::TClock::now();
    TStore S;
    S.SetClock([&] { return Now; });
    QVERIFY(S.Open(TStore::MemoryPath));
    const std::string Element(size, 'x');
    for (std::size_t I = 0; I < allowed; ++I) {
        // Spreading over 50 mailboxes keeps the share for a single mailbox from running out before
        // the hourly allowance does.
        QVERIFY(S.Enqueue("u" + std::to_string(I % 50), Element, "sender") != TStore::NoId);
        // Gives each message a time of its own, so that they leave the window one by one and not
        // all together.
        Now += std::chrono::seconds(1);
    }
    QCOMPARE(S.Room("fresh", size, "sender"), TStore::TRoom::HourSpent);
    QCOMPARE(S.Room("fresh", size, "another"), TStore::TRoom::Room);
    // The loop has moved the clock by "allowed" seconds, so this brings it to exactly one window
    // after the first message. The second was kept a second later and still counts.
    Now += TStore::RateWindow - std::chrono::seconds(allowed);
    // The first was kept an hour ago: room for one.
    QVERIFY(S.Enqueue("fresh", Element, "sender") != TStore::NoId);
    QCOMPARE(S.Room("fresh2", size, "sender"), TStore::TRoom::HourSpent);
    // Now even the message just kept at "fresh" is a full window old, and nothing of this sender
    // counts any more.
    Now += TStore::RateWindow;
    QCOMPARE(S.Room("fresh2", size, "sender"), TStore::TRoom::Room);
    QVERIFY(!S.Failed());
}

// At the store's quota nothing more is kept, from anyone, until mail is
// read.
void TStoreTest::storeQuota()
{
    // The argument is the quota in bytes over all mailboxes; a small one makes it easy to fill.
    TStore S(1000);
    QVERIFY(S.Open(TStore::MemoryPath));
    QVERIFY(S.Enqueue("a", std::string(600, 'a'), "x") != TStore::NoId);
    // Mail without a sender counts against the quota too: 600 + 400 reaches 1000 exactly, which is
    // still allowed.
    QVERIFY(S.Enqueue("b", std::string(400, 'b')) != TStore::NoId);
    QCOMPARE(S.KeptBytes(), std::size_t(1000));
    QCOMPARE(S.Room("c", 1, "y"), TStore::TRoom::StoreFull);
    QCOMPARE(S.Room("c", 1), TStore::TRoom::StoreFull);
    QCOMPARE(S.Enqueue("c", "c"), TStore::NoId);
    // Removing up to the newest id empties the mailbox. The bytes are free at once, before any
    // commit.
    S.Remove("a", S.Newest("a"));
    QCOMPARE(S.KeptBytes(), std::size_t(400));
    // 400 kept + 600 new is 1000 again, so the quota can be filled to the last byte a second time.
    QVERIFY(S.Enqueue("c", std::string(600, 'c'), "y") != TStore::NoId);
    QVERIFY(!S.Failed());
}

// Shares, allowances and the total are made again from the rows at Open.
void TStoreTest::countsAreMadeAgainAtOpen()
{
    std::size_t Kept = 0;
    {
        TStore S;
        QVERIFY(S.Open(Path()));
        // Spent share at "victim", and the rest of the hour over other mailboxes.
        for (std::size_t I = 0; I < TStore::MaxNotesPerSenderHour; ++I)
            QVERIFY(S.Enqueue(I < TStore::MaxNotesPerSender ? "victim" : "u" + std::to_string(I % 9), "m",
                              "stranger") != TStore::NoId);
        S.Enqueue("victim", "hi", "friend");
        // Taken after the last message and compared after the reopen, so a total made again from
        // the rows must agree with the one counted along the way.
        Kept = S.KeptBytes();
        S.Commit();
    }
    TStore S;
    QVERIFY(S.Open(Path()));
    QCOMPARE(S.KeptBytes(), Kept);
    // The stranger's hour is spent as well, but the share is reported: it is checked before the
    // hourly allowance.
    QCOMPARE(S.Room("victim", 1, "stranger"), TStore::TRoom::ShareSpent);
    QCOMPARE(S.Room("new", 1, "stranger"), TStore::TRoom::HourSpent);
    QCOMPARE(S.Room("victim", 1, "friend"), TStore::TRoom::Room);
    // Read, the stranger's share comes back; its hour does not.
    S.Remove("victim", S.Newest("victim"));
    // With the share free again the next limit shows. Removing mail gives nothing back to the
    // hour, or a sender whose mail is read quickly could send without bound.
    QCOMPARE(S.Room("victim", 1, "stranger"), TStore::TRoom::HourSpent);
    // Each of the stranger's messages at "victim" is one byte, and the friend's "hi" is the 2.
    // Removing up to the newest took both senders' mail.
    QCOMPARE(S.KeptBytes(), Kept - TStore::MaxNotesPerSender - 2);
}

void TStoreTest::reasonTexts()
{
    using R = TStore::TRoom;
    QCOMPARE(TStore::Reason(R::MailboxFull, "dave"), std::string("The mailbox of dave is full."));
    QCOMPARE(TStore::Reason(R::ShareSpent, "dave"),
             std::string("The mailbox of dave holds as many of your messages as it takes from one sender; "
                         "more can be sent once dave has read them."));
    // The hour and the quota have fixed texts without the recipient's name, since neither depends
    // on whose mailbox it is.
    QCOMPARE(TStore::Reason(R::HourSpent, "dave"), std::string(TStore::HourSpentReason));
    QCOMPARE(TStore::Reason(R::StoreFull, "dave"), std::string(TStore::StoreFullReason));
    // Nothing is refused here, so there is no reason to give.
    QCOMPARE(TStore::Reason(R::Room, "dave"), std::string());
}

// A file written by schema 1 (no senders) opens with its mail, which counts
// against its mailbox and the total but no sender's share.
void TStoreTest::mailOfTheFirstSchemaIsKept()
{
    const QString File = Path();
    // A named connection keeps this raw access apart from the default connection and from others
    // in the program.
    const QString Name = "raw-schema-1";
    {
        QSqlDatabase Db = QSqlDatabase::addDatabase("QSQLITE", Name);
        Db.setDatabaseName(File);
        QVERIFY(Db.open());
        // The query and the connection handle must be gone before removeDatabase, which otherwise
        // warns that the connection is still in use; the block around them sees to that.
        QSqlQuery Q(Db);
        // The old tables are written out by hand because Open would make them in the current form.
        // The one mail row has no sender, and its id 7 is also the last id in mail_sequence.
        for (const char* Statement :
             {"CREATE TABLE schema_version (version INTEGER NOT NULL)", "INSERT INTO schema_version VALUES (1)",
              "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, fold BLOB NOT NULL "
              "UNIQUE, skeleton BLOB NOT NULL UNIQUE, hash VARCHAR(255) NOT NULL)",
              "CREATE TABLE roster (id INTEGER PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts (id),"
              " grp BLOB NOT NULL, contact BLOB NOT NULL, UNIQUE (account, grp, contact))",
              "CREATE TABLE mail (id INTEGER PRIMARY KEY, recipient BLOB NOT NULL, element BLOB NOT NULL,"
              " bytes INTEGER NOT NULL)",
              "CREATE INDEX mail_by_recipient ON mail (recipient, id)",
              "CREATE TABLE mail_sequence (last_id INTEGER NOT NULL)", "INSERT INTO mail_sequence VALUES (7)",
              "INSERT INTO mail (id, recipient, element, bytes) VALUES (7, x'75', x'6f6c64', 3)"})
            QVERIFY2(Q.exec(Statement), qPrintable(Q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(Name);
    TStore S;
    QVERIFY2(S.Open(File), qPrintable(S.ErrorString()));
    // Comes from the bytes column of the old row, so mail from before senders were stored still
    // counts in the total.
    QCOMPARE(S.KeptBytes(), std::size_t(3));
    std::vector<TStore::TMail> Mail;
    S.Peek("u", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Subjects(Mail), std::vector<std::string>{"old"});
    // The numbering goes on from the old file: both the row and mail_sequence stand at 7, so a new
    // id must be larger.
    QVERIFY(S.Enqueue("u", "new", "someone") > 7);
    S.Commit();
}

void TStoreTest::idsGrowAcrossReopens()
{
    TStore::TId Last = TStore::NoId;
    {
        TStore S;
        QVERIFY(S.Open(Path()));
        S.Enqueue("u", "one");
        Last = S.Enqueue("u", "two");
        // No Commit is called before the store closes, so the ids have to keep growing across a
        // close alone.
        S.Remove("u", Last); // none left: the next id must still be larger
    }
    TStore S;
    QVERIFY(S.Open(Path()));
    QVERIFY(S.Enqueue("u", "three") > Last);
}

void TStoreTest::filesArePrivateAndWriteAhead()
{
    // Neither "new" nor "folder" exists, so Open has to make both before the file.
    const QString File = FDir.path() + "/new/folder/voxlin.db";
    TStore S;
    QVERIFY2(S.Open(File), qPrintable(S.ErrorString()));
    // SQLite puts changes in the -wal file first, so something must be written before its
    // existence can be checked.
    S.Enqueue("u", "x");
    S.Commit();
    // Nothing for the group or others.
    const QFile::Permissions Others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther;
    // Masks out the owner's bits; what remains must be empty for the file and for the folder made
    // for it.
    QCOMPARE(QFileInfo(File).permissions() & Others, QFile::Permissions());
    QCOMPARE(QFileInfo(FDir.path() + "/new/folder").permissions() & Others, QFile::Permissions());
    QVERIFY(QFileInfo(File).permissions().testFlags(QFile::ReadOwner | QFile::WriteOwner));
    // Checked while the store is still open, because SQLite normally deletes this file when the
    // last connection closes.
    QVERIFY(QFileInfo::exists(File + "-wal"));
}

void TStoreTest::aFailedChangeIsReportedOnce()
{
    TStore S;
    QVERIFY(S.Open(TStore::MemoryPath));
    QStringList Reasons;
    // Called with the database's error text; collecting the texts shows both what was reported and
    // how often.
    S.SetOnFailure([&](const QString& Reason) { Reasons << Reason; });
    QVERIFY(S.AddAccount({TStore::NoId, "dup", "dup", "dup", "h"}) != TStore::NoId);
    QVERIFY(!S.Failed());
    // A second account under the same keys breaks the schema's uniqueness.
    QCOMPARE(S.AddAccount({TStore::NoId, "dup", "dup", "dup", "h"}), TStore::NoId);
    QVERIFY(S.Failed());
    QCOMPARE(Reasons.size(), 1);
    QVERIFY2(Reasons[0].contains("UNIQUE", Qt::CaseInsensitive), qPrintable(Reasons[0]));
    // No change is made after a failure, and none is reported again.
    QCOMPARE(S.Enqueue("dup", "mail"), TStore::NoId);
    QCOMPARE(S.Newest("dup"), TStore::NoId);
    S.Commit();
    // The commit of a failed batch adds no second report for the same trouble.
    QCOMPARE(Reasons.size(), 1);
}

// The limits' counts go back with a rolled-back batch: what it kept counts
// no more against the sender's share, its hour, the quota and the metrics,
// and what it removed counts again.
void TStoreTest::aRolledBackBatchGivesBackItsCounts()
{
    using R = TStore::TRoom;
    TStore S;
    QVERIFY(S.Open(TStore::MemoryPath));
    QVERIFY(S.AddAccount({TStore::NoId, "one", "one", "one", "h"}) != TStore::NoId);
    // The first of the stranger's messages; the loop starts at 1 because this one already counts
    // towards the share.
    const TStore::TId First = S.Enqueue("victim", "m", "stranger");
    for (std::size_t I = 1; I < TStore::MaxNotesPerSender; ++I)
        QVERIFY(S.Enqueue("victim", "m", "stranger") != TStore::NoId);
    // One short of the hour's allowance, over mailboxes of their own.
    for (std::size_t I = 0; I + 1 < TStore::MaxNotesPerSenderHour; ++I)
        QVERIFY(S.Enqueue("box" + std::to_string(I % 20), "m", "hourly") != TStore::NoId);
    QVERIFY(S.Commit());
    // State at the last commit, to which every count must return after the rollback.
    const TStore::TCounts Before = S.Counts();
    const std::size_t Bytes = S.KeptBytes();
    QCOMPARE(S.Room("victim", 1, "stranger"), R::ShareSpent);
    // Exactly one message is left of the hourly allowance, so a single wrong count either way
    // would show below.
    QCOMPARE(S.Room("box0", 1, "hourly"), R::Room);

    // From here to the failing commit is one batch: it frees a place in the share, fills it again
    // and spends the last of the hour.
    S.Remove("victim", First);
    QCOMPARE(S.Room("victim", 1, "stranger"), R::Room);
    QVERIFY(S.Enqueue("victim", "again", "stranger") != TStore::NoId);
    QVERIFY(S.Enqueue("box1", "m", "hourly") != TStore::NoId);
    QCOMPARE(S.Room("box2", 1, "hourly"), R::HourSpent);
    // The name is taken since the first batch, so this fails on purpose and dooms everything
    // changed since the last commit.
    QCOMPARE(S.AddAccount({TStore::NoId, "one", "one", "one", "h"}), TStore::NoId);
    QVERIFY(!S.Commit());

    // "again" counts no more and the removed message counts again, so the share is full as it was
    // before the batch.
    QCOMPARE(S.Room("victim", 1, "stranger"), R::ShareSpent);
    // The message to "box1" never came to be, so its place in the hour is free again.
    QCOMPARE(S.Room("box2", 1, "hourly"), R::Room);
    QCOMPARE(S.KeptBytes(), Bytes);
    QCOMPARE(S.Counts().Mail, Before.Mail);
    QCOMPARE(S.Counts().MailBytes, Before.MailBytes);
    QCOMPARE(S.Counts().Kept, Before.Kept);
    std::vector<TStore::TMail> Mail;
    S.Peek("victim", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Mail.size(), TStore::MaxNotesPerSender);
    // The removed message is back under its own id and still first, not queued anew at the end.
    QCOMPARE(Mail.front().Id, First);
}

void TStoreTest::aFailedBatchIsRolledBack()
{
    TStore S;
    QVERIFY(S.Open(TStore::MemoryPath));
    QStringList Reasons;
    S.SetOnFailure([&](const QString& Reason) { Reasons << Reason; });
    // Committed in a batch of its own, so it must outlive the failure of the next one.
    const TStore::TId Kept = S.Enqueue("u", "kept");
    QVERIFY(S.AddAccount({TStore::NoId, "one", "one", "one", "h"}) != TStore::NoId);
    QVERIFY(S.Commit());

    // A batch whose later statement fails keeps none of its earlier part;
    // the callers' undo actions run last first.
    std::vector<int> Undone;
    QVERIFY(S.Enqueue("u", "lost") > Kept);
    // Callers that keep state of their own beside the store register here how to take it back if
    // the batch is rolled back.
    S.OnUndo([&] { Undone.push_back(1); });
    QVERIFY(S.Enqueue("w", "lost too") != TStore::NoId);
    S.OnUndo([&] { Undone.push_back(2); });
    QCOMPARE(S.AddAccount({TStore::NoId, "one", "one", "one", "h"}), TStore::NoId);
    S.Remove("u", Kept); // refused after the failure
    QVERIFY(!S.Commit());
    // Reverse order, as with a stack: a later change may build on an earlier one, so it has to be
    // undone first.
    QCOMPARE(Undone, (std::vector<int>{2, 1}));
    // Newest gives uncommitted mail too, so it must fall back to the last committed id and, for
    // "w", to NoId.
    QCOMPARE(S.Newest("u"), Kept);
    QCOMPARE(S.Newest("w"), TStore::NoId);
    QVERIFY(S.HasRoom("u", 1));
    std::vector<TStore::TMail> Mail;
    S.Peek("u", TStore::NoId, SIZE_MAX, Mail);
    QCOMPARE(Mail.size(), std::size_t(1));
    QCOMPARE(Mail[0].Element, std::string("kept"));
    // Failed stays true after the rollback; only a batch that commits clears it, as seen below.
    QVERIFY(S.Failed());

    // The next batch is kept again by itself, with ids still growing; a
    // second run of failures is reported again.
    const TStore::TId Again = S.Enqueue("u", "again");
    // The check is against Kept, the last committed id, and not against the ids handed out in the
    // lost batch.
    QVERIFY(Again > Kept);
    QVERIFY(S.Commit());
    QVERIFY(!S.Failed());
    Mail.clear();
    // Starting after Kept, only the new message is given.
    S.Peek("u", Kept, SIZE_MAX, Mail);
    QCOMPARE(Mail.size(), std::size_t(1));
    QCOMPARE(Mail[0].Id, Again);
    QCOMPARE(S.Accounts().size(), std::size_t(1));
    QCOMPARE(Reasons.size(), 1);
    QCOMPARE(S.AddAccount({TStore::NoId, "one", "one", "one", "h"}), TStore::NoId);
    QVERIFY(!S.Commit());
    // The successful commit in between ended the first run of failures, so this one counts as new
    // and is reported.
    QCOMPARE(Reasons.size(), 2);
}

void TStoreTest::cannotOpen_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");
    // The texts are only searched for within the error string, which may say more, such as a path.
    QTest::newRow("not a database") << "garbage" << "file is not a database";
    QTest::newRow("newer schema") << "newer"
                                  << QString("schema version 99; this server reads up to %1").arg(TStore::SchemaVersion);
    QTest::newRow("in use by another") << "held" << "in use by another process";
    QTest::newRow("folder cannot be made") << "nofolder" << "cannot make the folder";
}

void TStoreTest::cannotOpen()
{
    QFETCH(QString, setup);
    QFETCH(QString, message);
    // Named after the row, since all rows share one function name and would otherwise meet the
    // file left by the row before.
    QString File = Path(qPrintable(setup + ".db"));
    // Declared out here so that a store opened for "held" stays open until the end of the test;
    // inside the branch it would be closed before the second Open.
    std::optional<TStore> Holder;
    if (setup == "garbage") {
        QFile F(File);
        QVERIFY(F.open(QIODevice::WriteOnly));
        // Long enough for SQLite to read a full header, which these bytes do not have. An empty
        // file would be accepted as a new database.
        F.write(QByteArray(4096, 'x'));
    } else if (setup == "newer") {
        {
            // Lets the store make a correct file first, so that the version number is the only
            // thing wrong with it.
            TStore S;
            QVERIFY(S.Open(File));
        }
        const QString Name = "raw-" + setup;
        {
            QSqlDatabase Db = QSqlDatabase::addDatabase("QSQLITE", Name);
            Db.setDatabaseName(File);
            QVERIFY(Db.open());
            QSqlQuery Q(Db);
            QVERIFY(Q.exec("UPDATE schema_version SET version = 99"));
        }
        QSqlDatabase::removeDatabase(Name);
    } else if (setup == "held") {
        Holder.emplace();
        QVERIFY(Holder->Open(File));
    } else {
        // A plain file stands where a folder is needed, so making the folder fails whatever rights
        // the test runs with.
        QFile F(Path("plain-file"));
        QVERIFY(F.open(QIODevice::WriteOnly));
        File = Path("plain-file") + "/below/voxlin.db";
    }
    TStore S;
    QVERIFY(!S.Open(File));
    QVERIFY2(S.ErrorString().contains(message), qPrintable(S.ErrorString()));
}

// Each row logs in twice with the same password, first under one name and then under the other, on
// a new store.
void TStoreTest::logins_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<TDirectory::TLogin>("firstResult");
    QTest::addColumn<TDirectory::TLogin>("secondResult");
    QTest::addColumn<QByteArray>("account"); // what the second name resolves to
    // Exactly at the limit; the row for a password that is too long adds one byte to it.
    const QByteArray Longest(TPasswords::MaxPasswordBytes, 'p');
    QTest::newRow("same name, same password") << QByteArray("alice") << QByteArray("alice") << QByteArray("pw")
                                              << TLogin::Created << TLogin::Accepted << QByteArray("alice");
    // The account keeps the spelling of the login that made it: "ALICE" resolves to "Alice".
    QTest::newRow("other case is the same account")
        << QByteArray("Alice") << QByteArray("ALICE") << QByteArray("pw") << TLogin::Created << TLogin::Accepted
        << QByteArray("Alice");
    QTest::newRow("full width is the same account")
        << QByteArray("alice") << QByteArray("\uff41lice") << QByteArray("pw") << TLogin::Created
        << TLogin::Accepted << QByteArray("alice");
    // The digit 1 resembles the letter l. The name is neither let into alice's account nor given
    // one of its own, so it resolves to nothing.
    QTest::newRow("look-alike is refused") << QByteArray("alice") << QByteArray("a1ice") << QByteArray("pw")
                                           << TLogin::Created << TLogin::NameNotAllowed << QByteArray();
    // Neither name can log in, yet "echo" resolves: the name belongs to the server's side and can
    // be written to without an account.
    QTest::newRow("Cyrillic look-alike of echo") << QByteArray("ech\u043e") << QByteArray("echo")
                                                 << QByteArray("pw") << TLogin::NameNotAllowed
                                                 << TLogin::NameNotAllowed << QByteArray("echo");
    QTest::newRow("server's name") << QByteArray("voxlin-server") << QByteArray("Voxlin-Server")
                                   << QByteArray("pw") << TLogin::NameNotAllowed << TLogin::NameNotAllowed
                                   << QByteArray();
    QTest::newRow("trailing space") << QByteArray("echo ") << QByteArray("bob ") << QByteArray("pw")
                                    << TLogin::NameNotAllowed << TLogin::NameNotAllowed << QByteArray();
    QTest::newRow("longest password") << QByteArray("carol") << QByteArray("carol") << Longest
                                      << TLogin::Created << TLogin::Accepted << QByteArray("carol");
    // Refused is about the password, not the name, and no account is made, so the name resolves to
    // nothing.
    QTest::newRow("password too long") << QByteArray("dave") << QByteArray("dave") << Longest + "p"
                                       << TLogin::Refused << TLogin::Refused << QByteArray();
    QTest::newRow("empty password") << QByteArray("erin") << QByteArray("erin") << QByteArray()
                                    << TLogin::Created << TLogin::Accepted << QByteArray("erin");
}

void TStoreTest::logins()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, password);
    QFETCH(TDirectory::TLogin, firstResult);
    QFETCH(TDirectory::TLogin, secondResult);
    QFETCH(QByteArray, account);
    TSqliteBackend S;
    QVERIFY(S.Open(TStore::MemoryPath));
    // Works on the backend by reference, so the backend is declared first and is destroyed last.
    TDirectory D(S);
    // The directory is loaded before any login. The cheap cost keeps the hashing short, as each
    // row checks several passwords.
    D.Load(TPasswords::TCost::TestsOnly);
    QCOMPARE(LogIn(D, first.toStdString(), password.toStdString()), firstResult);
    QCOMPARE(LogIn(D, second.toStdString(), password.toStdString()), secondResult);
    QCOMPARE(D.Resolve(second.toStdString()), account.toStdString());
    if (firstResult == TLogin::Created) {
        // One byte more is a wrong password in every case; for the longest password it also passes
        // the limit, with the same answer.
        QCOMPARE(LogIn(D, first.toStdString(), password.toStdString() + "x"), TLogin::Refused);
        // A new account starts with one group holding one contact, which rosterCountLimits has to
        // count in.
        QCOMPARE(Groups(D, first.toStdString()), std::vector<std::string>{"online"});
        QCOMPARE(Contacts(D, first.toStdString(), "online"), std::vector<std::string>{"echo"});
    }
}

void TStoreTest::rosterCountLimits()
{
    TSqliteBackend S;
    QVERIFY(S.Open(TStore::MemoryPath));
    TDirectory D(S);
    D.Load(TPasswords::TCost::TestsOnly);
    QCOMPARE(LogIn(D, "filer", "pw"), TLogin::Created);
    // "online" is the first group: 99 more can be made.
    for (std::size_t I = 0; I < TDirectory::MaxGroups + 10; ++I)
        D.Add("filer", "g" + std::to_string(I), "c");
    // Groups come in the order they were made. "online" takes one place, so g0 to g(MaxGroups - 2)
    // fit: with 100 places the last is g98, and the further ones are dropped.
    const std::vector<std::string> Names = Groups(D, "filer");
    QCOMPARE(Names.size(), TDirectory::MaxGroups);
    QCOMPARE(Names.back(), "g" + std::to_string(TDirectory::MaxGroups - 2));
    // Contacts count over all groups: 100 so far.
    for (std::size_t I = 0; I < TDirectory::MaxContacts; ++I)
        D.Add("filer", "g0", "c" + std::to_string(I));
    // Before the loop there were MaxGroups contacts: "echo" and a "c" in each of the other groups.
    // That leaves MaxContacts - MaxGroups for "g0", and its own "c" adds the 1.
    QCOMPARE(Contacts(D, "filer", "g0").size(), TDirectory::MaxContacts - TDirectory::MaxGroups + 1);
    // "g1" is nearly empty, but the limit holds for the account as a whole, so "new" is dropped.
    D.Add("filer", "g1", "new");
    D.Add("filer", "g0", "c"); // already there: nothing changes
    QCOMPARE(Contacts(D, "filer", "g1"), std::vector<std::string>{"c"});
    QCOMPARE(Contacts(D, "filer", "g0").size(), TDirectory::MaxContacts - TDirectory::MaxGroups + 1);
}

void TStoreTest::throttleDelays_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("ms");
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("four") << 4 << 0;
    // The delay starts at the fifth failure and doubles with each further one: 1, 2, 4, 8, 16
    // seconds for five to nine.
    QTest::newRow("five") << 5 << 1000;
    QTest::newRow("six") << 6 << 2000;
    QTest::newRow("nine") << 9 << 16000;
    // Doubling once more would give 32000, so the cap of 30000 applies.
    QTest::newRow("ten, at the cap") << 10 << 30000;
    // Doubling 995 times would overflow any integer, so the cap must hold without the full product
    // being worked out.
    QTest::newRow("a thousand") << 1000 << 30000;
}

void TStoreTest::throttleDelays()
{
    QFETCH(int, failures);
    QFETCH(int, ms);
    QCOMPARE(TDirectory::ThrottleDelay(static_cast<std::size_t>(failures)).count(), ms);
}

void TStoreTest::directorySurvivesAReopen()
{
    {
        TSqliteBackend S;
        QVERIFY(S.Open(Path()));
        TDirectory D(S);
        D.Load(TPasswords::TCost::TestsOnly);
        QCOMPARE(LogIn(D, "Keeper", "s3cr&t"), TLogin::Created);
        D.Add("Keeper", "work", "bob");
        D.Add("Keeper", "work", "carol");
        // Commits the account and both contacts before the store closes.
        S.Commit();
    }
    // Reopened at the full cost: the good login renews the cheap hash.
    TSqliteBackend S;
    QVERIFY(S.Open(Path()));
    TDirectory D(S);
    D.Load(TPasswords::TCost::Interactive);
    // No one has logged in yet, so the name can only come from what Load read from the file.
    QCOMPARE(D.Resolve("keeper"), std::string("Keeper"));
    // A single failure is below the five at which delays begin, so the good login after it is not
    // held up.
    QCOMPARE(LogIn(D, "keeper", "wrong"), TLogin::Refused);
    QCOMPARE(LogIn(D, "KEEPER", "s3cr&t"), TLogin::Accepted);
    QCOMPARE(LogIn(D, "Keeper\u0441", "x"), TLogin::NameNotAllowed); // mixed scripts
    QCOMPARE(Groups(D, "Keeper"), (std::vector<std::string>{"online", "work"}));
    QCOMPARE(Contacts(D, "Keeper", "work"), (std::vector<std::string>{"bob", "carol"}));
    S.Commit();
    // An Argon2 hash text starts with its parameters: 65536 KiB of memory, 2 passes, 1 lane.
    // Finding them here shows that the login above replaced the hash made at the test cost.
    QVERIFY2(QString::fromStdString(S.Accounts().at(0).Hash).startsWith("$argon2id$v=19$m=65536,t=2,p=1$"),
             S.Accounts().at(0).Hash.c_str());
    // The renewed hash must still accept the same password; a hash of anything else would lock the
    // user out.
    QCOMPARE(LogIn(D, "Keeper", "s3cr&t"), TLogin::Accepted);
}

// Uses an application object without a GUI, which still provides the event loop that LogIn waits
// in. The class is declared in a source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TStoreTest)
#include "tst_store.moc"
