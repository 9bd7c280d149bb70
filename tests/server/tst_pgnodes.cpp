// Two nodes' TPgStores on one real PostgreSQL (PgServer.h): mail kept on one
// node reaches a user watched on the other by the wake-up alone, by the
// timer alone, and by the read after a reconnect alone; a row read late is
// never below the cursor, and rows come in the order they were kept; a row
// removed on one node is dropped by the other when it comes to serve that
// user, or by its check of rows held for users it does not serve. A user
// held on two nodes: both write the row before it goes, and each learns of
// the other's session by its NOTIFY; a holder killed before writing; two
// nodes making one name at once; Refresh; batches, Committed and counts;
// the sender's limits on mail kept for a user served on another node.
#include "PgServer.h"
#include "TPgSchema.h"
#include "TPgStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

namespace {
using namespace std::chrono_literals;
using TStrings = std::vector<std::string>;

// One node: its link and its store, opened.
struct TNode {
    TPgLink Link;
    TPgStore Store;
    TStrings Arrived;
    explicit TNode(const QString& ConnInfo, std::string Name = "node")
        : Link(ConnInfo.toStdString()), Store(Link, std::move(Name))
    {
        // Short leases, so that a killed node's sessions expire within the
        // test.
        Store.Sessions().SetLease(1500ms, 300ms);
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
    std::string Take(TStore::TId Account)
    {
        std::optional<std::string> Session;
        Store.TakeSession(Account, [&](TStoreBackend::TTake T, const std::string& S) {
            Session = T == TStoreBackend::TTake::Taken ? S : "";
        });
        (void)QTest::qWaitFor([&] { return Session.has_value(); }, 30000);
        return Session.value_or("");
    }
    // Writes every row held for User and waits until that is durable.
    bool Written(const std::string& User)
    {
        Store.Remove(User, Store.Newest(User));
        return Durable();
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
// Runs the event loop until Done, waking on each event (no polling step), so
// that the time it took is measured to the event; false after 30 s.
template <typename TDone> bool Until(TDone Done)
{
    QDeadlineTimer Deadline(30000);
    while (!Done() && !Deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return Done();
}
} // namespace

namespace QTest {
template <> char* toString(const TStoreBackend::TTake& T) { return qstrdup(QByteArray::number(int(T))); }
} // namespace QTest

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
    QString Query(const QString& Sql)
    {
        QString Out;
        return FPg.Psql(Sql, &Out, FDb) ? Out : "psql failed";
    }
    TStore::TId MakeAccount(TNode& Node, const std::string& Name)
    {
        const TStore::TId Id = Node.Store.AddAccount({TStore::NoId, Name, Name, Name, "h"});
        return Node.Durable() ? Id : TStore::NoId;
    }

    // One sender keeps mail on a for a recipient, one message after the
    // other (each durable before the next). Served on b, which writes and
    // removes each as it comes (a closed loop: the next is kept once b's
    // removal of the last is confirmed, as a pair chatting): a learns of
    // each removal at once (no timer), so the sender's share meets the real
    // backlog, and mail in transit to a live session elsewhere does not
    // count against the hourly allowance.
    // Served on b, which does not write (a slow reader): the share is spent
    // at its limit. Offline (a new recipient each MaxNotesPerSender
    // messages): the allowance is spent at its limit.
    void senderLimits_data()
    {
        QTest::addColumn<bool>("Served");
        QTest::addColumn<bool>("Reads");
        QTest::addColumn<std::size_t>("Messages");
        QTest::addColumn<int>("Refused"); // the TRoom of the last message
        const std::size_t Hour = TStore::MaxNotesPerSenderHour;
        QTest::newRow("reader keeps up") << true << true << Hour + 1 << int(TStore::TRoom::Room);
        QTest::newRow("slow reader") << true << false << TStore::MaxNotesPerSender + 1
                                     << int(TStore::TRoom::ShareSpent);
        QTest::newRow("offline") << false << false << Hour + 1 << int(TStore::TRoom::HourSpent);
    }
    void senderLimits()
    {
        QFETCH(bool, Served);
        QFETCH(bool, Reads);
        QFETCH(std::size_t, Messages);
        QFETCH(int, Refused);
        QElapsedTimer Clock;
        Clock.start();
        std::vector<qint64> RemovedAt; // b's removals, confirmed
        std::size_t Removed = 0;        // rows in them
        TNode A(FPg.ConnInfo(FDb), "a"), B(FPg.ConnInfo(FDb), "b");
        QVERIFY(A.Open(1h) && B.Open(1h));
        const TStore::TId Ann = MakeAccount(A, "Ann");
        const auto Durable = [&] {
            A.Store.Commit();
            bool Done = false;
            A.Store.WhenDurable([&] { Done = true; });
            return Until([&] { return Done; });
        };
        if (Served) {
            QVERIFY(!B.Take(Ann).empty());
            QVERIFY(B.Watch("Ann"));
            QVERIFY(Until([&] { return A.Store.HeldElsewhere("Ann"); }));
        }
        if (Reads)
            B.Store.SetOnArrived([&](const std::string& User) {
                const std::size_t Rows = B.Mail(User).size();
                B.Store.Remove(User, B.Store.Newest(User));
                B.Store.Commit();
                B.Store.WhenDurable([&, Rows] {
                    RemovedAt.push_back(Clock.nsecsElapsed());
                    Removed += Rows;
                });
            });
        const auto To = [&](std::size_t I) { return Served ? std::string("Ann") : "Carl" + std::to_string(I / 100); };
        const qint64 Start = Clock.nsecsElapsed();
        for (std::size_t I = 0; I + 1 < Messages; ++I) {
            QCOMPARE(A.Store.Room(To(I), 5, "Bob"), TStore::TRoom::Room);
            QVERIFY(A.Store.Enqueue(To(I), "<hi/>", "Bob") != TStore::NoId);
            QVERIFY(Durable());
            if (Reads)
                QVERIFY(Until([&] { return Removed > I; }));
        }
        const double Seconds = double(Clock.nsecsElapsed() - Start) / 1e9;
        QCOMPARE(int(A.Store.Room(To(Messages - 1), 5, "Bob")), Refused);
        if (!Reads)
            return;
        qInfo("%zu messages kept on a and written and removed on b, closed loop: %.0f/s",
              Messages - 1, double(Messages - 1) / Seconds);
        // How soon after b's removal is confirmed a's counts fall, message
        // by message (each waits for the last one's).
        std::vector<double> Lags;
        for (int I = 0; I < 20; ++I) {
            QVERIFY(Until([&] { return A.Store.Counts().Mail == 0; }));
            RemovedAt.clear();
            QVERIFY(A.Store.Enqueue("Ann", "<hi/>", "Bob") != TStore::NoId);
            QVERIFY(Durable());
            QVERIFY(Until([&] { return A.Store.Counts().Mail == 0; }));
            const qint64 Fell = Clock.nsecsElapsed();
            QVERIFY(!RemovedAt.empty()); // b hears of its removal before a can
            Lags.push_back(double(Fell - RemovedAt.back()) / 1e6);
        }
        std::sort(Lags.begin(), Lags.end());
        qInfo("a's counts fall %.2f ms (median; max %.2f ms) after b's removal is confirmed", Lags[Lags.size() / 2],
              Lags.back());
    }

    // Ann on two nodes: each learns of the other's session by the NOTIFY
    // alone (no timer), both get the row, and it is deleted only once both
    // have written it. Her session's end is learnt the same way.
    void twoHolders()
    {
        TNode A(FPg.ConnInfo(FDb), "a"), B(FPg.ConnInfo(FDb), "b");
        QVERIFY(A.Open(1h) && B.Open(1h));
        const TStore::TId Ann = MakeAccount(A, "Ann");
        QVERIFY(!A.Take(Ann).empty());
        QVERIFY(A.Watch("Ann"));
        QVERIFY(!A.Store.HeldElsewhere("Ann"));
        QElapsedTimer Clock;
        Clock.start();
        std::string OnB;
        qint64 Answered = 0;
        B.Store.TakeSession(Ann, [&](TStoreBackend::TTake T, const std::string& S) {
            QCOMPARE(T, TStoreBackend::TTake::Taken);
            OnB = S;
            Answered = Clock.elapsed();
        });
        QVERIFY(Until([&] { return A.Store.HeldElsewhere("Ann"); }));
        qInfo("a login on node b is known on node a %lld ms after b's take was asked (%lld ms after b had its answer)",
              Clock.elapsed(), Clock.elapsed() - Answered);
        QVERIFY(B.Watch("Ann"));
        QVERIFY(Until([&] { return B.Store.HeldElsewhere("Ann"); }));

        QVERIFY(A.Store.Enqueue("Ann", "<hi/>", "Bob") != TStore::NoId);
        QVERIFY(A.Durable());
        QVERIFY(QTest::qWaitFor([&] { return !B.Arrived.empty(); }, 30000));
        QCOMPARE(A.Mail("Ann"), TStrings{"<hi/>"});
        QCOMPARE(B.Mail("Ann"), TStrings{"<hi/>"});
        QVERIFY(A.Written("Ann"));
        QCOMPARE(A.Mail("Ann"), TStrings{});
        QCOMPARE(Query("SELECT count(*), min(cardinality(done)) FROM mail"), QString("1|1"));
        QVERIFY(A.Watch("Ann")); // read again: a row a has written is not a's to write again
        QCOMPARE(A.Mail("Ann"), TStrings{});
        QVERIFY(B.Written("Ann"));
        QCOMPARE(Query("SELECT count(*) FROM mail"), QString("0"));

        B.Store.DropSession(OnB);
        QVERIFY(Until([&] { return !A.Store.HeldElsewhere("Ann"); }));
    }

    // Mail a kept for Ann while she was offline, written and removed by b
    // when it came to serve her, leaves a's memory and limits too.
    void staleCopyLeaves()
    {
        TNode A(FPg.ConnInfo(FDb), "a"), B(FPg.ConnInfo(FDb), "b");
        QVERIFY(A.Open(100ms) && B.Open(1h));
        const TStore::TId Ann = MakeAccount(A, "Ann");
        QVERIFY(A.Store.Enqueue("Ann", "<one/>", "Bob") != TStore::NoId);
        QVERIFY(A.Store.Enqueue("Carl", "<two/>", "Bob") != TStore::NoId);
        QVERIFY(A.Durable());
        QVERIFY(!B.Take(Ann).empty());
        QVERIFY(B.Watch("Ann"));
        QVERIFY(B.Written("Ann"));
        QCOMPARE(Query("SELECT string_agg(element, ' ') FROM mail"), QString("<two/>"));
        QVERIFY(QTest::qWaitFor([&] { return A.Mail("Ann").empty(); }, 30000));
        QCOMPARE(A.Mail("Carl"), TStrings{"<two/>"});
        QCOMPARE(A.Store.KeptBytes(), std::size_t(6));
        QCOMPARE(A.Store.Counts().Mail, std::size_t(1));
    }

    // Ann's holder on node b is killed before it wrote her row, while a
    // (where Ann also is, rows: "with a") or no one ("alone") holds her too.
    // With a, which has written it, the row goes with b's lease; alone, it
    // stays, and the node that comes to serve her reads it as stored mail.
    // Mail another node kept for a user served here may be written as soon
    // as it is read, whatever this node's own batch on its way holds for
    // someone else.
    void onlyOwnRowsHoldMailBack()
    {
        TNode A(FPg.ConnInfo(FDb), "a"), B(FPg.ConnInfo(FDb), "b");
        QVERIFY(A.Open(1h) && B.Open(1h));
        QVERIFY(A.Watch("Ann"));
        A.Store.Enqueue("Vic", "<for vic/>"); // not yet committed
        B.Store.Enqueue("Ann", "<for ann/>");
        QVERIFY(B.Durable());
        QVERIFY(QTest::qWaitFor([&] { return A.Mail("Ann") == TStrings{"<for ann/>"}; }, 30000));
        QVERIFY(A.Store.Committed() < A.Store.Newest("Ann"));
        QVERIFY(A.Store.Committed("Ann") >= A.Store.Newest("Ann"));
        QVERIFY(A.Store.Committed("Vic") < A.Store.Newest("Vic"));
        QVERIFY(A.Durable());
        QVERIFY(A.Store.Committed("Vic") >= A.Store.Newest("Vic"));
    }

    // A burst of new rows within one round trip to the database takes ids
    // from the blocks held ahead, far beyond one block and its spare.
    void burstOfKeptMail()
    {
        TNode A(FPg.ConnInfo(FDb), "a");
        QVERIFY(A.Open(1h));
        QTest::qWait(200); // the blocks asked for at open have come
        const std::size_t Burst = (TPgStore::SpareBlocks / 2) * TPgSchema::IdBlock;
        for (std::size_t I = 0; I < Burst; ++I)
            QVERIFY2(A.Store.Enqueue("user" + std::to_string(I), "note") != TStore::NoId, qPrintable(QString::number(I)));
        QVERIFY(A.Durable());
    }

    void killedHolder_data()
    {
        QTest::addColumn<bool>("WithA");
        QTest::newRow("with a") << true;
        QTest::newRow("alone") << false;
    }
    void killedHolder()
    {
        QFETCH(bool, WithA);
        TNode A(FPg.ConnInfo(FDb), "a");
        auto B = std::make_unique<TNode>(FPg.ConnInfo(FDb), "b");
        QVERIFY(A.Open(100ms) && B->Open(100ms));
        const TStore::TId Ann = MakeAccount(A, "Ann");
        if (WithA) {
            QVERIFY(!A.Take(Ann).empty());
            QVERIFY(A.Watch("Ann"));
        }
        QVERIFY(!B->Take(Ann).empty());
        QVERIFY(B->Watch("Ann"));
        QVERIFY(Until([&] { return A.Store.HeldElsewhere("Ann"); }));
        QVERIFY(A.Store.Enqueue("Ann", "<hi/>", "Bob") != TStore::NoId);
        QVERIFY(A.Durable());
        QVERIFY(QTest::qWaitFor([&] { return !B->Arrived.empty(); }, 30000));
        if (WithA)
            QVERIFY(A.Written("Ann"));
        B.reset(); // killed: its session rows stay until their lease runs out
        QVERIFY(QTest::qWaitFor([&] { return !A.Store.HeldElsewhere("Ann"); }, 30000));
        if (WithA) {
            QVERIFY(QTest::qWaitFor([&] { return Query("SELECT count(*) FROM mail") == "0"; }, 30000));
            return;
        }
        QTest::qWait(300); // sweeps of a run meanwhile
        QCOMPARE(Query("SELECT count(*) FROM mail"), QString("1"));
        TNode C(FPg.ConnInfo(FDb), "c");
        QVERIFY(C.Open(100ms));
        QVERIFY(!C.Take(Ann).empty());
        QVERIFY(C.Watch("Ann"));
        QCOMPARE(C.Mail("Ann"), TStrings{"<hi/>"});
        QVERIFY(C.Written("Ann"));
        QCOMPARE(Query("SELECT count(*) FROM mail"), QString("0"));
    }

    // Two nodes make the same name at once: one wins; the other reports
    // its account lost, before its batch is durable, and forgets it.
    void sameNameAtOnce()
    {
        TNode A(FPg.ConnInfo(FDb), "a"), B(FPg.ConnInfo(FDb), "b");
        QVERIFY(A.Open(1h) && B.Open(1h));
        TStrings Lost;
        bool Durable = false;
        for (TNode* N : {&A, &B})
            N->Store.SetOnAccountLost([&, N](const TStore::TAccount& L) {
                Lost.push_back((N == &A ? "a:" : "b:") + L.Name + (Durable ? " late" : ""));
            });
        const TStore::TId OnA = A.Store.AddAccount({TStore::NoId, "Ann", "ann", "ann", "ha"});
        const TStore::TId OnB = B.Store.AddAccount({TStore::NoId, "ANN", "ann", "ann", "hb"});
        B.Store.AddEntry(OnB, "online", "echo");
        A.Store.Commit();
        B.Store.Commit();
        int Waiting = 2;
        A.Store.WhenDurable([&] { --Waiting; });
        B.Store.WhenDurable([&] { --Waiting; });
        QVERIFY(QTest::qWaitFor([&] { return Waiting == 0; }, 30000));
        Durable = true;
        // Either may commit first; the other loses.
        QVERIFY2(Lost == TStrings{"b:ANN"} || Lost == TStrings{"a:Ann"}, qPrintable(QString::number(Lost.size())));
        const bool AWon = Lost.front() == "b:ANN";
        QVERIFY(!A.Store.Failed() && !B.Store.Failed());
        QCOMPARE((AWon ? B : A).Store.Accounts().size(), std::size_t(0));
        QCOMPARE((AWon ? A : B).Store.Accounts().size(), std::size_t(1));
        QCOMPARE(Query("SELECT id = " + QString::number(AWon ? OnA : OnB) + ", name, hash FROM accounts"),
                 AWon ? QString("t|Ann|ha") : QString("t|ANN|hb"));
        QCOMPARE(Query("SELECT count(*) FROM roster"), QString(AWon ? "0" : "1"));
    }

    // Batches: SetOnBatch is called by the first change after a commit;
    // Committed stays below a row until its batch is confirmed; the counts
    // follow the rows held. A Remove made while the link is down is not a
    // change (no batch waits on it) and is sent once the link is back.
    void batchesAndCounts()
    {
        TNode A(FPg.ConnInfo(FDb), "a");
        QVERIFY(A.Open(1h));
        int Batches = 0;
        A.Store.SetOnBatch([&] { ++Batches; });
        const TStore::TId First = A.Store.Enqueue("Ann", "<one/>");
        A.Store.Enqueue("Ann", "<two/>");
        A.Store.Enqueue("Bob", "<three/>");
        QCOMPARE(Batches, 1);
        QVERIFY(A.Store.Committed() < First);
        A.Store.Commit();
        QVERIFY(A.Store.Committed() < First);
        QVERIFY(A.Durable());
        QCOMPARE(A.Store.Committed(), A.Store.Newest("Bob"));
        QCOMPARE(A.Store.Counts().Mail, std::size_t(3));
        QCOMPARE(A.Store.Counts().MailBytes, std::size_t(6 + 6 + 8));
        QCOMPARE(A.Store.Counts().Kept, std::uint64_t(3));
        QVERIFY(A.Written("Ann"));
        QCOMPARE(Batches, 2);
        QCOMPARE(A.Store.Counts().Mail, std::size_t(1));
        QCOMPARE(Query("SELECT string_agg(element, ' ') FROM mail"), QString("<three/>"));

        QVERIFY(FPg.Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                         " WHERE datname = current_database() AND pid <> pg_backend_pid()",
                         nullptr, FDb));
        QVERIFY(QTest::qWaitFor([&] { return !A.Store.Available(); }, 30000));
        const std::uint64_t Changes = A.Store.Changes();
        A.Store.Remove("Bob", A.Store.Newest("Bob"));
        QCOMPARE(A.Store.Changes(), Changes);
        QCOMPARE(A.Store.Enqueue("Bob", "<refused/>"), TStore::NoId);
        QCOMPARE(A.Store.Counts().Mail, std::size_t(0));
        QVERIFY(QTest::qWaitFor([&] { return Query("SELECT count(*) FROM mail") == "0"; }, 30000));
        QVERIFY(!A.Store.Failed());
    }

    // Refresh learns what another node made, changed and removed; the
    // accounts it reads are those of the fold or a look-alike key.
    void refresh()
    {
        TNode A(FPg.ConnInfo(FDb), "a"), B(FPg.ConnInfo(FDb), "b");
        QVERIFY(A.Open(1h) && B.Open(1h));
        const TStore::TId Ann = MakeAccount(A, "ann");
        MakeAccount(A, "bob");
        A.Store.AddEntry(Ann, "friends", "bob");
        A.Store.SetHash(Ann, "h2");
        QVERIFY(A.Durable());
        const auto Refresh = [&](const std::string& Fold, const TStrings& Looks) {
            std::optional<std::optional<TStoreBackend::TFound>> Out;
            B.Store.Refresh(Fold, Looks, [&](bool Ok, std::optional<TStoreBackend::TFound> F) {
                Out = Ok ? F : std::nullopt;
            });
            (void)QTest::qWaitFor([&] { return Out.has_value(); }, 30000);
            TStrings Seen;
            if (!Out || !*Out)
                return TStrings{"failed"};
            for (const auto& A : (*Out)->Accounts)
                Seen.push_back(A.Name + "/" + A.Hash);
            for (const auto& E : (*Out)->Roster)
                Seen.push_back(E.Group + ":" + E.Contact);
            return Seen;
        };
        const auto Cached = [&] {
            TStrings Seen;
            for (const auto& A : B.Store.Accounts())
                Seen.push_back(A.Name + "/" + A.Hash);
            B.Store.Roster([&](TStore::TId, const std::string& G, const std::string& C) { Seen.push_back(G + ":" + C); });
            return Seen;
        };
        QCOMPARE(Cached(), TStrings{});
        QCOMPARE(Refresh("ann", {}), (TStrings{"ann/h2", "friends:bob"}));
        QCOMPARE(Refresh("nobody", {"bob"}), (TStrings{"bob/h"}));
        QCOMPARE(Cached(), (TStrings{"ann/h2", "bob/h", "friends:bob"}));
        A.Store.RemoveAccount(Ann, "ann");
        QVERIFY(A.Durable());
        QCOMPARE(Refresh("ann", {"ann"}), TStrings{});
        QCOMPARE(Cached(), (TStrings{"bob/h"}));
        QVERIFY(FPg.Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                         " WHERE datname = current_database() AND pid <> pg_backend_pid()",
                         nullptr, FDb));
        QVERIFY(QTest::qWaitFor([&] { return !B.Store.Available(); }, 30000));
        QCOMPARE(Refresh("bob", {}), TStrings{"failed"});
        QCOMPARE(B.Store.AddAccount({TStore::NoId, "carl", "carl", "carl", "h"}), TStore::NoId);
        QVERIFY(QTest::qWaitFor([&] { return B.Store.Available(); }, 30000));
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
