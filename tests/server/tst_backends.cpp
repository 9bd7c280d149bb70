// One table of store cases run on each back end behind TStoreBackend: the
// SQLite file (TSqliteBackend) and PostgreSQL (TPgStore, on a server the
// test starts, PgServer.h). Each case opens, changes, closes and opens the
// store again over the same database.
#include "PgServer.h"
#include "TPgStore.h"
#include "TSqliteBackend.h"

#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

namespace {
using TId = TStoreBackend::TId;
using TRoom = TStoreBackend::TRoom;

// One back end over one database, opened and closed as a case says.
class TFixture {
public:
    // cases() owns the fixture through a pointer to this base, so the derived destructor must be
    // reached from here.
    virtual ~TFixture() = default;
    // Opens the store over the fixture's database; false when it cannot.
    virtual bool Open(std::size_t Quota = TStore::MaxKeptBytes) = 0;
    // Valid only between Open and Close; after Drop there is no store to refer to.
    TStoreBackend& Store() { return *FStore; }
    // Whether a failed batch is rolled back and the next one starts afresh
    // (SQLite, TStore's Failures), rather than the store changing nothing
    // more after a failure (PostgreSQL).
    virtual bool RollsBack() const { return false; }
    // Commits, waits until durable and closes the store.
    void Close()
    {
        // The callback is asked for after the commit, so it stands for everything written so far.
        // qWaitFor runs the event loop meanwhile, which a back end answering later needs.
        FStore->Commit();
        bool Durable = false;
        FStore->WhenDurable([&] { Durable = true; });
        QVERIFY(QTest::qWaitFor([&] { return Durable; }, 30000));
        Drop();
    }

protected:
    // Virtual because a back end may own more than the store, which then has to go in the right
    // order.
    virtual void Drop() { FStore.reset(); }
    std::unique_ptr<TStoreBackend> FStore;
};

// The folder lives as long as the fixture, so opening again finds the same file.
class TSqliteFixture : public TFixture {
public:
    bool RollsBack() const override { return true; }
    bool Open(std::size_t Quota) override
    {
        auto Store = std::make_unique<TSqliteBackend>(Quota);
        const bool Ok = Store->Open(FDir.path() + "/voxlin.db");
        FStore = std::move(Store);
        return Ok;
    }

private:
    QTemporaryDir FDir;
};

class TPgFixture : public TFixture {
public:
    explicit TPgFixture(QString ConnInfo) : FConnInfo(std::move(ConnInfo)) {}
    // Without this, FLink would be destroyed before the store, which belongs to the base class and
    // still refers to the link.
    ~TPgFixture() override { Drop(); }
    bool Open(std::size_t Quota) override
    {
        // Each Open makes a new connection, so nothing but the database itself carries over from
        // the store before.
        FLink = std::make_unique<TPgLink>(FConnInfo.toStdString());
        auto Store = std::make_unique<TPgStore>(*FLink, "node", Quota);
        // Empty until the store answers, which tells "not yet" from "failed"; the wait ends on
        // either answer, and only true counts as opened.
        std::optional<bool> Opened;
        Store->Open([&](bool Ok) { Opened = Ok; });
        FStore = std::move(Store);
        return QTest::qWaitFor([&] { return Opened.has_value(); }, 30000) && *Opened;
    }

protected:
    void Drop() override
    {
        // The store uses the link, so it goes first.
        FStore.reset();
        FLink.reset();
    }

private:
    QString FConnInfo;
    std::unique_ptr<TPgLink> FLink;
};

// The elements of User's mail in order, starting after the id After; NoId starts at the oldest.
// Ids, when given, receives the matching ids.
std::vector<std::string> Elements(const TStoreBackend& Store, const std::string& User, TId After = TStore::NoId,
                                  std::size_t MaxBytes = SIZE_MAX, std::vector<TId>* Ids = nullptr)
{
    std::vector<TStore::TMail> Mail;
    Store.Peek(User, After, MaxBytes, Mail);
    std::vector<std::string> Out;
    for (const TStore::TMail& M : Mail) {
        Out.push_back(M.Element);
        if (Ids)
            Ids->push_back(M.Id);
    }
    return Out;
}

using TStrings = std::vector<std::string>;

void AccountsAndRostersAreKept(TFixture& F)
{
    QVERIFY(F.Open());
    // The id passed in is NoId; the store gives out the real one and returns it.
    const TId Ann = F.Store().AddAccount({TStore::NoId, "Ann", "ann", "ann", "h1"});
    const TId Bob = F.Store().AddAccount({TStore::NoId, "Bob", "bob", "bob", "h1"});
    QVERIFY(Ann != TStore::NoId && Bob != TStore::NoId && Ann != Bob);
    F.Store().AddEntry(Ann, "online", "echo");
    F.Store().AddEntry(Ann, "friends", "Bob");
    F.Store().AddEntry(Bob, "online", "echo");
    // Replaces h1, so after opening again Ann must have h2 and Bob still h1.
    F.Store().SetHash(Ann, "h2");
    F.Close();
    QVERIFY(F.Open());
    TStrings Seen;
    for (const TStore::TAccount& A : F.Store().Accounts())
        Seen.push_back(std::to_string(A.Id == Ann ? 1 : A.Id == Bob ? 2 : 0) + A.Name + A.Fold + A.Hash);
    QCOMPARE(Seen, (TStrings{"1Annannh2", "2Bobbobh1"}));
    Seen.clear();
    F.Store().Roster([&](TId Id, const std::string& Group, const std::string& Contact) {
        Seen.push_back((Id == Ann ? "Ann/" : "Bob/") + Group + "/" + Contact);
    });
    // The entries come back in the order they were added: online before friends, which sorting by
    // name would turn round.
    QCOMPARE(Seen, (TStrings{"Ann/online/echo", "Ann/friends/Bob", "Bob/online/echo"}));
}

void MailIsKeptInOrder(TFixture& F)
{
    QVERIFY(F.Open());
    TStoreBackend& S = F.Store();
    const TId First = S.Enqueue("Ann", "<one/>", "Bob");
    S.Enqueue("Carl", "<for carl/>");
    const TId Second = S.Enqueue("Ann", "<two/>", "Bob");
    const TId Third = S.Enqueue("Ann", "<three/>", "Bob");
    // Ids rise in the order of arrival, also across the mail for Carl in between.
    QVERIFY(First != TStore::NoId && First < Second && Second < Third);
    S.Commit(); // SQLite's Peek gives committed mail only
    QCOMPARE(Elements(S, "Ann"), (TStrings{"<one/>", "<two/>", "<three/>"}));
    // After is exclusive: mail with that id is not given again.
    QCOMPARE(Elements(S, "Ann", First), (TStrings{"<two/>", "<three/>"}));
    // One byte is less than the 6 of <one/>, yet the first mail is given, so a small limit cannot
    // hold up a mailbox for good.
    QCOMPARE(Elements(S, "Ann", TStore::NoId, 1), (TStrings{"<one/>"}));
    QCOMPARE(Elements(S, "Nobody"), TStrings{});
    QCOMPARE(S.Newest("Ann"), Third);
    // Removes everything up to and including this id, so <one/> goes as well.
    S.Remove("Ann", Second);
    QCOMPARE(Elements(S, "Ann"), (TStrings{"<three/>"}));
    // What is left is <three/> with 8 bytes and <for carl/> with 11.
    QCOMPARE(S.KeptBytes(), std::size_t(8 + 11));
    F.Close();
    QVERIFY(F.Open());
    std::vector<TId> Ids;
    QCOMPARE(Elements(F.Store(), "Ann", TStore::NoId, SIZE_MAX, &Ids), (TStrings{"<three/>"}));
    QCOMPARE(Ids, (std::vector<TId>{Third}));
    QCOMPARE(Elements(F.Store(), "Carl"), (TStrings{"<for carl/>"}));
    QCOMPARE(F.Store().KeptBytes(), std::size_t(8 + 11));
    // New ids go on above the old ones after opening again, so an id remembered earlier keeps its
    // place in the order.
    QVERIFY(F.Store().Enqueue("Ann", "<four/>") > Third);
    F.Store().Remove("Ann", F.Store().Newest("Ann"));
    F.Close();
    QVERIFY(F.Open());
    QCOMPARE(Elements(F.Store(), "Ann"), TStrings{});
}

void LimitsAreCountedAgainAtOpen(TFixture& F)
{
    QVERIFY(F.Open());
    // Uses up Bob's share of Ann's mailbox. Carl still finds room there, so the mailbox as a whole
    // is not full.
    for (std::size_t I = 0; I < TStore::MaxNotesPerSender; ++I)
        QVERIFY(F.Store().Enqueue("Ann", "<m/>", "Bob") != TStore::NoId);
    QCOMPARE(F.Store().Room("Ann", 4, "Bob"), TRoom::ShareSpent);
    QCOMPARE(F.Store().Room("Ann", 4, "Carl"), TRoom::Room);
    F.Close();
    QVERIFY(F.Open());
    // The count is taken from the stored mail, so closing the store does not give Bob a new share.
    QCOMPARE(F.Store().Room("Ann", 4, "Bob"), TRoom::ShareSpent);
    // Enqueue refuses by itself, even when the caller has not asked Room first.
    QCOMPARE(F.Store().Enqueue("Ann", "<m/>", "Bob"), TStore::NoId);
    // Mail without a sender counts against no share, so it can fill the rest of the mailbox.
    while (F.Store().Room("Ann", 4) == TRoom::Room)
        QVERIFY(F.Store().Enqueue("Ann", "<m/>") != TStore::NoId);
    QCOMPARE(F.Store().Room("Ann", 4), TRoom::MailboxFull);
    F.Store().Commit();
    // Bob's notes count too: the total stops exactly at MaxStoredNotes.
    QCOMPARE(Elements(F.Store(), "Ann").size(), TStore::MaxStoredNotes);
}

void TheQuotaHolds(TFixture& F)
{
    // The whole store may hold 10 bytes. With 5 in use, 6 more would make 11, so Bob is refused
    // although his own mailbox is empty.
    QVERIFY(F.Open(10));
    const TId Kept = F.Store().Enqueue("Ann", "12345");
    QVERIFY(Kept != TStore::NoId);
    QCOMPARE(F.Store().Room("Bob", 6), TRoom::StoreFull);
    QCOMPARE(F.Store().Enqueue("Bob", "123456"), TStore::NoId);
    // A full store is an answer, not a failure.
    QVERIFY(!F.Store().Failed());
    F.Close();
    QVERIFY(F.Open(10));
    QCOMPARE(F.Store().Room("Bob", 6), TRoom::StoreFull);
    F.Store().Remove("Ann", Kept);
    // Exactly 10 bytes fit once Ann's mail is gone.
    QCOMPARE(F.Store().Room("Bob", 10), TRoom::Room);
}

// A second account on a taken key. SQLite refuses the batch: the failure is
// reported once, the batch rolled back and the next one kept. PostgreSQL
// does not fail the batch: the account is reported lost (before the batch
// is durable), forgotten, and the store goes on.
void AClashIsReportedOnce(TFixture& F)
{
    QVERIFY(F.Open());
    int Failures = 0;
    std::vector<std::string> Lost;
    bool Durable = false;
    F.Store().SetOnFailure([&](const QString&) { ++Failures; });
    // A name reported after the batch is durable gets " late" added, so comparing with plain ANN
    // checks the order too.
    F.Store().SetOnAccountLost([&](const TStore::TAccount& A) { Lost.push_back(A.Name + (Durable ? " late" : "")); });
    QVERIFY(F.Store().AddAccount({TStore::NoId, "Ann", "ann", "ann", "h"}) != TStore::NoId);
    // Puts Ann in a batch of her own, so that rolling back the next one cannot take her along.
    F.Store().Commit();
    // Differs from Ann in name and in the fourth field; only the third, ann, is taken already.
    const TId Clash = F.Store().AddAccount({TStore::NoId, "ANN", "ann", "ann2", "h"});
    // Hangs on the clashing account and has to vanish with it; the count of entries at the end
    // checks that.
    F.Store().AddEntry(Clash, "online", "Ann");
    F.Store().Commit();
    F.Store().WhenDurable([&] { Durable = true; });
    QVERIFY(QTest::qWaitFor([&] { return Durable; }, 30000));
    if (F.RollsBack()) {
        QVERIFY(F.Store().Failed());
        QVERIFY(!F.Store().ErrorString().isEmpty());
    } else {
        QVERIFY(!F.Store().Failed());
        QCOMPARE(Lost, TStrings{"ANN"});
    }
    QVERIFY(F.Store().AddAccount({TStore::NoId, "Bob", "bob", "bob", "h"}) != TStore::NoId);
    QVERIFY(F.Store().Enqueue("Ann", "<m/>") != TStore::NoId);
    F.Store().Commit();
    // One good batch clears the failure.
    QVERIFY(!F.Store().Failed());
    QCOMPARE(Failures, F.RollsBack() ? 1 : 0);
    F.Close();
    QVERIFY(F.Open());
    TStrings Names;
    for (const TStore::TAccount& A : F.Store().Accounts())
        Names.push_back(A.Name);
    QCOMPARE(Names, (TStrings{"Ann", "Bob"}));
    int Entries = 0;
    F.Store().Roster([&](TId, const std::string&, const std::string&) { ++Entries; });
    QCOMPARE(Entries, 0);
}

// The name is both the label of the row and the key by which cases() finds the function. A map is
// sorted, so the cases run in the order of their names.
const std::map<QString, void (*)(TFixture&)> Cases = {
    {"accounts and rosters are kept", AccountsAndRostersAreKept},
    {"mail is kept in order", MailIsKeptInOrder},
    {"limits are counted again at open", LimitsAreCountedAgainAtOpen},
    {"the quota holds", TheQuotaHolds},
    {"a clash is reported once", AClashIsReportedOnce},
};
} // namespace

