// voxlin-bench-pglink: TPgLink on a PostgreSQL of its own (the tests'
// PgServer.h: fsync off, loopback), run by hand.
//
// - pipeline: Rows single-row INSERT batches (each its own transaction) sent
//   through TPgLink in passes of PassRows without waiting for answers, rows
//   per second, and the longest time the event loop went without running
//   a 1 ms timer meanwhile;
// - reference, same run: the same rows through one blocking libpq
//   connection, one PQexecParams round trip per row;
// - restart: pg_ctl restart under a steady load; the time from the link's
//   loss to its next connection, every row sent confirmed (the harness runs
//   pg_ctl with QTest::qWaitFor, which holds the loop up to 10 ms at a time).
//
// No target of its own: it shows what pipelining buys over a round trip per
// statement, and that the loop is not held.
#include "PgServer.h"
#include "TPgLink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <libpq-fe.h>

#include <cstdio>
#include <functional>

namespace {
constexpr int Rows = 20000;
constexpr int PassRows = 100;

// Runs the event loop until Condition holds, without the pauses of
// QTest::qWaitFor; false after TimeoutMs.
bool Wait(const std::function<bool()>& Condition, int TimeoutMs)
{
    QElapsedTimer Clock;
    Clock.start();
    QTimer Tick;
    Tick.start(50);
    while (!Condition()) {
        if (Clock.elapsed() > TimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct TLoopWatch {
    QElapsedTimer Clock;
    QTimer Timer;
    qint64 Longest = 0;
    TLoopWatch()
    {
        Clock.start();
        Timer.setInterval(1);
        QObject::connect(&Timer, &QTimer::timeout, [this] { Longest = std::max(Longest, Clock.restart()); });
        Timer.start();
    }
};

bool Pipeline(TPgServer& Pg)
{
    TPgLink Link(Pg.ConnInfo().toStdString());
    Link.Start();
    if (!Wait([&] { return Link.State() == TPgLink::TState::Ready; }, 30000))
        return false;
    int Confirmed = 0;
    Link.Send("CREATE TABLE piped (id integer PRIMARY KEY, note text)");
    TLoopWatch Watch;
    QElapsedTimer Clock;
    Clock.start();
    // Sent in passes of PassRows, as a server's passes of the event loop
    // would.
    int Sent = 0;
    QTimer Pass;
    Pass.setInterval(0);
    QObject::connect(&Pass, &QTimer::timeout, [&] {
        for (int I = 0; I < PassRows && Sent < Rows; ++I, ++Sent)
            Link.Send("INSERT INTO piped VALUES ($1, $2)", {std::to_string(Sent), "a note of some thirty bytes...."},
                      [&](const std::vector<TPgLink::TResult>& R) {
                          Confirmed += R.front().Status == TPgLink::TStatus::Ok;
                      });
        if (Sent == Rows)
            Pass.stop();
    });
    Pass.start();
    if (!Wait([&] { return Confirmed == Rows; }, 120000))
        return false;
    const double Seconds = Clock.nsecsElapsed() / 1e9;
    std::printf("pipeline:  %d rows in %.3f s = %.0f rows/s, sent %d a pass; event loop held at most %lld ms\n",
                Rows, Seconds, Rows / Seconds, PassRows, static_cast<long long>(Watch.Longest));
    return true;
}

bool Reference(TPgServer& Pg)
{
    PGconn* Conn = PQconnectdb(Pg.ConnInfo().toUtf8().constData());
    if (PQstatus(Conn) != CONNECTION_OK) {
        PQfinish(Conn);
        return false;
    }
    PQclear(PQexec(Conn, "CREATE TABLE blocking (id integer PRIMARY KEY, note text)"));
    QElapsedTimer Clock;
    Clock.start();
    for (int I = 0; I < Rows; ++I) {
        const std::string Id = std::to_string(I);
        const char* Values[] = {Id.c_str(), "a note of some thirty bytes...."};
        PQclear(PQexecParams(Conn, "INSERT INTO blocking VALUES ($1, $2)", 2, nullptr, Values, nullptr, nullptr, 0));
    }
    const double Seconds = Clock.nsecsElapsed() / 1e9;
    PQfinish(Conn);
    std::printf("reference: %d rows in %.3f s = %.0f rows/s, one blocking round trip each\n", Rows, Seconds,
                Rows / Seconds);
    return true;
}

bool Restart(TPgServer& Pg)
{
    TPgLink Link(Pg.ConnInfo().toStdString());
    QElapsedTimer Down;
    qint64 LostToBack = -1;
    Link.OnDisconnected = [&](const QString&) { Down.start(); };
    Link.OnConnected = [&] {
        if (Down.isValid() && LostToBack < 0)
            LostToBack = Down.elapsed();
    };
    Link.Start();
    if (!Wait([&] { return Link.State() == TPgLink::TState::Ready; }, 30000))
        return false;
    Link.Send("CREATE TABLE restarted (id integer PRIMARY KEY)");
    int Next = 0, Confirmed = 0;
    QTimer Load;
    Load.setInterval(1);
    QObject::connect(&Load, &QTimer::timeout, [&] {
        Link.Send("INSERT INTO restarted VALUES ($1) ON CONFLICT DO NOTHING", {std::to_string(Next++)},
                  [&](const std::vector<TPgLink::TResult>&) { ++Confirmed; });
    });
    Load.start();
    TLoopWatch Watch;
    Wait([] { return false; }, 200);
    if (!Pg.Restart())
        return false;
    if (!Wait([&] { return LostToBack >= 0; }, 30000))
        return false;
    Wait([] { return false; }, 200);
    Load.stop();
    if (!Wait([&] { return Confirmed == Next; }, 30000))
        return false;
    std::printf("restart:   lost to back %lld ms (pg_ctl restart, fast); %d rows sent, %d confirmed; event loop "
                "held at most %lld ms\n",
                static_cast<long long>(LostToBack), Next, Confirmed, static_cast<long long>(Watch.Longest));
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    TPgServer Pg;
    QString Why;
    if (!Pg.Start(Why)) {
        std::fprintf(stderr, "voxlin-bench-pglink: no PostgreSQL: %s\n", qPrintable(Why));
        return 1;
    }
    const bool Ok = Pipeline(Pg) && Reference(Pg) && Restart(Pg);
    if (!Ok)
        std::fprintf(stderr, "voxlin-bench-pglink: a run failed\n%s\n", qPrintable(Pg.Log()));
    return Ok ? 0 : 1;
}
