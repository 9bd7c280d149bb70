// TPgSessions on a real PostgreSQL (PgServer.h): the limit counted over
// every node, two nodes racing for the last place, leases that expire with
// a node that died and are written again by one that lives, and the array
// parameters that carry node and session names.
#include "PgServer.h"
#include "TPgSchema.h"
#include "TPgSessions.h"

#include <QTest>

#include <optional>

namespace {
using TTake = TPgSessions::TTake;
using TStrings = std::vector<std::string>;
using namespace std::chrono_literals;

struct TTaken {
    TTake Outcome = TTake::Failed;
    std::string Session;
};

TTaken Take(TPgSessions& Sessions, TPgSessions::TId Account)
{
    std::optional<TTaken> Out;
    Sessions.Take(Account, [&](TTake T, const std::string& S) { Out = TTaken{T, S}; });
    (void)QTest::qWaitFor([&] { return Out.has_value(); }, 30000);
    return Out.value_or(TTaken{});
}

TStrings Holders(TPgSessions& Sessions, TPgSessions::TId Account)
{
    std::optional<TStrings> Out;
    Sessions.Holders(Account, [&](const TStrings& H) { Out = H; });
    (void)QTest::qWaitFor([&] { return Out.has_value(); }, 30000);
    return Out.value_or(TStrings{"no answer"});
}

bool Settled(TPgLink& Link)
{
    return QTest::qWaitFor([&] { return Link.Unconfirmed() == 0; }, 30000);
}
} // namespace

namespace QTest {
template <> char* toString(const TTake& T) { return qstrdup(QByteArray::number(int(T))); }
} // namespace QTest

class TPgSessionsTest : public QObject {
    Q_OBJECT
    TPgServer FPg;
    std::unique_ptr<TPgLink> FA, FB;
    int FDatabases = 0;

private slots:
    void initTestCase()
    {
        QString Why;
        if (!FPg.Start(Why))
            QSKIP(qPrintable("no PostgreSQL to test against: " + Why));
    }
    // Two nodes' links on a fresh database holding the accounts 1 to 5.
    void init()
    {
        const QString Db = QString("sessions_%1").arg(++FDatabases);
        QVERIFY(FPg.CreateDatabase(Db));
        FA = std::make_unique<TPgLink>(FPg.ConnInfo(Db).toStdString());
        FB = std::make_unique<TPgLink>(FPg.ConnInfo(Db).toStdString());
        FA->Start();
        FB->Start();
        std::optional<TPgSchema::TOutcome> Ready;
        TPgSchema::Prepare(*FA, [&](TPgSchema::TOutcome O, int, const QString&) { Ready = O; });
        QVERIFY(QTest::qWaitFor([&] { return Ready.has_value(); }, 30000));
        QVERIFY(*Ready == TPgSchema::TOutcome::Ready);
        QVERIFY(FPg.Psql("INSERT INTO accounts SELECT i, 'u' || i, 'u' || i, 'u' || i, 'h'"
                         " FROM generate_series(1, 5) AS i",
                         nullptr, Db));
    }
    void cleanup()
    {
        FA.reset();
        FB.reset();
    }

    void limitOverEveryNode()
    {
        TPgSessions A(*FA, "alpha:5222", 3), B(*FB, "beta:5222", 3);
        QCOMPARE(Take(A, 1).Outcome, TTake::Taken);
        const TTaken Second = Take(A, 1);
        QCOMPARE(Second.Outcome, TTake::Taken);
        QCOMPARE(Take(B, 1).Outcome, TTake::Taken);
        QCOMPARE(Take(B, 1).Outcome, TTake::Full);
        QCOMPARE(Take(A, 1).Outcome, TTake::Full);
        QCOMPARE(Take(A, 2).Outcome, TTake::Taken);
        QCOMPARE(Take(A, 99).Outcome, TTake::Failed);
        TStrings Both = {A.Instance(), B.Instance()};
        std::sort(Both.begin(), Both.end());
        QCOMPARE(Holders(B, 1), Both);
        QCOMPARE(Holders(B, 3), TStrings{});
        A.Drop(Second.Session);
        QVERIFY(Settled(*FA)); // the drop is on A's connection, the take on B's
        QCOMPARE(Take(B, 1).Outcome, TTake::Taken);
        QVERIFY(A.Instance().rfind("alpha:5222/", 0) == 0);
        QVERIFY(A.Instance() != TPgSessions(*FA, "alpha:5222").Instance());
    }