namespace QTest {
// Lets a failed QCOMPARE print the value of the TRoom as a number. Qt Test frees the text with
// delete[], hence qstrdup.
template <> char* toString(const TRoom& Room) { return qstrdup(QByteArray::number(int(Room))); }
} // namespace QTest

class TBackendsTest : public QObject {
    Q_OBJECT
    TPgServer FPg;
    // Empty while PostgreSQL is there to test against; otherwise the reason given when its tests
    // are skipped.
    QString FNoPg;
    int FDatabases = 0;

private slots:
    void initTestCase()
    {
        // A PostgreSQL that does not start is no failure here: its rows are skipped and those of
        // SQLite still run.
        if (!FPg.Start(FNoPg))
            FNoPg = "no PostgreSQL to test against: " + FNoPg;
    }

    void cases_data()
    {
        QTest::addColumn<QString>("Backend");
        QTest::addColumn<QString>("Case");
        // Pairs each back end with each case, giving rows such as "sqlite: the quota holds".
        for (const QString Backend : {"sqlite", "postgresql"})
            for (const auto& [Name, Run] : Cases)
                QTest::newRow(qPrintable(Backend + ": " + Name)) << Backend << Name;
    }
    void cases()
    {
        QFETCH(QString, Backend);
        QFETCH(QString, Case);
        std::unique_ptr<TFixture> Fixture;
        if (Backend == "sqlite") {
            Fixture = std::make_unique<TSqliteFixture>();
        } else {
            if (!FNoPg.isEmpty())
                QSKIP(qPrintable(FNoPg));
            // A new database for each row, store_1, store_2 and so on, since all rows share one
            // server.
            const QString Db = QString("store_%1").arg(++FDatabases);
            QVERIFY(FPg.CreateDatabase(Db));
            Fixture = std::make_unique<TPgFixture>(FPg.ConnInfo(Db));
        }
        Cases.at(Case)(*Fixture);
    }

