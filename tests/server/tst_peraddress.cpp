// The limits per source address in a running server (--limit-loopback), with
// clients bound to several 127.0.0.x addresses: one noisy address exhausts
// its limits while a prober from another logs in at once.
#include "ServerProcess.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
const QHostAddress Noisy("127.0.0.2"), Prober("127.0.0.3");

// A raw connection from the source address From.
class TClient {
public:
    explicit TClient(const QHostAddress& From)
    {
        QObject::connect(&Socket, &QTcpSocket::readyRead, [this] { Received += Socket.readAll(); });
        Socket.bind(From, 0);
    }
    bool Open(quint16 Port)
    {
        Socket.connectToHost(QHostAddress::LocalHost, Port);
        return Socket.waitForConnected(20000);
    }
    void SendLogIn(const QByteArray& User, const QByteArray& Password)
    {
        Socket.write("<j type='login'><user>" + User + "</user><pass>" + Password +
                     "</pass><nick></nick></j><j type='roster'><get group='online'/></j>");
    }
    bool LoggedIn() const { return Received.contains("<group name='online'>echo</group>"); }
    bool Closed() const { return Socket.state() == QAbstractSocket::UnconnectedState; }
    bool Settled() const { return LoggedIn() || Closed(); }

    QTcpSocket Socket;
    QByteArray Received;
};

// The text of the "Login refused" notice in Received; empty when none came.
QByteArray RefusalIn(const QByteArray& Received)
{
    const QByteArray Head = "<subject>Login refused</subject><thread></thread><say>";
    const qsizetype From = Received.indexOf(Head);
    if (From < 0)
        return {};
    const qsizetype Start = From + Head.size();
    return Received.mid(Start, Received.indexOf("</say>", Start) - Start);
}

// Logs in from From and expects a refusal; the text it was told.
QByteArray RefusedLogIn(quint16 Port, const QHostAddress& From, const QByteArray& User, const QByteArray& Password)
{
    TClient C(From);
    if (!C.Open(Port))
        return "(not connected)";
    C.SendLogIn(User, Password);
    if (!WaitFor([&] { return C.Settled(); }) || C.LoggedIn())
        return "(not refused)";
    return RefusalIn(C.Received);
}

// Logs in from From; the time it took in ms, or -1 when refused.
qint64 TimedLogIn(quint16 Port, const QHostAddress& From, const QByteArray& User, const QByteArray& Password)
{
    QElapsedTimer Clock;
    Clock.start();
    TClient C(From);
    if (!C.Open(Port))
        return -1;
    C.SendLogIn(User, Password);
    if (!WaitFor([&] { return C.Settled(); }) || !C.LoggedIn())
        return -1;
    return Clock.elapsed();
}

// A blocking connection from the loopback address From, for the threads of
// the storm and the prober (so that neither waits for the test's event loop).
class TBlocking {
public:
    TBlocking(const char* From, quint16 Port)
    {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A = {};
        A.sin_family = AF_INET;
        ::inet_pton(AF_INET, From, &A.sin_addr);
        const int One = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
        if (::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
            Close();
            return;
        }
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
            Close();
    }
    ~TBlocking() { Close(); }
    void Close()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }
    bool Send(const std::string& Text)
    {
        return FFd >= 0 && ::send(FFd, Text.data(), Text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Text.size());
    }
    // Reads until Text has come (true) or the connection ends or TimeoutMs
    // pass (false).
    bool Await(const std::string& Text, int TimeoutMs = 20000)
    {
        const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (FFd >= 0) {
            const std::size_t At = FIn.find(Text);
            if (At != std::string::npos) {
                FIn.erase(0, At + Text.size());
                return true;
            }
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now());
            pollfd P = {FFd, POLLIN, 0};
            if (Left.count() <= 0 || ::poll(&P, 1, static_cast<int>(Left.count())) <= 0)
                return false;
            char Buffer[4096];
            const ssize_t N = ::recv(FFd, Buffer, sizeof Buffer, 0);
            if (N <= 0)
                return false;
            FIn.append(Buffer, static_cast<std::size_t>(N));
        }
        return false;
    }
    bool LogIn(const std::string& User, int TimeoutMs = 20000)
    {
        return Send("<j type='login'><user>" + User + "</user><pass>pw</pass><nick></nick></j>"
                    "<j type='roster'><get group='online'/></j>") &&
               Await("<group name='online'>echo</group>", TimeoutMs);
    }

