// The server's log: the line format, levels and the journal's prefixes, and
// the events a running server logs.
#include "Peer.h"
#include "TLog.h"

#include <QProcess>
#include <QTest>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Checks the log in two ways: TLog::Format is called directly on table rows, and a real server is
// run as a child process whose standard error is then examined. Qt Test runs each slot ending in
// _data first and then its namesake once per row. Both child-process tests follow one course:
// start on port 0, take the chosen port from the first line of standard output, connect peers,
// send SIGTERM, require exit code 0, and only then judge the log. The tests share no state, since
// each makes its own data directory and process.
class TLogTest : public QObject {
    Q_OBJECT
private slots:
    void format_data();
    void format();
    void levels_data();
    void levels();
    void undrainedLogDoesNotStall();
};

void TLogTest::format_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("journal");
    QTest::addColumn<QByteArray>("line");
    using L = TLog::TLevel;
    QTest::newRow("info") << int(L::Info) << QByteArray("started") << false
                          << QByteArray("voxlin-server: info: started\n");
    // With the journal flag the line starts with its syslog priority in angle brackets: 3 for
    // error, 4 for warning, 6 for info, 7 for debug.
    QTest::newRow("error, journal") << int(L::Error) << QByteArray("disk full") << true
                                    << QByteArray("<3>voxlin-server: error: disk full\n");
    QTest::newRow("warning, journal") << int(L::Warning) << QByteArray("w") << true
                                      << QByteArray("<4>voxlin-server: warning: w\n");
    QTest::newRow("info, journal") << int(L::Info) << QByteArray("i") << true
                                   << QByteArray("<6>voxlin-server: info: i\n");
    QTest::newRow("debug, journal") << int(L::Debug) << QByteArray("d") << true
                                    << QByteArray("<7>voxlin-server: debug: d\n");
    // A peer's name with a line break cannot forge a second line.
    QTest::newRow("control characters") << int(L::Info) << QByteArray("a\nvoxlin-server: error: b\r\x7f\x01")
                                        << false
                                        << QByteArray("voxlin-server: info: a\\x0avoxlin-server: error: b\\x0d\\x7f\\x01\n");
    // Bytes of 0x80 and above pass unchanged, so the two bytes of the accented letter stay whole.
    QTest::newRow("UTF-8 kept") << int(L::Info) << QByteArray("login \xc3\xa9mile") << false
                                << QByteArray("voxlin-server: info: login \xc3\xa9mile\n");
}

void TLogTest::format()
{
    QFETCH(int, level);
    QFETCH(QByteArray, text);
    QFETCH(bool, journal);
    QFETCH(QByteArray, line);
    const std::string Got =
        TLog::Format(static_cast<TLog::TLevel>(level), std::string_view(text.constData(), text.size()), journal);
    QCOMPARE(QByteArray::fromStdString(Got), line);
}

void TLogTest::levels_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("journal");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    // Cut off before the database's path, which differs on each run; the listening entry likewise
    // stops before the port.
    const QString Started = "voxlin-server: info: voxlin-server " VOXLIN_VERSION " started: database ";
    const QStringList Events = {Started, "voxlin-server: info: listening on 127.0.0.1:",
                                "voxlin-server: info: login logger from 127.0.0.1, a new account\n",
                                "voxlin-server: info: login refused for logger from 127.0.0.1: the password does not match\n",
                                "voxlin-server: info: stopping on SIGTERM\n", "voxlin-server: info: stopped\n"};
    // One prefix serves the whole list because every event in it is logged at info.
    QStringList Journal;
    for (const QString& E : Events)
        Journal << "<6>" + E;
    // "pw-log" is also the start of the wrong password used in levels(), so this one entry shows
    // that neither password is logged.
    QTest::newRow("info") << "info" << false << Events << QStringList{"debug:", "pw-log", "<6>"};
    QTest::newRow("debug") << "debug" << false << (Events + QStringList{"voxlin-server: debug: connection from 127.0.0.1\n"})
                           << QStringList{"pw-log"};
    QTest::newRow("warning") << "warning" << false << QStringList{} << QStringList{"info:", "debug:"};
    // A line break directly before the name would mean a line without its prefix. The first line
    // has no break before it, but the prefixed start event covers that one.
    QTest::newRow("journal") << "info" << true << Journal << QStringList{"\nvoxlin-server:", "pw-log"};
}

