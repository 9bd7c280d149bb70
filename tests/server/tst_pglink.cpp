// TPgLink against a real PostgreSQL of the test's own (PgServer.h): batches in
// pipeline, values as parameters, wake-ups between two links, and a database
// that stops or restarts under the link's feet.
#include "PgServer.h"
#include "TPgLink.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <map>

namespace {
using TStatus = TPgLink::TStatus;
using TResults = std::vector<TPgLink::TResult>;

// Runs the event loop while it polls, since the link can make progress only there. A link not
// ready within 30 s gives false, which callers turn into a failure.
bool WaitReady(TPgLink& Link)
{
    return QTest::qWaitFor([&] { return Link.State() == TPgLink::TState::Ready; }, 30000);
}

// Sends one statement and waits for its answer.
TPgLink::TResult Ask(TPgLink& Link, std::string Sql, std::vector<TPgLink::TValue> Params = {})
{
    std::optional<TPgLink::TResult> Out;
    // One statement makes a batch of one, so the front result is the whole answer.
    Link.Send(std::move(Sql), std::move(Params), [&](const TResults& R) { Out = R.front(); });
    (void)QTest::qWaitFor([&] { return Out.has_value(); }, 30000);
    // When no answer comes in time, the caller gets a default-constructed result instead of
    // waiting forever.
    return Out.value_or(TPgLink::TResult{});
}

// The longest time the event loop went without running a 5 ms timer, while
// it lives.
class TLoopWatch {
public:
    TLoopWatch()
    {
        FClock.start();
        FTimer.setInterval(5);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            // restart() returns the time since the last tick and begins the next gap. Ticks at 5,
            // 10 and 260 ms leave 250 as the longest.
            FLongest = std::max(FLongest, FClock.restart());
        });
        FTimer.start();
    }
    // A gap counts once the tick that ends it has run, so a stall still going on is not included.
    qint64 LongestMs() const { return FLongest; }

private:
    QElapsedTimer FClock;
    QTimer FTimer;
    qint64 FLongest = 0;
};
} // namespace

class TPgLinkTest : public QObject {
    Q_OBJECT
    TPgServer FPg;

private slots:
    void initTestCase()
    {
        QString Why;
        if (!FPg.Start(Why))
            QSKIP(qPrintable("no PostgreSQL to test against: " + Why));
    }

    void check_data()
    {
        QTest::addColumn<QString>("ConnInfo");
        QTest::addColumn<bool>("Accepted");
        QTest::newRow("uri") << "postgresql://voxlin@db.example:5432/chat" << true;
        QTest::newRow("keywords") << "host=/run/postgresql dbname=chat user=voxlin" << true;
        // Naming a password file is accepted because the string itself then holds no secret. The
        // three rows after it carry the password in each place a connection string allows.
        QTest::newRow("password file") << "postgresql://voxlin@db/chat?passfile=/etc/voxlin/pgpass" << true;
        QTest::newRow("uri password") << "postgresql://voxlin:secret@db/chat" << false;
        QTest::newRow("query password") << "postgresql://voxlin@db/chat?password=secret" << false;
        QTest::newRow("keyword password") << "host=db password=secret" << false;
        QTest::newRow("unterminated") << "host='db" << false;
        QTest::newRow("unknown keyword") << "hots=db" << false;
    }
    void check()
    {
        QFETCH(QString, ConnInfo);
        QFETCH(bool, Accepted);
        QString Error;
        QCOMPARE(TPgLink::Check(ConnInfo.toStdString(), Error), Accepted);
        // The error text must be filled exactly when the string is refused.
        QCOMPARE(Error.isEmpty(), Accepted);
        QVERIFY(!Error.contains("secret"));
    }

    // What --database takes for a PostgreSQL database, and what stays a
    // file's path.
    void connectionString_data()
    {
        QTest::addColumn<QString>("Text");
        QTest::addColumn<bool>("Database");
        QTest::newRow("uri") << "postgresql://voxlin@127.0.0.1/chat" << true;
        QTest::newRow("short uri") << "postgres://voxlin@127.0.0.1/chat" << true;
        QTest::newRow("keywords") << "host=/run/postgresql dbname=chat" << true;
        QTest::newRow("path") << "/var/lib/voxlin-server/voxlin.db" << false;
        // An equals sign alone does not make a connection string: a keyword must stand before it.
        // Here a path with slashes does, and in the last row nothing does.
        QTest::newRow("path holding =") << "/srv/a=b/voxlin.db" << false;
        QTest::newRow("relative path holding =") << "data/x=1.db" << false;
        QTest::newRow("no keyword") << "=chat" << false;
    }
    void connectionString()
    {
        QFETCH(QString, Text);
        QFETCH(bool, Database);
        QCOMPARE(TPgLink::IsConnectionString(Text), Database);
    }