    // PostgreSQL restarts while a commit waits behind a statement still
    // running: the store does not fail, the batch is sent again, and what
    // was committed is kept once.
    void postgresqlRestarts()
    {
        if (!FNoPg.isEmpty())
            QSKIP(qPrintable(FNoPg));
        QVERIFY(FPg.CreateDatabase("restarts"));
        const std::string ConnInfo = FPg.ConnInfo("restarts").toStdString();
        // Declared outside the braces, so that it outlives the store using it.
        TPgLink Link(ConnInfo);
        {
            TPgStore Store(Link, "node");
            std::optional<bool> Opened;
            Store.Open([&](bool Ok) { Opened = Ok; });
            QVERIFY(QTest::qWaitFor([&] { return Opened.has_value(); }, 30000) && *Opened);
            int Failures = 0;
            Store.SetOnFailure([&](const QString&) { ++Failures; });
            // Keeps the connection busy for a second, so the commit is still queued behind it when
            // the server restarts.
            Link.Send("SELECT pg_sleep(1)");
            for (int I = 0; I < 50; ++I)
                QVERIFY(Store.Enqueue("Ann", "<m" + std::to_string(I) + "/>") != TStore::NoId);
            Store.Commit();
            bool Durable = false;
            Store.WhenDurable([&] { Durable = true; });
            QVERIFY2(FPg.Restart(), qPrintable(FPg.Log()));
            QVERIFY(QTest::qWaitFor([&] { return Durable; }, 30000));
            QCOMPARE(Failures, 0);
            // A second connection proves that the restart cut the first one; otherwise the test
            // would have shown nothing.
            QVERIFY(Link.Connections() >= 2);
        }
        QString Out;
        // Counts rows and different elements. A lost batch would give fewer than 50, and one
        // applied twice 100|50.
        QVERIFY(FPg.Psql("SELECT count(*), count(DISTINCT element) FROM mail", &Out, "restarts"));
        QCOMPARE(Out, QString("50|50"));
    }
};

QTEST_GUILESS_MAIN(TBackendsTest)
#include "tst_backends.moc"