private:
    int FFd = -1;
    std::string FIn;
};

// The bound for a login that waits for nothing, with room for a slow machine.
const qint64 AtOnceMs = Sanitized ? 2000 : 500;
} // namespace

class TPerAddressTest : public QObject {
    Q_OBJECT
private slots:
    void connectionLimits();
    void openLimit();
    void loginLimit();
    void creationLimit();
    void wrongPasswordsFromOneAddress();
    void reconnectStorm_data();
    void reconnectStorm();
};

void TPerAddressTest::connectionLimits()
{
    TServer Server;
    QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", "0", "--memory", "--limit-loopback", "--limit-waiting",
                          "8", "--limit-connections", "0.01,20"}));
    // Eight wait for their login; the ninth is closed at once.
    std::vector<std::unique_ptr<TClient>> Idle;
    for (int I = 0; I < 9; ++I) {
        Idle.push_back(std::make_unique<TClient>(Noisy));
        QVERIFY(Idle.back()->Open(Server.Port()));
    }
    QVERIFY(WaitFor([&] { return Idle.back()->Closed(); }, 5000));
    QTest::qWait(50);
    for (int I = 0; I < 8; ++I)
        QVERIFY(!Idle[std::size_t(I)]->Closed());
    const qint64 Ms = TimedLogIn(Server.Port(), Prober, "prober", "pw-p");
    QVERIFY2(Ms >= 0 && Ms < AtOnceMs, qPrintable(QString::number(Ms)));

    // Of the burst of 20 new connections, 8 are spent (the ninth, closed for
    // the waiting limit, took none): 12 more are taken, the rest closed at
    // once, while the prober still logs in at once.
    Idle.clear();
    int Taken = 0;
    for (int I = 0; I < 20; ++I) {
        TClient C(Noisy);
        QVERIFY(C.Open(Server.Port()));
        C.SendLogIn("noisy", "pw-n");
        QVERIFY(WaitFor([&] { return C.Settled(); }));
        Taken += C.LoggedIn() ? 1 : 0;
    }
    QCOMPARE(Taken, 12);
    const qint64 Again = TimedLogIn(Server.Port(), Prober, "prober", "pw-p");
    QVERIFY2(Again >= 0 && Again < AtOnceMs, qPrintable(QString::number(Again)));
    QCOMPARE(Server.Stop(SIGTERM), 0);
    const QByteArray Log = Server.Output();
    for (const char* Line : {"connection from 127.0.0.2 closed: 8 connections from this address wait for their login\n",
                             "connection from 127.0.0.2 closed: too many new connections from this address\n"})
        QVERIFY2(Log.contains(Line), Log.constData());
}

// Logged-in connections count as open: beyond the limit a new one is closed
// at once, and one closing makes room.
void TPerAddressTest::openLimit()
{
    TServer Server;
    QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", "0", "--memory", "--limit-loopback", "--limit-open", "3"}));
    std::vector<std::unique_ptr<TClient>> Open;
    for (int I = 0; I < 4; ++I) {
        Open.push_back(std::make_unique<TClient>(Noisy));
        QVERIFY(Open.back()->Open(Server.Port()));
        Open.back()->SendLogIn("many", "pw");
        QVERIFY(WaitFor([&] { return Open.back()->Settled(); }));
    }
    QVERIFY(Open[0]->LoggedIn() && Open[1]->LoggedIn() && Open[2]->LoggedIn());
    QVERIFY(Open[3]->Closed());
    QVERIFY(TimedLogIn(Server.Port(), Prober, "many", "pw") >= 0);
    Open[0]->Socket.disconnectFromHost();
    QVERIFY(WaitFor([&] { return TimedLogIn(Server.Port(), Noisy, "many", "pw") >= 0; }, 10000));
}

