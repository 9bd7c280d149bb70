// Two nodes' TPgStores on one real PostgreSQL (PgServer.h): mail kept on one
// node reaches a user watched on the other by the wake-up alone, by the
// timer alone, and by the read after a reconnect alone; a row read late is
// never below the cursor, and rows come in the order they were kept; a row
// removed on one node is dropped by the other when it comes to serve that
// user.
#include "PgServer.h"
#include "TPgStore.h"

#include <QTest>

#include <memory>
#include <optional>

namespace {
using namespace std::chrono_literals;
using TStrings = std::vector<std::string>;

// One node: its link and its store, opened.
struct TNode {
    TPgLink Link;
    TPgStore Store{Link, "node"};
    TStrings Arrived;
    explicit TNode(const QString& ConnInfo) : Link(ConnInfo.toStdString())
    {
        Store.SetOnArrived([this](const std::string& User) { Arrived.push_back(User); });
    }
    bool Open(std::chrono::milliseconds PollEvery)
    {
        Store.SetPollEvery(PollEvery);
        std::optional<bool> Ok;
        Store.Open([&](bool O) { Ok = O; });
        return QTest::qWaitFor([&] { return Ok.has_value(); }, 30000) && *Ok;
    }
    bool Watch(const std::string& User)
    {
        bool Ready = false;
        Store.Serve(User, [&] { Ready = true; });
        return QTest::qWaitFor([&] { return Ready; }, 30000);
    }
    bool Durable()
    {
        Store.Commit();
        bool Done = false;
        Store.WhenDurable([&] { Done = true; });
        return QTest::qWaitFor([&] { return Done; }, 30000);
    }
    TStrings Mail(const std::string& User, TStore::TId After = TStore::NoId)
    {
        std::vector<TStore::TMail> Out;
        Store.Peek(User, After, SIZE_MAX, Out);
        TStrings Elements;
        for (const auto& M : Out)
            Elements.push_back(M.Element);
        return Elements;
    }
};
} // namespace

class TPgNodesTest : public QObject {
    Q_OBJECT
    TPgServer FPg;
    QString FDb;
    int FDatabases = 0;

private slots:
    void initTestCase()
    {
        QString Why;
        if (!FPg.Start(Why))
            QSKIP(qPrintable("no PostgreSQL to test against: " + Why));
    }
    void init()
    {
        FDb = QString("nodes_%1").arg(++FDatabases);
        QVERIFY(FPg.CreateDatabase(FDb));
    }

    // With no timer, only the wake-up brings it. Removed on B, it is gone
    // from A too once A serves the user.
    void wakeUp()
    {
        TNode A(FPg.ConnInfo(FDb)), B(FPg.ConnInfo(FDb));
        QVERIFY(A.Open(1h) && B.Open(1h));
        QVERIFY(B.Watch("Ann"));
        QVERIFY(A.Store.Enqueue("Ann", "<one/>", "Bob") != TStore::NoId);
        QVERIFY(A.Durable());
        QVERIFY(QTest::qWaitFor([&] { return !B.Arrived.empty(); }, 30000));
        QCOMPARE(B.Arrived, TStrings{"Ann"});
        QCOMPARE(B.Mail("Ann"), TStrings{"<one/>"});
        B.Store.Remove("Ann", B.Store.Newest("Ann"));
        QVERIFY(B.Durable());
        QCOMPARE(A.Mail("Ann"), TStrings{"<one/>"}); // A's copy, until A serves Ann
        QVERIFY(A.Watch("Ann"));
        QCOMPARE(A.Mail("Ann"), TStrings{});
        QCOMPARE(A.Store.KeptBytes(), std::size_t(0));
        QString Out;
        QVERIFY(FPg.Psql("SELECT count(*) FROM mail", &Out, FDb));
        QCOMPARE(Out, QString("0"));
    }

    // A row written without a wake-up is found by the timer.
    void missedWakeUp()
    {
        TNode B(FPg.ConnInfo(FDb));
        QVERIFY(B.Open(100ms));
        QVERIFY(B.Watch("Ann"));
        QVERIFY(FPg.Psql("INSERT INTO mail (id, recipient, element, bytes) VALUES (-5, 'Ann', '<quiet/>', 8)",
                         nullptr, FDb));
        QVERIFY(QTest::qWaitFor([&] { return !B.Arrived.empty(); }, 30000));
        QCOMPARE(B.Mail("Ann"), TStrings{"<quiet/>"});
    }

    // Nor timer nor wake-up: the read after the link connects again.
    void readAfterReconnect()
    {
        TNode B(FPg.ConnInfo(FDb));
        QVERIFY(B.Open(1h));
        QVERIFY(B.Watch("Ann"));
        QVERIFY(FPg.Psql("INSERT INTO mail (id, recipient, element, bytes) VALUES (-5, 'Ann', '<quiet/>', 8);"
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                         " WHERE datname = current_database() AND pid <> pg_backend_pid()",
                         nullptr, FDb));
        QVERIFY(QTest::qWaitFor([&] { return !B.Arrived.empty(); }, 30000));
        QCOMPARE(B.Mail("Ann"), TStrings{"<quiet/>"});
        QVERIFY(B.Link.Connections() >= 2);
    }

    // A's rows have lower database ids than B's (A took its blocks first);
    // read by B after B's own, they still come after B's cursor.
    void lateRowAboveTheCursor()
    {
        TNode A(FPg.ConnInfo(FDb)), B(FPg.ConnInfo(FDb));
        QVERIFY(A.Open(1h) && B.Open(1h));
        QVERIFY(B.Watch("Ann"));
        QVERIFY(B.Store.Enqueue("Ann", "<from b/>") != TStore::NoId);
        QVERIFY(B.Durable());
        const TStore::TId Cursor = B.Store.Newest("Ann");
        QVERIFY(A.Store.Enqueue("Ann", "<from a/>") != TStore::NoId);
        QVERIFY(A.Durable());
        QVERIFY(QTest::qWaitFor([&] { return !B.Arrived.empty(); }, 30000));
        QString Out;
        QVERIFY(FPg.Psql("SELECT string_agg(element, ' ' ORDER BY id) FROM mail", &Out, FDb));
        QCOMPARE(Out, QString("<from a/> <from b/>"));
        QCOMPARE(B.Mail("Ann", Cursor), TStrings{"<from a/>"});
        QCOMPARE(B.Mail("Ann"), (TStrings{"<from b/>", "<from a/>"}));
        QVERIFY(B.Store.Newest("Ann") > Cursor);
    }

    // Rows come in the order they were kept, not of their ids: a sender
    // whose node died goes on from a node whose ids are lower.
    void orderOfKeeping()
    {
        TNode B(FPg.ConnInfo(FDb));
        QVERIFY(B.Open(1h));
        QVERIFY(FPg.Psql("INSERT INTO mail (id, recipient, element, bytes, kept) VALUES"
                         " (900, 'Ann', '<first/>', 8, now() - interval '2 seconds'),"
                         " (100, 'Ann', '<second/>', 9, now() - interval '1 second')",
                         nullptr, FDb));
        QVERIFY(B.Watch("Ann"));
        QCOMPARE(B.Mail("Ann"), (TStrings{"<first/>", "<second/>"}));
        TNode Again(FPg.ConnInfo(FDb));
        QVERIFY(Again.Open(1h));
        QCOMPARE(Again.Mail("Ann"), (TStrings{"<first/>", "<second/>"}));
    }
};

QTEST_GUILESS_MAIN(TPgNodesTest)
#include "tst_pgnodes.moc"