// A server's log over a login, a refused login and a stop.
void TLogTest::levels()
{
    QFETCH(QString, level);
    QFETCH(bool, journal);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    QTemporaryDir Data;
    QProcess P;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert("XDG_DATA_HOME", Data.path());
    Env.remove("JOURNAL_STREAM");
    P.setProcessEnvironment(Env);
    // The shell below replaces itself with the server through exec, so processId() is the server's
    // own and SIGTERM reaches it, not sh.
    const QString Server = QString(VOXLIN_SERVER_PATH) + " --port 0 --test-low-hash-cost --log-level " + level;
    // Under the journal, JOURNAL_STREAM names the stream that standard error is.
    P.start("sh", {"-c", journal ? "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " + Server
                                 : "JOURNAL_STREAM=1:2 exec " + Server});
    QVERIFY(P.waitForStarted());
    QVERIFY(WaitFor([&] { return P.canReadLine(); }, 20000));
    // Takes what follows the last colon, so text ending in ":40123" gives 40123; anything that is
    // not a number gives 0, which the next check rejects.
    const quint16 Port = QString::fromUtf8(P.readLine()).trimmed().section(':', -1).toUShort();
    QVERIFY(Port != 0);
    {
        // This login must come first: it creates the account whose password the second peer then
        // fails to match.
        TPeer Made("logger", "pw-log");
        Made.Open(Port);
        QVERIFY(WaitFor([&] { return Made.HasEcho(); }));
        TPeer Wrong("logger", "pw-log-wrong");
        Wrong.Open(Port);
        QVERIFY(WaitFor([&] { return Wrong.Closed(); }));
    }
    ::kill(static_cast<pid_t>(P.processId()), SIGTERM);
    QVERIFY(P.waitForFinished(20000));
    QCOMPARE(P.exitCode(), 0);
    const QString Log = QString::fromUtf8(P.readAllStandardError());
    for (const QString& Line : present)
        QVERIFY2(Log.contains(Line), qPrintable(Line + "\n---\n" + Log));
    for (const QString& Text : absent)
        QVERIFY2(!Log.contains(Text), qPrintable(Text + "\n---\n" + Log));
    // The absent list would miss a line logged at warning or error, so here the whole log must be
    // empty.
    if (level == "warning")
        QCOMPARE(Log, QString());
}

// Standard error is a pipe nobody reads: once it is full the log drops
// lines, and the server goes on answering.
void TLogTest::undrainedLogDoesNotStall()
{
    QTemporaryDir Data;
    const QString Fifo = Data.path() + "/stderr";
    QCOMPARE(::mkfifo(QFile::encodeName(Fifo).constData(), 0600), 0);
    // The reading end is opened before the server starts, since opening a FIFO for writing blocks
    // until it has a reader. O_NONBLOCK lets this open return without a writer.
    const int Held = ::open(QFile::encodeName(Fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(Held >= 0);
    QProcess P;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert("XDG_DATA_HOME", Data.path());
    P.setProcessEnvironment(Env);
    P.setStandardErrorFile(Fifo);
    P.start(VOXLIN_SERVER_PATH, {"--port", "0", "--memory", "--test-low-hash-cost", "--log-level", "debug"});
    QVERIFY(P.waitForStarted());
    QVERIFY(WaitFor([&] { return P.canReadLine(); }, 20000));
    const quint16 Port = QString::fromUtf8(P.readLine()).trimmed().section(':', -1).toUShort();
    TPeer Prober("steady", "pw-steady");
    Prober.Open(Port);
    QVERIFY(WaitFor([&] { return Prober.HasEcho(); }));
    // Some 200 KB of log lines, three times what the pipe holds.
    for (int Round = 0; Round < 30; ++Round) {
        // 30 rounds of 40 peers make 1,200 connections. At about 7 KB a round, a 64 KiB pipe is
        // full near the tenth, so the later rounds run against a full one.
        std::vector<std::unique_ptr<TPeer>> Peers;
        for (int I = 0; I < 40; ++I) {
            Peers.push_back(std::make_unique<TPeer>("chatty" + std::to_string(I), "pw-chatty"));
            Peers.back()->Open(Port);
        }
        QVERIFY(WaitFor([&] {
            return std::all_of(Peers.begin(), Peers.end(), [](const auto& Peer) { return Peer->HasEcho(); });
        }));
        // A server blocked on writing its log could not answer here.
        QVERIFY(Prober.Sync());
    }
    ::kill(static_cast<pid_t>(P.processId()), SIGTERM);
    QVERIFY(P.waitForFinished(20000));
    QCOMPARE(P.exitCode(), 0);
    char Buffer[65536];
    QByteArray Log;
    // What the pipe held outlives the server while Held is open; with no writer left, read returns
    // 0 after the last byte and ends the loop.
    for (ssize_t N; (N = ::read(Held, Buffer, sizeof Buffer)) > 0;)
        Log += QByteArray(Buffer, N);
    ::close(Held);
    QVERIFY2(Log.size() <= 65536 * 2, qPrintable(QString::number(Log.size())));
    // The oldest lines are the ones kept, so the start message is still at the front.
    QVERIFY(Log.startsWith("voxlin-server: info: voxlin-server "));
}

QTEST_GUILESS_MAIN(TLogTest)
#include "tst_log.moc"
