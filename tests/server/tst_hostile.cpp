// Hostile peers against the real server over loopback: floods of connection
// elements that are never read, silent sockets holding the places of waiting
// logins, and sessions holding the input budget while reading nothing. A
// well-behaved peer (TPeer) checks that it is still served meanwhile.
//
// The attackers are plain non-blocking sockets that never read, written to
// while the test's event loop keeps the peer going.
#include "Peer.h"
#include "ServerProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {
// One loopback connection that sends without blocking and reads only when
// asked to.
class TRaw {
public:
    // A small receive buffer keeps what the peer leaves unread in the server
    // rather than in the kernel.
    explicit TRaw(quint16 Port, int ReceiveBuffer = 0)
    {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FFd >= 0 && ReceiveBuffer > 0)
            ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
        sockaddr_in A = {};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
            ::close(FFd);
            FFd = -1;
        }
    }
    ~TRaw()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TRaw(const TRaw&) = delete;
    TRaw& operator=(const TRaw&) = delete;

    bool Ok() const { return FFd >= 0; }
    // Queues Text; Push sends as much of what is queued as the socket takes
    // now, and returns whether all of it has gone.
    // Shared, when given, is sent after the rest and must outlive the link.
    void Queue(const std::string& Text) { FOut += Text; }
    void QueueShared(const std::string& Shared) { FShared = &Shared; }
    bool Push()
    {
        if (!PushFrom(FOut, FSent))
            return false;
        return !FShared || PushFrom(*FShared, FSharedSent);
    }
    // Sends Text within TimeoutMs, spinning the event loop meanwhile.
    bool Send(const std::string& Text, int TimeoutMs = 20000)
    {
        Queue(Text);
        return WaitFor([this] { return Push(); }, TimeoutMs);
    }
    // Reads what is there now; false once the server has closed.
    bool Read()
    {
        char Buffer[65536];
        for (;;) {
            const ssize_t N = ::recv(FFd, Buffer, sizeof Buffer, MSG_DONTWAIT);
            if (N == 0)
                return false;
            if (N < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            Received.append(Buffer, static_cast<std::size_t>(N));
        }
    }
    bool Until(const std::string& Needle, int TimeoutMs = 20000)
    {
        return WaitFor([&] { return !Read() || Received.find(Needle) != std::string::npos; }, TimeoutMs) &&
               Received.find(Needle) != std::string::npos;
    }
    // Whether the server has closed the connection (without reading it).
    bool ClosedByServer() const
    {
        pollfd P = {FFd, POLLIN | POLLRDHUP, 0};
        if (::poll(&P, 1, 0) <= 0)
            return false;
        char Byte;
        return (P.revents & (POLLHUP | POLLERR | POLLRDHUP)) ||
               ::recv(FFd, &Byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }
    bool LogIn(const std::string& User)
    {
        return Send("<j type='login'><user>" + User + "</user><pass>pw</pass></j>"
                    "<j type='roster'><get group='online'/></j>") &&
               Until("<group name='online'>echo</group>");
    }

    std::string Received;

private:
    bool PushFrom(const std::string& Text, std::size_t& Sent)
    {
        while (FFd >= 0 && Sent < Text.size()) {
            const ssize_t N = ::send(FFd, Text.data() + Sent, Text.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (N <= 0)
                return false;
            Sent += static_cast<std::size_t>(N);
        }
        return Sent == Text.size();
    }

    int FFd = -1;
    std::string FOut;
    std::size_t FSent = 0;
    const std::string* FShared = nullptr;
    std::size_t FSharedSent = 0;
};

// The resident memory of a process in bytes, or 0.
qint64 Resident(qint64 Pid)
{
    QFile F(QString("/proc/%1/status").arg(Pid));
    if (!F.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& Line : F.readAll().split('\n'))
        if (Line.startsWith("VmRSS:"))
            return Line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

// A peer logged in as User, with echo in its roster.
std::unique_ptr<TPeer> LoggedInPeer(quint16 Port, const std::string& User)
{
    auto Peer = std::make_unique<TPeer>(User, "pw");
    Peer->Open(Port);
    if (!WaitFor([&] { return Peer->Settled(); }) || !Peer->HasEcho())
        return nullptr;
    return Peer;
}

// A round trip through echo of a message whose text is SayBytes long; its
// time in ms, or -1 when no answer came within TimeoutMs.
qint64 EchoRoundTrip(TPeer& Peer, const std::string& Subject, std::size_t SayBytes, int TimeoutMs = 20000)
{
    QElapsedTimer Timer;
    Timer.start();
    Peer.Voxlin.SendNote("echo", "", "", "", Subject, std::string(SayBytes, 'e'));
    const bool Answered = WaitFor(
        [&] {
            return std::any_of(Peer.Notes.begin(), Peer.Notes.end(),
                               [&](const TNote& N) { return N.Subject == "Re: " + Subject; });
        },
        TimeoutMs);
    return Answered ? Timer.elapsed() : -1;
}

QStringList Loopback(QStringList More = {})
{
    return QStringList{"--listen", "127.0.0.1", "--port", "0"} + More;
}
} // namespace

class THostileTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void connectionFloods_data();
    void connectionFloods();
    void silentSocketsGiveWay();
    void silentSocketsClose();
    void heldInputBudget_data();
    void heldInputBudget();
};

// Under AddressSanitizer freed memory is held in quarantine, which would
// count as the server's own; a small quarantine keeps the memory checks
// meaningful. Many sockets are held open at once.
void THostileTest::initTestCase()
{
    if (Sanitized) {
        QByteArray Options = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", Options + (Options.isEmpty() ? "" : ":") + "quarantine_size_mb=1");
    }
    rlimit Limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
        Limit.rlim_cur = Limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &Limit);
    }
}

