// The limits per source address in a running server (--limit-loopback), with
// clients bound to several 127.0.0.x addresses: one noisy address exhausts
// its limits while a prober from another logs in at once.
#include "ServerProcess.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>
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
    // The eleventh, with the right password, is refused.
    QCOMPARE(TimedLogIn(Server.Port(), Noisy, "noisy", "pw-n"), qint64(-1));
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
    QCOMPARE(TimedLogIn(Server.Port(), Noisy, "made3", "pw"), qint64(-1));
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

QTEST_GUILESS_MAIN(TPerAddressTest)
#include "tst_peraddress.moc"