    // Many batches go out before the first answer; each gets its own, in
    // order. A failed statement undoes its batch only.
    void pipeline()
    {
        TPgLink Link(FPg.ConnInfo().toStdString());
        Link.Start();
        QVERIFY(WaitReady(Link));
        QCOMPARE(Ask(Link, "CREATE TABLE p (id integer PRIMARY KEY, note text)").Status, TStatus::Ok);

        constexpr int Count = 500;
        std::vector<int> Answers;
        for (int I = 0; I < Count; ++I)
            Link.Send("SELECT $1::integer * 2", {std::to_string(I)},
                      [&](const TResults& R) { Answers.push_back(std::stoi(*R.front().Rows.at(0).at(0))); });
        // The event loop has not run since the sends, so the batches are still outstanding
        // together.
        QVERIFY(Link.Unconfirmed() > 1);
        TResults Failed;
        // The division by zero in the middle fails with SQLSTATE 22012. The insert before it
        // reports Ok yet is undone with the batch, and the statement after it is never run.
        Link.Send({{"INSERT INTO p VALUES (1, 'undone')", {}}, {"SELECT 1 / $1::integer", {"0"}}, {"SELECT 1", {}}},
                  [&](const TResults& R) { Failed = R; });
        // Pasted into the SQL, this text would end the literal and drop the table. As a parameter
        // it must come back unchanged.
        const std::string Hostile = "x'); DROP TABLE p; --";
        // This goes out last and answers come in order, so once it is answered all the earlier
        // callbacks have run and need no wait of their own.
        const TPgLink::TResult Echo =
            Ask(Link, "SELECT $1::text, $2::text IS NULL, count(*) FROM p", {Hostile, std::nullopt});
        QCOMPARE(int(Answers.size()), Count);
        for (int I = 0; I < Count; ++I)
            QCOMPARE(Answers[I], 2 * I);
        QCOMPARE(int(Failed.size()), 3);
        QCOMPARE(Failed[0].Status, TStatus::Ok);
        QCOMPARE(Failed[1].Status, TStatus::Failed);
        QCOMPARE(Failed[1].SqlState, std::string("22012"));
        QCOMPARE(Failed[2].Status, TStatus::Aborted);
        QCOMPARE(Echo.Status, TStatus::Ok);
        QCOMPARE(*Echo.Rows.at(0).at(0), Hostile);
        QCOMPARE(*Echo.Rows.at(0).at(1), std::string("t"));
        // No rows in p: the insert of the failed batch left nothing behind.
        QCOMPARE(*Echo.Rows.at(0).at(2), std::string("0"));
        QCOMPARE(Link.Unconfirmed(), std::size_t(0));
    }

    void notify()
    {
        TPgLink Listener(FPg.ConnInfo().toStdString()), Sender(FPg.Uri().toStdString());
        // LISTEN takes a name and not a parameter, so a channel that is no plain identifier has to
        // be refused before it reaches the SQL.
        QVERIFY(!Listener.Listen("Wake; DROP TABLE p"));
        QVERIFY(Listener.Listen("wake"));
        std::vector<std::string> Heard;
        Listener.OnNotify = [&](const std::string& Channel, const std::string& Payload) {
            Heard.push_back(Channel + ":" + Payload);
        };
        Listener.Start();
        Sender.Start();
        QVERIFY(WaitReady(Listener) && WaitReady(Sender));
        // PostgreSQL delivers a notification only to sessions already listening, so Sender must
        // not notify while Listener still has something unconfirmed. The same wait follows the
        // second channel, which is added on a link already running.
        QVERIFY(QTest::qWaitFor([&] { return Listener.Unconfirmed() == 0; }, 30000));
        QVERIFY(Listener.Listen("other"));
        QCOMPARE(Ask(Sender, "SELECT pg_notify($1, $2)", {"wake", "42"}).Status, TStatus::Ok);
        QCOMPARE(Ask(Sender, "SELECT pg_notify($1, $2)", {"unheard", "1"}).Status, TStatus::Ok);
        QVERIFY(QTest::qWaitFor([&] { return Listener.Unconfirmed() == 0; }, 30000));
        QCOMPARE(Ask(Sender, "SELECT pg_notify($1, $2)", {"other", "7"}).Status, TStatus::Ok);
        QVERIFY(QTest::qWaitFor([&] { return Heard.size() >= 2; }, 30000));
        // Gives a stray message, such as one from the unheard channel, time to arrive and spoil
        // the exact comparison.
        QTest::qWait(50);
        QCOMPARE(Heard, (std::vector<std::string>{"wake:42", "other:7"}));
    }