// Peers that never read, each sending many connection elements (22 bytes in,
// one answer of some 80 bytes out), before and after logging in. Each gets one
// answer, the server's memory stays within its total budget, and a prober's
// round trips to echo are still answered.
void THostileTest::connectionFloods_data()
{
    QTest::addColumn<bool>("LogIn");
    QTest::newRow("waiting logins") << false;
    QTest::newRow("logged in") << true;
}

void THostileTest::connectionFloods()
{
    QFETCH(bool, LogIn);
    constexpr int Peers = 100;
    constexpr std::size_t Budget = 16 * 1024 * 1024;
    TServer Server;
    QVERIFY(Server.Start(Loopback({"--test-total-budget", QString::number(Budget)})));
    const std::unique_ptr<TPeer> Prober = LoggedInPeer(Server.Port(), "prober");
    QVERIFY(Prober);
    QVERIFY(EchoRoundTrip(*Prober, "before", 16) >= 0);
    const qint64 Before = Resident(Server.Pid());

    std::string Flood;
    while (Flood.size() < 2 * 1024 * 1024)
        Flood += "<j type='connection'/>";
    std::vector<std::unique_ptr<TRaw>> Flooders;
    for (int I = 0; I < Peers; ++I) {
        Flooders.push_back(std::make_unique<TRaw>(Server.Port(), 4096));
        QVERIFY(Flooders.back()->Ok());
        if (LogIn) {
            QVERIFY(Flooders.back()->LogIn("flooder" + std::to_string(I / 10)));
            Flooders.back()->Received.clear();
        }
        Flooders.back()->QueueShared(Flood);
    }
    qint64 Most = 0;
    const bool AllSent = WaitFor(
        [&] {
            Most = std::max(Most, Resident(Server.Pid()));
            bool All = true;
            for (const auto& F : Flooders)
                All = F->Push() && All;
            return All;
        },
        20000);
    // The last of the input is acted on once the prober's next answer is here.
    const qint64 Ms = EchoRoundTrip(*Prober, "during", 16);
    for (int I = 0; I < 120 && Most - Before < static_cast<qint64>(2 * Budget); ++I) {
        QTest::qWait(50);
        Most = std::max(Most, Resident(Server.Pid()));
    }
    qInfo("resident memory: %lld MiB before the flood, at most %lld MiB during it; all sent: %d; prober: %lld ms",
          Before >> 20, Most >> 20, AllSent, Ms);
    QVERIFY(Ms >= 0);
    QVERIFY2(Most - Before < static_cast<qint64>(2 * Budget), qPrintable(QString::number(Most >> 20)));
    QVERIFY(AllSent);
    // Each session answered its first connection element only.
    for (int I = 0; I < Peers; I += 33) {
        TRaw& F = *Flooders[static_cast<std::size_t>(I)];
        QVERIFY(F.Until("</protocol></j>"));
        QTest::qWait(20);
        F.Read();
        std::size_t Answers = 0;
        for (std::size_t At = 0; (At = F.Received.find("<j type='connection'>", At)) != std::string::npos; ++At)
            ++Answers;
        QCOMPARE(Answers, std::size_t(1));
    }
}

// A thousand idle sockets, reopened as the server closes them, hold every
// place for a waiting login: a real login still gets in, and takes the place
// of the oldest silent socket.
void THostileTest::silentSocketsGiveWay()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback()));
    std::vector<std::unique_ptr<TRaw>> Idle;
    for (int I = 0; I < 1000; ++I) {
        Idle.push_back(std::make_unique<TRaw>(Server.Port()));
        QVERIFY(Idle.back()->Ok());
    }
    int Reopened = 0;
    const auto Reopen = [&] {
        for (auto& S : Idle)
            if (S->ClosedByServer()) {
                S = std::make_unique<TRaw>(Server.Port());
                ++Reopened;
            }
    };
    // All of them have been taken once a later connection is answered.
    TRaw Last(Server.Port());
    QVERIFY(Last.Send("<j type='connection'/>"));
    QVERIFY(Last.Until("</protocol></j>"));
    Reopen();

    for (int I = 0; I < 3; ++I) {
        TPeer Peer("user" + std::to_string(I), "pw");
        Peer.Open(Server.Port());
        QVERIFY(WaitFor([&] {
            Reopen();
            return Peer.Settled();
        }));
        QVERIFY2(Peer.HasEcho(), "the login was refused");
    }
    qInfo("idle sockets reopened meanwhile: %d", Reopened);
    QVERIFY(Reopened >= 3);
    QVERIFY(Last.Read());
}

