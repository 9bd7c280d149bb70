// TPgSchema on a real PostgreSQL (PgServer.h): made on first use, kept as it
// is on the next, made once when several nodes start at once, a newer schema
// refused, and the unique keys that decide between two nodes.
#include "PgServer.h"
#include "TPgSchema.h"

#include <QTest>

#include <memory>
#include <optional>

namespace {
using TOutcome = TPgSchema::TOutcome;

struct TPrepared {
    TOutcome Outcome = TOutcome::Failed;
    int Stored = 0;
    QString Error = "no answer";
};

// Prepares the schema on each of Links at once and waits for every answer.
std::vector<TPrepared> PrepareAll(const std::vector<std::unique_ptr<TPgLink>>& Links)
{
    std::vector<std::optional<TPrepared>> Answers(Links.size());
    for (std::size_t I = 0; I < Links.size(); ++I) {
        Links[I]->Start();
        TPgSchema::Prepare(*Links[I], [&Answers, I](TOutcome Outcome, int Stored, const QString& Error) {
            Answers[I] = TPrepared{Outcome, Stored, Error};
        });
    }
    (void)QTest::qWaitFor([&] { return std::all_of(Answers.begin(), Answers.end(), [](auto& A) { return A; }); },
                          30000);
    std::vector<TPrepared> Out;
    for (const auto& A : Answers)
        Out.push_back(A.value_or(TPrepared{}));
    return Out;
}

std::vector<std::unique_ptr<TPgLink>> Links(const TPgServer& Pg, const QString& Database, int Count)
{
    std::vector<std::unique_ptr<TPgLink>> Out;
    for (int I = 0; I < Count; ++I)
        Out.push_back(std::make_unique<TPgLink>(Pg.ConnInfo(Database).toStdString()));
    return Out;
}
} // namespace

class TPgSchemaTest : public QObject {
    Q_OBJECT
    TPgServer FPg;
    int FDatabases = 0;

    QString FreshDatabase()
    {
        const QString Name = QString("schema_%1").arg(++FDatabases);
        return FPg.CreateDatabase(Name) ? Name : QString();
    }

private slots:
    void initTestCase()
    {
        QString Why;
        if (!FPg.Start(Why))
            QSKIP(qPrintable("no PostgreSQL to test against: " + Why));
    }

    // Nodes starting at once on an empty database: each finds the schema
    // ready, it was made once, and a later start leaves the rows as they are.
    void startsAtOnce()
    {
        const QString Db = FreshDatabase();
        QVERIFY(!Db.isEmpty());
        for (const TPrepared& P : PrepareAll(Links(FPg, Db, 4))) {
            QVERIFY2(P.Outcome == TOutcome::Ready, qPrintable(P.Error));
            QCOMPARE(P.Stored, TPgSchema::Version);
        }
        QString Out;
        QVERIFY(FPg.Psql("SELECT count(*), max(version) FROM voxlin_schema", &Out, Db));
        QCOMPARE(Out, QString("1|%1").arg(TPgSchema::Version));
        QVERIFY(FPg.Psql("INSERT INTO accounts VALUES (1, 'Ann', 'ann', 'ann', 'h')",
                         nullptr, Db));
        const TPrepared Again = PrepareAll(Links(FPg, Db, 1)).front();
        QVERIFY2(Again.Outcome == TOutcome::Ready, qPrintable(Again.Error));
        QVERIFY(FPg.Psql("SELECT name FROM accounts", &Out, Db));
        QCOMPARE(Out, QString("Ann"));
    }

    // A database of version 1 (as an earlier build left it, with a kept row)
    // is taken to version 2 by nodes starting at once: the row is kept, with
    // no instance done, and the sweep's partial index is there.
    void migratesFromVersion1()
    {
        const QString Db = FreshDatabase();
        QVERIFY(!Db.isEmpty());
        QVERIFY(PrepareAll(Links(FPg, Db, 1)).front().Outcome == TOutcome::Ready);
        QVERIFY(FPg.Psql("ALTER TABLE mail DROP COLUMN done; UPDATE voxlin_schema SET version = 1;"
                         "INSERT INTO mail (id, recipient, element, bytes) VALUES (7, 'Ann', '<m/>', 4)",
                         nullptr, Db));
        for (const TPrepared& P : PrepareAll(Links(FPg, Db, 3))) {
            QVERIFY2(P.Outcome == TOutcome::Ready, qPrintable(P.Error));
            QCOMPARE(P.Stored, 2);
        }
        QString Out;
        QVERIFY(FPg.Psql("SELECT id, element, cardinality(done), (SELECT count(*) FROM pg_indexes"
                         " WHERE indexname = 'mail_written') FROM mail",
                         &Out, Db));
        QCOMPARE(Out, QString("7|<m/>|0|1"));
    }

    void newerRefused()
    {
        const QString Db = FreshDatabase();
        QVERIFY(!Db.isEmpty());
        QVERIFY(PrepareAll(Links(FPg, Db, 1)).front().Outcome == TOutcome::Ready);
        QVERIFY(FPg.Psql("UPDATE voxlin_schema SET version = 99", nullptr, Db));
        const TPrepared P = PrepareAll(Links(FPg, Db, 1)).front();
        QVERIFY(P.Outcome == TOutcome::Newer);
        QCOMPARE(P.Stored, 99);
        QCOMPARE(P.Error, QString("the database has schema version 99; this server reads up to %1")
                              .arg(TPgSchema::Version));
    }

    // Of two accounts clashing on a unique key, the second insert fails;
    // the roster and sessions of an account go with it.
    void uniqueKeys_data()
    {
        QTest::addColumn<QString>("Second");
        QTest::addColumn<bool>("Kept");
        QTest::newRow("same name") << "'Ann', 'x1', 'y1'" << false;
        QTest::newRow("same fold") << "'ANN', 'ann', 'y1'" << false;
        QTest::newRow("look-alike") << "'Ann2', 'x1', 'ann'" << false;
        QTest::newRow("distinct") << "'Bob', 'bob', 'bob'" << true;
    }
    void uniqueKeys()
    {
        QFETCH(QString, Second);
        QFETCH(bool, Kept);
        const QString Db = FreshDatabase();
        QVERIFY(!Db.isEmpty());
        QVERIFY(PrepareAll(Links(FPg, Db, 1)).front().Outcome == TOutcome::Ready);
        QVERIFY(FPg.Psql("INSERT INTO accounts VALUES (1, 'Ann', 'ann', 'ann', 'h')",
                         nullptr, Db));
        QCOMPARE(FPg.Psql("INSERT INTO accounts VALUES (2, " + Second + ", 'h')", nullptr,
                          Db),
                 Kept);
        QVERIFY(FPg.Psql("INSERT INTO roster (account, grp, contact) VALUES (1, 'online', 'echo');"
                         "INSERT INTO sessions VALUES ('n1/1', 1, 'n1', now() + interval '15 seconds');"
                         "DELETE FROM accounts WHERE name = 'Ann'",
                         nullptr, Db));
        QString Out;
        QVERIFY(FPg.Psql("SELECT (SELECT count(*) FROM roster) + (SELECT count(*) FROM sessions)", &Out, Db));
        QCOMPARE(Out, QString("0"));
    }
};

QTEST_GUILESS_MAIN(TPgSchemaTest)
#include "tst_pgschema.moc"