// Logins are counted before any name check or hash.
void TPerAddressTest::loginLimit()
{
    TServer Server;
    QVERIFY(Server.Start(
        {"--listen", "127.0.0.1", "--port", "0", "--memory", "--limit-loopback", "--limit-logins", "1,10"}));
    QVERIFY(TimedLogIn(Server.Port(), Noisy, "noisy", "pw-n") >= 0);
    for (int I = 0; I < 9; ++I) {
        TClient C(Noisy);
        QVERIFY(C.Open(Server.Port()));
        C.SendLogIn("echo", "pw");
        QVERIFY(WaitFor([&] { return C.Closed(); }));
    }
    // The eleventh, with the right password, is refused, and told why.
    const QByteArray Told = RefusedLogIn(Server.Port(), Noisy, "noisy", "pw-n");
    QVERIFY2(Told == "Too many logins from this address: try again in 60 s." ||
                 Told == "Too many logins from this address: try again in 59 s.",
             Told.constData());
    const qint64 Ms = TimedLogIn(Server.Port(), Prober, "prober", "pw-p");
    QVERIFY2(Ms >= 0 && Ms < AtOnceMs, qPrintable(QString::number(Ms)));
    QCOMPARE(Server.Stop(SIGTERM), 0);
    const QByteArray Log = Server.Output();
    QVERIFY2(Log.contains("login refused for noisy from 127.0.0.2: Too many logins from this address: try again in "
                          "60 s.\n") ||
                 Log.contains("login refused for noisy from 127.0.0.2: Too many logins from this address: try again "
                              "in 59 s.\n"),
             Log.constData());
    QVERIFY2(Log.contains("login refused for echo from 127.0.0.2: the name is not allowed (reserved)\n"),
             Log.constData());
}

void TPerAddressTest::creationLimit()
{
    TServer Server;
    QVERIFY(Server.Start(
        {"--listen", "127.0.0.1", "--port", "0", "--memory", "--limit-loopback", "--limit-creations", "1,2"}));
    QVERIFY(TimedLogIn(Server.Port(), Noisy, "made1", "pw") >= 0);
    QVERIFY(TimedLogIn(Server.Port(), Noisy, "made2", "pw") >= 0);
    QCOMPARE(RefusedLogIn(Server.Port(), Noisy, "made3", "pw"),
             QByteArray("Too many new accounts from this address: try again in 3600 s."));
    // Logins to accounts made go on; other addresses make theirs.
    QVERIFY(TimedLogIn(Server.Port(), Noisy, "made1", "pw") >= 0);
    QVERIFY(TimedLogIn(Server.Port(), Prober, "made3", "pw") >= 0);
    QCOMPARE(Server.Stop(SIGTERM), 0);
    const QByteArray Log = Server.Output();
    QVERIFY2(Log.contains("login refused for made3 from 127.0.0.2: Too many new accounts from this address: try "
                          "again in 3600 s.\n"),
             Log.constData());
}

// Wrong passwords from one address delay the account's logins from there
// only: its owner logs in from another address at once.
void TPerAddressTest::wrongPasswordsFromOneAddress()
{
    TServer Server;
    QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", "0", "--memory", "--limit-loopback"}));
    QVERIFY(TimedLogIn(Server.Port(), Prober, "owner", "pw-owner") >= 0);
    for (int I = 0; I < 5; ++I) {
        TClient C(Noisy);
        QVERIFY(C.Open(Server.Port()));
        C.SendLogIn("owner", "guess");
        QVERIFY(WaitFor([&] { return C.Closed(); }));
    }
    // The sixth guess from there waits a second; the owner does not.
    TClient Delayed(Noisy);
    QVERIFY(Delayed.Open(Server.Port()));
    Delayed.SendLogIn("owner", "pw-owner");
    QTest::qWait(20);
    const qint64 Ms = TimedLogIn(Server.Port(), Prober, "owner", "pw-owner");
    QVERIFY2(Ms >= 0 && Ms < AtOnceMs && Ms < 900, qPrintable(QString::number(Ms)));
    QVERIFY(!Delayed.Settled());
    QVERIFY(WaitFor([&] { return Delayed.Settled(); }));
    QVERIFY(Delayed.LoggedIn());
}