// A connection that has sent nothing within the silent time-out closes; one
// that has sent a byte waits for its login as before.
void THostileTest::silentSocketsClose()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback({"--test-silent-timeout", "300"})));
    TRaw Silent(Server.Port()), Talking(Server.Port());
    QVERIFY(Talking.Send(" "));
    QElapsedTimer Timer;
    Timer.start();
    QVERIFY(WaitFor([&] { return Silent.ClosedByServer(); }, 10000));
    qInfo("silent socket closed after %lld ms", static_cast<long long>(Timer.elapsed()));
    QVERIFY(Timer.elapsed() >= 250);
    QTest::qWait(300);
    QVERIFY(!Talking.ClosedByServer());
    QVERIFY(Talking.LogIn("talker"));
}

// Sessions that send one large roster element of <get/> children each and
// never read its answers (the input budget's part is 8 MiB here, a
// session's roster share 512 KiB, an account's 1 MiB): few accounts meet
// their share, many fill the part and are closed once they have held it for
// the element time-out; sessions holding as much of an element that never
// ends are closed at the element time-out. Either way a bystander's 60 KiB message to echo, and
// what it sends next, are answered within the element time-out.
void THostileTest::heldInputBudget_data()
{
    QTest::addColumn<int>("Accounts");
    QTest::addColumn<int>("SessionsEach");
    QTest::addColumn<bool>("Unfinished"); // the element's close tag never comes
    QTest::newRow("3 accounts of 8 sessions") << 3 << 8 << false;
    QTest::newRow("12 accounts of 2 sessions") << 12 << 2 << false;
    QTest::newRow("unfinished elements") << 12 << 2 << true;
}

void THostileTest::heldInputBudget()
{
    QFETCH(int, Accounts);
    QFETCH(int, SessionsEach);
    QFETCH(bool, Unfinished);
    constexpr int ElementTimeoutMs = 3000;
    TServer Server;
    QVERIFY(Server.Start(Loopback({"--test-total-budget", QString::number(32 * 1024 * 1024), "--test-element-timeout",
                                   QString::number(ElementTimeoutMs)})));
    const std::unique_ptr<TPeer> Bystander = LoggedInPeer(Server.Port(), "bystander");
    QVERIFY(Bystander);

    // Each attacking account files groups of long names, so that the answers
    // to its gets soon fill what its peers leave unread.
    const std::string LongName(60, 'g');
    std::string Gets = "<j type='roster'>";
    while (Gets.size() < 480 * 1024)
        Gets += "<get/>";
    if (!Unfinished)
        Gets += "</j>";
    std::vector<std::unique_ptr<TRaw>> Attackers;
    for (int A = 0; A < Accounts; ++A)
        for (int S = 0; S < SessionsEach; ++S) {
            Attackers.push_back(std::make_unique<TRaw>(Server.Port(), 4096));
            TRaw& Attacker = *Attackers.back();
            QVERIFY(Attacker.LogIn("attacker" + std::to_string(A)));
            if (S == 0) {
                std::string Adds = "<j type='roster'>";
                for (int G = 0; G < 10; ++G)
                    Adds += "<add group='" + LongName + std::to_string(G) + "'>x</add>";
                QVERIFY(Attacker.Send(Adds + "</j><j type='roster'><get/></j>"));
                QVERIFY(Attacker.Until(LongName + "9'/>"));
            }
            Attacker.QueueShared(Gets);
        }
    int Sent = 0;
    WaitFor(
        [&] {
            Sent = 0;
            for (const auto& A : Attackers)
                Sent += A->Push() ? 1 : 0;
            return false;
        },
        1500);
    qInfo("attackers whose element has gone: %d of %d; server resident %lld MiB", Sent,
          static_cast<int>(Attackers.size()), Resident(Server.Pid()) >> 20);

    const qint64 Ms = EchoRoundTrip(*Bystander, "large", 60 * 1024, 3 * ElementTimeoutMs);
    const qint64 NextMs = EchoRoundTrip(*Bystander, "next", 16, 3 * ElementTimeoutMs);
    qInfo("bystander's 60 KiB message answered after %lld ms, the next one after %lld ms", Ms, NextMs);
    QVERIFY2(Ms >= 0, "not answered");
    QVERIFY2(Ms < ElementTimeoutMs + (Sanitized ? 6000 : 2000), qPrintable(QString::number(Ms)));
    QVERIFY(NextMs >= 0);
}

QTEST_GUILESS_MAIN(THostileTest)
#include "tst_hostile.moc"