    // Two nodes take the last place of each account at once: one gets it.
    void lastPlaceRace()
    {
        TPgSessions A(*FA, "alpha", 1), B(*FB, "beta", 1);
        std::vector<TTake> Outcomes;
        for (TPgSessions::TId Account = 1; Account <= 5; ++Account)
            for (TPgSessions* S : {&A, &B})
                S->Take(Account, [&](TTake T, const std::string&) { Outcomes.push_back(T); });
        QVERIFY(QTest::qWaitFor([&] { return Outcomes.size() == 10; }, 30000));
        QCOMPARE(std::count(Outcomes.begin(), Outcomes.end(), TTake::Taken), 5);
        QCOMPARE(std::count(Outcomes.begin(), Outcomes.end(), TTake::Full), 5);
    }

    // A node that stops renewing loses its rows once its lease is over; a
    // living node keeps its own, and writes them again when they were
    // swept (but for accounts removed meanwhile). The node's name holds what
    // array literals must quote.
    void leases()
    {
        const std::string Hostile = "gam\"ma\\ {1,2} NULL";
        TPgSessions Living(*FA, Hostile), Dying(*FB, "dying");
        Living.SetLease(2000ms, 200ms);
        Dying.SetLease(300ms, 1h);
        QCOMPARE(Take(Living, 1).Outcome, TTake::Taken);
        QCOMPARE(Take(Living, 2).Outcome, TTake::Taken);
        QCOMPARE(Take(Dying, 1).Outcome, TTake::Taken);
        QCOMPARE(Holders(Living, 1).size(), std::size_t(2));
        QTest::qWait(600);
        Living.Renew();
        QVERIFY(Settled(*FA));
        QCOMPARE(Holders(Living, 1), TStrings{Living.Instance()});
        QString Out;
        QVERIFY(FPg.Psql("SELECT count(*) FROM sessions", &Out, QString("sessions_%1").arg(FDatabases)));
        QCOMPARE(Out, QString("2"));
        // Swept, and one account removed meanwhile: the rest come back.
        QVERIFY(FPg.Psql("DELETE FROM sessions; DELETE FROM accounts WHERE id = 2", nullptr,
                         QString("sessions_%1").arg(FDatabases)));
        Living.Renew();
        QVERIFY(Settled(*FA));
        QCOMPARE(Holders(Dying, 1), TStrings{Living.Instance()});
    }

    void arrays_data()
    {
        QTest::addColumn<QStringList>("Items");
        QTest::newRow("plain") << QStringList{"a", "b"};
        QTest::newRow("quote and backslash") << QStringList{"a\"b", "c\\d", "\\\""};
        QTest::newRow("delimiters") << QStringList{"{x,y}", " spaced ", ","};
        QTest::newRow("null word and empty") << QStringList{"NULL", ""};
        QTest::newRow("none") << QStringList{};
    }
    void arrays()
    {
        QFETCH(QStringList, Items);
        TStrings In;
        for (const QString& I : Items)
            In.push_back(I.toStdString());
        std::optional<TPgLink::TResult> Out;
        FA->Send("SELECT x, x IS NULL FROM unnest($1::text[]) AS x", {TPgLink::ArrayOf(In)},
                 [&](const std::vector<TPgLink::TResult>& R) { Out = R.front(); });
        QVERIFY(QTest::qWaitFor([&] { return Out.has_value(); }, 30000));
        QCOMPARE(Out->Status, TPgLink::TStatus::Ok);
        TStrings Back;
        for (const auto& Row : Out->Rows) {
            QCOMPARE(*Row.at(1), std::string("f"));
            Back.push_back(*Row.at(0));
        }
        QCOMPARE(Back, In);
    }
};

QTEST_GUILESS_MAIN(TPgSessionsTest)
#include "tst_pgsessions.moc"