void TPerAddressTest::reconnectStorm_data()
{
    QTest::addColumn<int>("addresses");
    QTest::addColumn<bool>("limits");
    QTest::newRow("100 addresses, limits") << 100 << true;
    QTest::newRow("100 addresses, no limits") << 100 << false;
    QTest::newRow("one address, limits") << 1 << true;
    QTest::newRow("one address, no limits") << 1 << false;
}

// 2,000 reconnects (connect, log in, leave) from 127.0.1.x while a prober
// from 127.0.0.3 goes round trips to echo and a newcomer from 127.0.0.4 logs
// in: the prober's p99 and the newcomer's login stay short.
void TPerAddressTest::reconnectStorm()
{
    QFETCH(int, addresses);
    QFETCH(bool, limits);
    constexpr int Reconnects = 2000, Threads = 8;
    TServer Server;
    QStringList Arguments{"--listen", "127.0.0.1", "--port", "0", "--memory"};
    if (limits)
        Arguments << "--limit-loopback";
    QVERIFY(Server.Start(Arguments));
    const quint16 Port = Server.Port();

    std::atomic<bool> Done{false};
    std::atomic<int> Made{0}, LoggedIn{0};
    std::vector<double> Rounds;
    bool ProberOk = true;
    std::thread Probe([&] {
        TBlocking P("127.0.0.3", Port);
        ProberOk = P.LogIn("prober");
        for (int I = 0; ProberOk && !Done; ++I) {
            const auto T = std::chrono::steady_clock::now();
            const std::string Tag = "p" + std::to_string(I);
            ProberOk = P.Send("<j type='message'><to>echo</to><subject>" + Tag + "</subject><say>x</say></j>") &&
                       P.Await("Re: " + Tag + "<");
            Rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T).count());
        }
    });
    std::vector<std::thread> Storm;
    // A server that falls behind fails the counts below rather than the
    // test's time.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int T = 0; T < Threads; ++T)
        Storm.emplace_back([&, T] {
            for (int I = T; I < Reconnects && std::chrono::steady_clock::now() < Deadline; I += Threads) {
                const int A = I % addresses;
                const std::string From = "127.0.1." + std::to_string(A + 1);
                TBlocking C(From.c_str(), Port);
                ++Made;
                if (C.LogIn("storm" + std::to_string(A), 5000))
                    ++LoggedIn;
            }
        });
    QTest::qWait(200);
    QElapsedTimer Clock;
    Clock.start();
    bool NewcomerOk = false;
    {
        TBlocking N("127.0.0.4", Port);
        NewcomerOk = N.LogIn("newcomer");
    }
    const qint64 NewcomerMs = Clock.elapsed();
    for (std::thread& T : Storm)
        T.join();
    Done = true;
    Probe.join();
    QVERIFY(ProberOk);
    QVERIFY(NewcomerOk);
    std::sort(Rounds.begin(), Rounds.end());
    QVERIFY(!Rounds.empty());
    const double P50 = Rounds[Rounds.size() / 2], P99 = Rounds[Rounds.size() * 99 / 100];
    qInfo("%d reconnects from %d addresses, %s: %d logged in; prober %zu rounds, p50 %.2f ms, p99 %.2f ms; "
          "newcomer logged in after %lld ms",
          Made.load(), addresses, limits ? "limits" : "no limits", LoggedIn.load(), Rounds.size(), P50, P99,
          static_cast<long long>(NewcomerMs));
    // One address alone is held to its bursts (50 connections, 30 logins).
    if (limits && addresses == 1)
        QVERIFY2(LoggedIn < 100, qPrintable(QString::number(LoggedIn)));
    else
        QCOMPARE(LoggedIn.load(), Reconnects);
    if (!Sanitized) {
        QVERIFY2(P99 < 50, qPrintable(QString::number(P99)));
        QVERIFY2(NewcomerMs < 500, qPrintable(QString::number(NewcomerMs)));
    }
}

QTEST_GUILESS_MAIN(TPerAddressTest)
#include "tst_peraddress.moc"
