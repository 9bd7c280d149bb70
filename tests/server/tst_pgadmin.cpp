// The admin's account commands on a PostgreSQL database (TPgAdmin), run as
// voxlin-server processes against a real PostgreSQL (PgServer.h): each step
// of the table runs one command on the same database, in order, and says
// its exit status, its output and what the database then holds.
#include "Command.h"
#include "PgServer.h"

#include <QProcess>
#include <QTest>

// Runs each account command as its own process and compares its exit status and text with the row,
// then reads the tables through psql to see what was really stored. All rows of the commands table
// share the database made at the start, and each begins with the accounts the row before it left,
// so they can't be reordered or run singly. The refusals stand apart from that sequence and check
// error texts only.
class TPgAdminTest : public QObject {
    Q_OBJECT
    TPgServer FPg;

private slots:
    void initTestCase()
    {
        QString Why;
        // A skip here skips the whole class, so a machine without PostgreSQL reports no failure.
        if (!FPg.Start(Why))
            QSKIP(qPrintable("no PostgreSQL to test against: " + Why));
        QVERIFY(FPg.CreateDatabase("admin"));
    }

    void commands_data()
    {
        QTest::addColumn<QStringList>("Command");
        QTest::addColumn<int>("Code");
        QTest::addColumn<QString>("Output"); // standard output, or the error line
        QTest::addColumn<QString>("Held");   // accounts: name, roster entries, hash prefix
        // The query below joins name, roster and the first ten characters of the hash with bars.
        // "$argon2id$" is exactly ten long, so the salt, which differs on each run, stays out of
        // the comparison.
        const QString Ann = "Ann|online/echo|$argon2id$";
        QTest::newRow("add to a fresh database") << QStringList{"add", "Ann"} << 0 << "" << Ann;
        QTest::newRow("add the same fold")
            << QStringList{"add", "ANN"} << 1 << "voxlin-server: there is an account Ann already\n" << Ann;
        const QString Both = Ann + " Bobl|online/echo|$argon2id$";
        QTest::newRow("add another") << QStringList{"add", "Bobl"} << 0 << "" << Both;
        // The digit one stands where Bobl has a small L. The names differ even when case is
        // ignored, so this is another check than the one for ANN.
        QTest::newRow("add a look-alike")
            << QStringList{"add", "Bob1"} << 1 << "voxlin-server: the name Bob1 looks like the account Bobl\n" << Both;
        QTest::newRow("list") << QStringList{"list"} << 0 << "Ann\nBobl\n" << Both;
        QTest::newRow("passwd by another case") << QStringList{"passwd", "BOBL"} << 0 << "" << Both;
        QTest::newRow("remove") << QStringList{"remove", "bobl"} << 0 << "" << Ann;
        QTest::newRow("remove one gone")
            << QStringList{"remove", "Bobl"} << 1 << "voxlin-server: there is no account Bobl\n" << Ann;
        QTest::newRow("passwd one gone")
            << QStringList{"passwd", "Bobl"} << 1 << "voxlin-server: there is no account Bobl\n" << Ann;
    }
    void commands()
    {
        QFETCH(QStringList, Command);
        QFETCH(int, Code);
        QFETCH(QString, Output);
        QFETCH(QString, Held);
        QString Hash;
        // Held shows only the start of each hash, which a new password leaves the same. The full
        // hashes are therefore kept from before the command to compare afterwards.
        if (Command.first() == "passwd")
            QVERIFY(FPg.Psql("SELECT string_agg(hash, ' ') FROM accounts", &Hash, "admin"));
        const TResult R = Run(QStringList{"account"} + Command + QStringList{"--database", FPg.Uri("admin")},
                              "a password\n");
        QCOMPARE(R.Code, Code);
        // An empty Output is not compared. Otherwise the expected status picks the stream: Out for
        // a success, Err for a refusal.
        if (!Output.isEmpty())
            QCOMPARE(QString::fromUtf8(Code == 0 ? R.Out : R.Err), Output);
        QString Out;
        // Ordering by id lists the accounts as they were added, Ann before Bobl. An account
        // without roster rows makes its whole text NULL, which string_agg leaves out, so a missing
        // roster shows up as a missing account.
        QVERIFY(FPg.Psql("SELECT string_agg(a.name || '|' || (SELECT string_agg(grp || '/' || contact, ',')"
                         " FROM roster WHERE account = a.id) || '|' || left(hash, 10), ' ' ORDER BY a.id)"
                         " FROM accounts a",
                         &Out, "admin"));
        QCOMPARE(Out, Held);
        if (Command.first() == "passwd" && Code == 0) {
            QString After;
            QVERIFY(FPg.Psql("SELECT string_agg(hash, ' ') FROM accounts", &After, "admin"));
            QVERIFY(After != Hash);
        }
    }

    // Refused with one line: backup of a PostgreSQL database, a password
    // in the connection string, a database that cannot be reached.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("Arguments");
        QTest::addColumn<QString>("Error");
        QTest::newRow("backup") << QStringList{"backup", "--database", "postgresql://x@127.0.0.1/db", "/tmp/copy"}
                                << "voxlin-server: backup copies a SQLite database only; back up a PostgreSQL "
                                   "database with its own dump tool (pg_dump)\n";
        QTest::newRow("password") << QStringList{"account", "list", "--database", "host=127.0.0.1 password=secret"}
                                  << "voxlin-server: the connection string holds a password; keep it in a password "
                                     "file (PGPASSFILE or ~/.pgpass)\n";
        // Nothing is expected to listen on port 1. The reason after the colon depends on the
        // system, so the row holds just the start of the line.
        QTest::newRow("unreachable") << QStringList{"account", "list", "--database",
                                                    "postgresql://x@127.0.0.1:1/db"}
                                     << "voxlin-server: cannot reach the database: ";
    }
    void refusals()
    {
        QFETCH(QStringList, Arguments);
        QFETCH(QString, Error);
        const TResult R = Run(Arguments);
        QCOMPARE(R.Code, 1);
        QVERIFY2(QString::fromUtf8(R.Err).startsWith(Error), R.Err.constData());
        // The comparison above looks at the start only; counting newlines keeps further lines from
        // following it.
        QCOMPARE(R.Err.count('\n'), 1);
        // The password given in the arguments must not be repeated in the error, which may end up
        // in logs.
        QVERIFY(!R.Err.contains("secret"));
    }
};

QTEST_GUILESS_MAIN(TPgAdminTest)
#include "tst_pgadmin.moc"