    // A restart loses the batch in flight and those sent while the database
    // is down; all are sent again, each confirmed once, and the listener
    // hears again. The event loop runs throughout.
    void restart()
    {
        TPgLink Link(FPg.ConnInfo().toStdString()), Sender(FPg.ConnInfo().toStdString());
        Link.Listen("wake");
        int Heard = 0;
        Link.OnNotify = [&](const std::string&, const std::string&) { ++Heard; };
        std::size_t LostWith = 0;
        // Notes how many batches were waiting when the connection broke; the check further down
        // needs some, or the restart would have tested nothing.
        Link.OnDisconnected = [&](const QString&) { LostWith = Link.Unconfirmed(); };
        Link.Start();
        Sender.Start();
        QVERIFY(WaitReady(Link) && WaitReady(Sender));
        QCOMPARE(Ask(Link, "CREATE TABLE r (id integer PRIMARY KEY)").Status, TStatus::Ok);

        std::map<int, int> Confirmed;
        int Next = 0;
        const auto Insert = [&](std::vector<TPgLink::TStatement> Extra = {}) {
            const int Id = Next++;
            // A batch may be committed while its answer is lost with the connection. Sent again,
            // it would hit its own row, and the conflict clause turns that into Ok. The insert
            // goes in front of any extra statements so that R.front() is its result.
            Extra.insert(Extra.begin(), {"INSERT INTO r VALUES ($1) ON CONFLICT DO NOTHING", {std::to_string(Id)}});
            QVERIFY(Link.Send(std::move(Extra), [&, Id](const TResults& R) {
                if (R.front().Status == TStatus::Ok)
                    ++Confirmed[Id];
            }));
        };
        for (int I = 0; I < 50; ++I)
            Insert();
        // The sleep lasts 1 s and the restart begins after about 100 ms, so this batch is cut off
        // before it commits and has to be sent again.
        Insert({{"SELECT pg_sleep(1)", {}}}); // still running when the server goes down
        QTimer Steady;
        Steady.setInterval(5);
        // Inserts continue every 5 ms as the loop runs, so some are sent while there is no
        // connection.
        QObject::connect(&Steady, &QTimer::timeout, [&] { Insert(); });
        Steady.start();
        {
            TLoopWatch Watch;
            QTest::qWait(100);
            QVERIFY2(FPg.Restart(), qPrintable(FPg.Log()));
            QTest::qWait(200);
            Steady.stop();
            QVERIFY(QTest::qWaitFor([&] { return Link.Unconfirmed() == 0; }, 30000));
            // Neither losing the connection nor making a new one may block the event loop for a
            // second.
            QVERIFY2(Watch.LongestMs() < 1000, qPrintable(QString::number(Watch.LongestMs())));
        }
        QVERIFY(LostWith > 0);
        QVERIFY(Link.Connections() >= 2);
        // Ids run from 0 to Next - 1, so this size means none was lost. The loop after it rules
        // out a second confirmation, and the count in the table shows that the rows are really
        // there.
        QCOMPARE(int(Confirmed.size()), Next);
        for (const auto& [Id, Times] : Confirmed)
            QVERIFY2(Times == 1, qPrintable(QString::number(Id)));
        QVERIFY(WaitReady(Sender));
        QCOMPARE(*Ask(Sender, "SELECT count(*) FROM r").Rows.at(0).at(0), std::to_string(Next));
        // The new session knows nothing of the old one's LISTEN, so hearing this proves that the
        // link subscribed again by itself.
        QCOMPARE(Ask(Sender, "SELECT pg_notify($1, $2)", {"wake", ""}).Status, TStatus::Ok);
        QVERIFY(QTest::qWaitFor([&] { return Heard == 1; }, 30000));
    }

    // A database not there at the start: the link keeps trying, batches
    // wait, and they go once it is.
    void outage()
    {
        QVERIFY(FPg.Stop());
        TPgLink Link(FPg.ConnInfo().toStdString());
        bool Connected = false;
        Link.OnConnected = [&] { Connected = true; };
        Link.Start();
        std::optional<TStatus> Answer;
        // Send must accept a batch before there has been any connection and hold it until there is
        // one.
        QVERIFY(Link.Send("SELECT 1", {}, [&](const TResults& R) { Answer = R.front().Status; }));
        QTest::qWait(300);
        QVERIFY(Link.State() != TPgLink::TState::Ready);
        // While it keeps trying, the link has to say why it is not ready.
        QVERIFY(!Link.LastError().isEmpty());
        QVERIFY(!Answer);
        // Nothing is called on the link after this, so the answer can come only from its own
        // retries.
        QVERIFY2(FPg.StartAgain(), qPrintable(FPg.Log()));
        QVERIFY(QTest::qWaitFor([&] { return Answer.has_value(); }, 30000));
        QCOMPARE(*Answer, TStatus::Ok);
        QVERIFY(Connected);
    }
};

QTEST_GUILESS_MAIN(TPgLinkTest)
#include "tst_pglink.moc"
