// The server's fairness, budgets and limits, each against a hostile peer over
// loopback while a well-behaved peer measures its round trips to echo.
//
// Peers here are plain blocking sockets, each used by one thread, so that an
// attacker's reading never delays the prober's.
#include "ServerProcess.h"

#include <QElapsedTimer>
#include <QFile>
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
#include <functional>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
// One blocking loopback connection.
class TLink {
public:
    explicit TLink(quint16 Port)
    {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A = {};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
            ::close(FFd);
            FFd = -1;
        }
        const int One = 1;
        if (FFd >= 0)
            ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    }
    ~TLink() { Close(); }
    TLink(const TLink&) = delete;
    TLink& operator=(const TLink&) = delete;

    bool Ok() const { return FFd >= 0; }
    // Ends both directions while the descriptor stays open, so that a thread
    // blocked on this link returns at once.
    void Shut()
    {
        if (FFd >= 0)
            ::shutdown(FFd, SHUT_RDWR);
    }
    void Close()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }
    // Writes all of Text within TimeoutMs; false when the peer holds it back
    // longer or the connection fails.
    bool Send(const std::string& Text, int TimeoutMs = 20000)
    {
        std::size_t Done = 0;
        const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Done < Text.size()) {
            pollfd P = {FFd, POLLOUT, 0};
            const int Left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now()).count());
            if (Left <= 0 || ::poll(&P, 1, Left) <= 0)
                return false;
            const ssize_t N = ::send(FFd, Text.data() + Done, Text.size() - Done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (N < 0 && errno != EAGAIN)
                return false;
            if (N > 0)
                Done += static_cast<std::size_t>(N);
        }
        return true;
    }
    // Reads until the text received holds Needle (true; the text up to its end
    // is then taken), the peer closes or TimeoutMs passes (false).
    bool Until(const std::string& Needle, int TimeoutMs = 20000)
    {
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            const std::size_t At = Received.find(Needle);
            if (At != std::string::npos) {
                Taken = Received.substr(0, At + Needle.size());
                Received.erase(0, At + Needle.size());
                return true;
            }
            const int Left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
            if (Left <= 0 || !ReadSome(Left))
                return false;
        }
    }
    // Waits up to TimeoutMs for more text; false on a close or the time-out
    // (Closed tells which).
    bool ReadSome(int TimeoutMs)
    {
        pollfd P = {FFd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) <= 0)
            return false;
        char Buffer[65536];
        const ssize_t N = ::recv(FFd, Buffer, sizeof Buffer, 0);
        if (N <= 0) {
            Closed = true;
            return false;
        }
        Received.append(Buffer, static_cast<std::size_t>(N));
        return true;
    }
    bool Closed = false;
    // Whether the server closes the connection within TimeoutMs (what it
    // sends meanwhile is kept).
    bool ClosedWithin(int TimeoutMs)
    {
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            const int Left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
            if (Left <= 0)
                return false;
            pollfd P = {FFd, POLLIN, 0};
            if (::poll(&P, 1, Left) <= 0)
                return false;
            char Buffer[65536];
            const ssize_t N = ::recv(FFd, Buffer, sizeof Buffer, 0);
            if (N <= 0)
                return true;
            Received.append(Buffer, static_cast<std::size_t>(N));
        }
    }
    // Logs in and waits for the answer to a roster request, which comes only
    // once the login has been accepted.
    bool LogIn(const std::string& User, const std::string& Password = "pw")
    {
        return Send("<j type='login'><user>" + User + "</user><pass>" + Password + "</pass><nick>" + User +
                    "</nick></j><j type='roster'><get group='online'/></j>") &&
               Until("<group name='online'>echo</group></j>");
    }
    // One round trip to echo; its time in ms, or a negative number on failure.
    double Echo(const std::string& Tag)
    {
        QElapsedTimer Timer;
        Timer.start();
        if (!Send("<j type='message'><to>echo</to><subject>" + Tag + "</subject><say>ping</say></j>") ||
            !Until("<subject>Re: " + Tag + "</subject>"))
            return -1;
        const double Ms = static_cast<double>(Timer.nsecsElapsed()) / 1e6;
        std::string Before = std::move(Taken);
        if (!Until("</j>"))
            return -1;
        Taken = Before + Taken;
        return Ms;
    }

    std::string Received;
    std::string Taken;

private:
    int FFd = -1;
};

// A thread that reads and throws away whatever its link receives.
class TDrain {
public:
    explicit TDrain(TLink& Link)
        : FThread([this, &Link] {
              while (!FStop && !Link.Closed) {
                  if (Link.ReadSome(50))
                      Bytes += Link.Received.size();
                  Link.Received.clear();
              }
          })
    {
    }
    ~TDrain()
    {
        FStop = true;
        FThread.join();
    }
    std::atomic<std::size_t> Bytes = 0;

private:
    std::atomic<bool> FStop = false;
    std::thread FThread;
};

// A thread that is joined however the test function returns (a joinable
// std::thread left behind by a failed check would end the whole binary).
// Unblock, when given, is called first so that the thread's blocking call
// returns.
class TJoined {
public:
    TJoined(std::function<void()> Body, std::function<void()> Unblock)
        : FUnblock(std::move(Unblock)), FThread(std::move(Body))
    {
    }
    ~TJoined()
    {
        if (!FThread.joinable())
            return;
        if (FUnblock)
            FUnblock();
        FThread.join();
    }
    TJoined(const TJoined&) = delete;
    TJoined& operator=(const TJoined&) = delete;

private:
    std::function<void()> FUnblock;
    std::thread FThread;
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

std::string Message(const std::string& To, const std::string& Subject, std::size_t SayBytes)
{
    return "<j type='message'><to>" + To + "</to><subject>" + Subject + "</subject><say>" +
           std::string(SayBytes, 'x') + "</say></j>";
}

// A Not delivered notice: the reason, a blank line, and the start of the text
// that was not delivered (when there is one).
std::string NotDelivered(const std::string& Thread, const std::string& Reason, const std::string& Quoted = {})
{
    return "<j type='message'><from name='Voxlin server'>voxlin-server</from><subject>Not delivered</subject><thread>" +
           Thread + "</thread><say>" + Reason + (Quoted.empty() ? "" : "\n\n" + Quoted) +
           "</say><ext></ext><priority></priority></j>";
}

// The server's notice about a login: "Account created" or "Login refused".
QByteArray LoginNote(const QByteArray& Subject, const QByteArray& Say)
{
    return "<j type='message'><from name='Voxlin server'>voxlin-server</from><subject>" + Subject +
           "</subject><thread></thread><say>" + Say + "</say><ext></ext><priority></priority></j>";
}
QByteArray Created(const QByteArray& Name)
{
    return LoginNote("Account created", "The account " + Name + " was created on this server.");
}

const QStringList Loopback = {"--listen", "127.0.0.1", "--port", "0"};
} // namespace

class TLimitsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void rosterAttackLeavesOthersAnswered();
    void unreadOutputHoldsThePeerBack();
    void totalBudgetWithFanOut();
    void keptMailAtLoginInSlices();
    void timeouts_data();
    void timeouts();
    void delayedLoginOutlastsTheLoginTimeout();
    void waitingLoginsAreCapped();
    void sessionsPerAccountAreCapped();
    void rosterAnswersAreSplit();
    void valueLimits_data();
    void valueLimits();
    void attributeLimit();
};

// Under AddressSanitizer freed memory is held in quarantine, which would
// count as the server's own; a small quarantine keeps the memory checks
// meaningful.
void TLimitsTest::initTestCase()
{
    if (Sanitized) {
        QByteArray Options = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", Options + (Options.isEmpty() ? "" : ":") + "quarantine_size_mb=1");
    }
}

// The roster attack: a group of 5,000 entries and one element asking for it a
// thousand times, read as fast as the attacker can. A prober is answered
// throughout, and SIGTERM ends the busy server within a second. (How long the
// prober waits is a figure of the server benchmark, not a limit here.)
void TLimitsTest::rosterAttackLeavesOthersAnswered()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    TLink Attacker(Server.Port()), Prober(Server.Port());
    QVERIFY(Attacker.LogIn("attacker"));
    QVERIFY(Prober.LogIn("prober"));
    for (int Part = 0; Part < 10; ++Part) {
        std::string Adds = "<j type='roster'>";
        for (int I = 0; I < 500; ++I)
            Adds += "<add group='g'>contact-" + std::to_string(Part * 500 + I) + "</add>";
        QVERIFY(Attacker.Send(Adds + "</j>"));
    }
    std::string Gets = "<j type='roster'>";
    for (int I = 0; I < 1000; ++I)
        Gets += "<get group='g'/>";
    QVERIFY(Attacker.Send(Gets + "</j>"));
    TDrain Drain(Attacker);

    QVERIFY(WaitFor([&] { return Drain.Bytes > 4 * 1024 * 1024; }, 20000));
    double Longest = 0;
    for (int I = 0; I < 40; ++I) {
        const double Ms = Prober.Echo("p" + std::to_string(I));
        QVERIFY(Ms >= 0);
        Longest = std::max(Longest, Ms);
    }
    qInfo("prober's longest round trip during the attack: %.1f ms", Longest);

    // Still busy with the attack: the server ends within a second anyway.
    const std::size_t Before = Drain.Bytes;
    QVERIFY(WaitFor([&] { return Drain.Bytes > Before + 1024 * 1024; }, 20000));
    QElapsedTimer Timer;
    Timer.start();
    QCOMPARE(Server.Stop(SIGTERM), 0);
    qInfo("SIGTERM to exit under the attack: %lld ms", static_cast<long long>(Timer.elapsed()));
    QVERIFY(Timer.elapsed() < 1000);
}

// A peer that sends but does not read: once its unread output reaches the
// bound the server stops reading it, holding little memory, and when it reads
// again every answer arrives, in order.
void TLimitsTest::unreadOutputHoldsThePeerBack()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    TLink Reader(Server.Port()), Prober(Server.Port());
    QVERIFY(Reader.LogIn("sloth"));
    QVERIFY(Prober.LogIn("prober"));
    const qint64 Start = Resident(Server.Pid());
    // 64 MiB of echo requests of 16 KiB each: the kernel's buffers take a few
    // MiB, the server a bounded amount more, then the writes stall.
    constexpr int Count = 4096;
    std::atomic<int> Sent = 0;
    TJoined Writer(
        [&] {
            for (int I = 0; I < Count; ++I) {
                if (!Reader.Send(Message("echo", std::to_string(I), 16 * 1024), 60000))
                    return;
                ++Sent;
            }
        },
        [&] { Reader.Shut(); });
    QTest::qWait(1500);
    const int Stalled = Sent;
    const qint64 Held = Resident(Server.Pid()) - Start;
    qInfo("requests taken while the peer does not read: %d of %d; server grew by %lld KiB", Stalled, Count,
          static_cast<long long>(Held / 1024));
    QVERIFY(Stalled < Count / 2);
    QVERIFY(Held < 32 * 1024 * 1024);
    QVERIFY(Prober.Echo("during") >= 0);

    // Reading again, the peer gets every answer in order.
    int Next = 0;
    while (Next < Count) {
        if (!Reader.Until("<subject>Re: " + std::to_string(Next) + "</subject>", 30000))
            break;
        ++Next;
    }
    QCOMPARE(Next, Count);
}

// Twenty sessions of one account that never read, and a sender filling them:
// the total held stays within the budget and every message waits in the
// store, to arrive once the sessions read.
void TLimitsTest::totalBudgetWithFanOut()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback + QStringList{"--test-total-budget", QString::number(4 * 1024 * 1024)}));
    std::vector<std::unique_ptr<TLink>> Sleepers;
    for (int I = 0; I < 20; ++I) {
        Sleepers.push_back(std::make_unique<TLink>(Server.Port()));
        QVERIFY(Sleepers.back()->LogIn("sleeper" + std::to_string(I % 2)));
    }
    TLink Sender(Server.Port()), Prober(Server.Port());
    QVERIFY(Sender.LogIn("sender"));
    QVERIFY(Prober.LogIn("prober"));
    const qint64 Start = Resident(Server.Pid());
    // 2 x 400 messages of 8 KiB, each fanned out to ten sessions: 64 MB.
    constexpr int Count = 400;
    for (int I = 0; I < Count; ++I)
        for (int U = 0; U < 2; ++U)
            QVERIFY(Sender.Send(Message("sleeper" + std::to_string(U), std::to_string(I), 8 * 1024)));
    QVERIFY(Sender.Echo("sync") >= 0);
    const double Probe = Prober.Echo("during");
    QVERIFY(Probe >= 0);
    const qint64 Held = Resident(Server.Pid()) - Start;
    qInfo("server grew by %lld KiB holding 64 MB for sessions that do not read; prober %.1f ms",
          static_cast<long long>(Held / 1024), Probe);
    QVERIFY(Held < 48 * 1024 * 1024);

    for (std::size_t S = 0; S < Sleepers.size(); ++S) {
        for (int I = 0; I < Count; ++I)
            QVERIFY2(Sleepers[S]->Until("<subject>" + std::to_string(I) + "</subject>", 30000),
                     qPrintable(QString("session %1, message %2").arg(S).arg(I)));
    }
}

// About 9 MiB kept for a user while away arrive whole at the next login,
// through an output bound of 1 MiB, and leave the store.
void TLimitsTest::keptMailAtLoginInSlices()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    {
        TLink Away(Server.Port());
        QVERIFY(Away.LogIn("away"));
    }
    // From two senders, each within its share of the mailbox.
    constexpr int Count = 150;
    for (int Half = 0; Half < 2; ++Half) {
        TLink Sender(Server.Port());
        QVERIFY(Sender.LogIn("sender" + std::to_string(Half)));
        for (int I = Half * Count / 2; I < (Half + 1) * Count / 2; ++I)
            QVERIFY(Sender.Send(Message("away", std::to_string(I), 60 * 1024)));
        QVERIFY(Sender.Echo("sync") >= 0);
    }

    TLink Back(Server.Port());
    QVERIFY(Back.Send("<j type='login'><user>away</user><pass>pw</pass><nick></nick></j>"));
    for (int I = 0; I < Count; ++I)
        QVERIFY2(Back.Until("<subject>" + std::to_string(I) + "</subject>"), qPrintable(QString::number(I)));
    QVERIFY(Back.Echo("after") >= 0);
    QVERIFY(Back.Received.empty());
    Back.Close();

    // Delivered once: nothing waits at the next login.
    TLink Again(Server.Port());
    QVERIFY(Again.LogIn("away"));
    QVERIFY(Again.Echo("again") >= 0);
    QVERIFY(Again.Taken.find("<subject>0</subject>") == std::string::npos);
}

void TLimitsTest::timeouts_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("logIn");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("never logs in") << "--test-login-timeout" << false << QByteArray("<j type='connection'></j>");
    QTest::newRow("login never completes") << "--test-login-timeout" << false
                                           << QByteArray("<j type='login'><user>slow</user>");
    QTest::newRow("element never completes") << "--test-element-timeout" << true
                                             << QByteArray("<j type='status'><say>");
}

// With the time-outs shortened, the idle or unfinished connection closes on
// time while a busy one stays open.
void TLimitsTest::timeouts()
{
    QFETCH(QString, option);
    QFETCH(bool, logIn);
    QFETCH(QByteArray, text);
    TServer Server;
    QVERIFY(Server.Start(Loopback + QStringList{option, "400"}));
    TLink Busy(Server.Port()), Idle(Server.Port());
    QVERIFY(Busy.LogIn("busy"));
    if (logIn)
        QVERIFY(Idle.LogIn("idle"));
    QVERIFY(Idle.Send(text.toStdString()));
    QElapsedTimer Timer;
    Timer.start();
    // The busy peer sends elements in pieces, each completed in time; the
    // idle one is still open well before its time-out.
    bool CheckedEarly = false;
    while (Timer.elapsed() < 800) {
        QVERIFY(Busy.Send("<j type='status'>"));
        QTest::qWait(50);
        QVERIFY(Busy.Send("<say>here</say></j>"));
        if (!CheckedEarly && Timer.elapsed() >= 150) {
            QVERIFY(Timer.elapsed() > 300 || !Idle.ClosedWithin(1));
            CheckedEarly = true;
        }
    }
    QVERIFY(Idle.ClosedWithin(5000));
    QVERIFY(Busy.Echo("still") >= 0);
}

// A right password delayed by its account's wrong-password throttle (1 s
// after five failures) is answered, though the login time-out is shorter.
void TLimitsTest::delayedLoginOutlastsTheLoginTimeout()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback + QStringList{"--test-login-timeout", "300"}));
    {
        TLink Make(Server.Port());
        QVERIFY(Make.LogIn("guarded", "right"));
    }
    for (int I = 0; I < 5; ++I) {
        TLink Wrong(Server.Port());
        QVERIFY(Wrong.Send("<j type='login'><user>guarded</user><pass>wrong</pass><nick></nick></j>"));
        QVERIFY(Wrong.ClosedWithin(5000));
    }
    QElapsedTimer Timer;
    Timer.start();
    TLink Right(Server.Port());
    QVERIFY(Right.LogIn("guarded", "right"));
    QVERIFY2(Timer.elapsed() >= 300, qPrintable(QString::number(Timer.elapsed())));
    QVERIFY(Right.Echo("in") >= 0);
}

// At most 1,000 connections wait for their login: when none of them is silent
// the next is closed at once, and a place freed by a login is taken again.
void TLimitsTest::waitingLoginsAreCapped()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    std::vector<std::unique_ptr<TLink>> Waiting;
    // None of them is silent, so none gives way to a newer one.
    for (int I = 0; I < 1000; ++I) {
        Waiting.push_back(std::make_unique<TLink>(Server.Port()));
        QVERIFY(Waiting.back()->Ok());
        QVERIFY(Waiting.back()->Send("<j type='connection'></j>"));
        QVERIFY(Waiting.back()->Until("</protocol></j>"));
    }
    TLink Extra(Server.Port());
    QVERIFY(Extra.ClosedWithin(5000));

    QVERIFY(Waiting.front()->LogIn("first"));
    TLink Next(Server.Port());
    QVERIFY(Next.Send("<j type='connection'></j>"));
    QVERIFY(Next.Until("</protocol></j>"));
    QVERIFY(Waiting[1]->LogIn("second"));
}

// Ten sessions of one account: the eleventh login is refused, and once one
// of the ten has closed, a new login is taken.
void TLimitsTest::sessionsPerAccountAreCapped()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    std::vector<std::unique_ptr<TLink>> Ten;
    for (int I = 0; I < 10; ++I) {
        Ten.push_back(std::make_unique<TLink>(Server.Port()));
        QVERIFY(Ten.back()->LogIn("many"));
    }
    TLink Eleventh(Server.Port());
    QVERIFY(Eleventh.Send("<j type='login'><user>many</user><pass>pw</pass><nick></nick></j>"));
    QVERIFY(Eleventh.ClosedWithin(5000));
    QCOMPARE(QByteArray::fromStdString(Eleventh.Received), LoginNote("Login refused", "many already has 10 sessions."));

    Ten.front()->Close();
    QVERIFY(WaitFor([&] {
        TLink Again(Server.Port());
        return Again.LogIn("many") && Again.Echo("ok") >= 0;
    }, 10000));
    QVERIFY(Ten.back()->Echo("still") >= 0);
}

// A group whose answer would be far larger than one answer may be comes as
// several answers of the same shape, each within 64 KiB, with every entry
// once and in order.
void TLimitsTest::rosterAnswersAreSplit()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    TLink Peer(Server.Port());
    QVERIFY(Peer.LogIn("splitter"));
    // 3,000 entries of 60 '&' and a number: about 1 MB encoded, so at least
    // 16 answers.
    constexpr int Count = 3000;
    const std::string Amps(60, '&'), Encoded = [&] {
        std::string E;
        for (char C : Amps)
            E += C == '&' ? "&amp;" : std::string(1, C);
        return E;
    }();
    for (int Part = 0; Part < Count / 500; ++Part) {
        std::string Adds = "<j type='roster'>";
        for (int I = Part * 500; I < Part * 500 + 500; ++I)
            Adds += "<add group='big'>" + Encoded + std::to_string(1000 + I) + "</add>";
        QVERIFY(Peer.Send(Adds + "</j>"));
    }
    QVERIFY(Peer.Send("<j type='roster'><get group='big'/></j>"));
    int Next = 0, Answers = 0;
    while (Next < Count) {
        QVERIFY2(Peer.Until("</j>"), qPrintable(QString("after %1 entries").arg(Next)));
        const std::string& E = Peer.Taken;
        QVERIFY(E.size() <= 64 * 1024);
        QVERIFY(E.starts_with("<j type='roster'><group name='big'>"));
        ++Answers;
        std::size_t At = 0;
        while ((At = E.find("<group name='big'>", At)) != std::string::npos) {
            const std::string Expected = "<group name='big'>" + Encoded + std::to_string(1000 + Next) + "</group>";
            QCOMPARE(E.substr(At, Expected.size()), Expected);
            At += Expected.size();
            ++Next;
        }
    }
    QCOMPARE(Next, Count);
    qInfo("%d entries in %d answers", Count, Answers);
    QVERIFY(Answers >= 16);
    QVERIFY(Peer.Echo("after") >= 0);
    QVERIFY(Peer.Taken.find("<group") == std::string::npos);
}

void TLimitsTest::valueLimits_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("answer"); // after the element, to an echo with subject "sync"
    QTest::addColumn<bool>("closes");
    const QByteArray Name64(64, 'n'), Name65(65, 'n');
    const auto Login = [](const QByteArray& User, const QByteArray& Pass, const QByteArray& Nick) {
        return "<j type='login'><user>" + User + "</user><pass>" + Pass + "</pass><nick>" + Nick + "</nick></j>";
    };
    // A login that closes gets its refusal (the answer column) first, but for
    // a nickname beyond its limit.
    const QByteArray NotAllowed = " is not allowed as a user name.";
    QTest::newRow("user name at the limit") << Login(Name64, "pw", "") << Created(Name64) << false;
    QTest::newRow("user name over it") << Login(Name65, "pw", "") << LoginNote("Login refused", Name65 + NotAllowed)
                                       << true;
    QTest::newRow("user name over it, encoded")
        << Login(QByteArray(63, 'n') + "&amp;&lt;", "pw", "")
        << LoginNote("Login refused", QByteArray(63, 'n') + "&amp;&lt;" + NotAllowed) << true;
    QTest::newRow("nickname at the limit") << Login("nick64", "pw", Name64) << Created("nick64") << false;
    QTest::newRow("nickname over it") << Login("nick65", "pw", Name65) << QByteArray() << true;
    QTest::newRow("password at the limit") << Login("pass1024", QByteArray(1024, 'p'), "") << Created("pass1024")
                                           << false;
    QTest::newRow("password over it") << Login("pass1025", QByteArray(1025, 'p'), "")
                                      << LoginNote("Login refused", "The password for pass1025 is not right.") << true;

    const QByteArray Say64k(64 * 1024, 's');
    QTest::newRow("text over the limit")
        << "<j type='message'><to>someone</to><thread>t1</thread><say>" + Say64k + "s</say></j>"
        << QByteArray::fromStdString(
               NotDelivered("t1", "The message was not sent: its text is longer than 65536 bytes.",
                            std::string(1000, 's')))
        << false;
    QTest::newRow("subject over the limit")
        << "<j type='message'><to>someone</to><thread>t2</thread><subject>" + QByteArray(1025, 's') +
               "</subject></j>"
        << QByteArray::fromStdString(
               NotDelivered("t2", "The message was not sent: its subject is longer than 1024 bytes."))
        << false;
    QTest::newRow("text at the limit to echo")
        << "<j type='message'><to>echo</to><subject>big</subject><say>" + Say64k + "</say></j>"
        << "<j type='message'><from name='echo'>echo</from><subject>Re: big</subject><thread></thread><say>" +
               Say64k + "</say><ext></ext><priority></priority></j>"
        << false;
    QTest::newRow("group name over the limit is not filed")
        << "<j type='roster'><add group='" + Name65 + "'>x</add><add group='" + Name64 +
               "'>y</add><get/></j>"
        << "<j type='roster'><group name='online'/><group name='" + Name64 + "'/></j>" << false;
    QTest::newRow("contact name over the limit is not filed")
        << "<j type='roster'><add group='g'>" + Name65 + "</add><get group='g'/><add group='g'>" + Name64 +
               "</add><get group='g'/></j>"
        << "<j type='roster'><group name='g'>" + Name64 + "</group></j>" << false;
}

// Each value limit, at it and one byte over, measured on the decoded text.
void TLimitsTest::valueLimits()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, answer);
    QFETCH(bool, closes);
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    TLink Peer(Server.Port());
    const bool IsLogin = text.startsWith("<j type='login'>");
    if (!IsLogin)
        QVERIFY(Peer.LogIn("limits"));
    QVERIFY(Peer.Send(text.toStdString() + "<j type='roster'><get group='online'/></j>"));
    if (closes) {
        QVERIFY(Peer.ClosedWithin(5000));
        QCOMPARE(QByteArray::fromStdString(Peer.Received), answer);
        return;
    }
    QVERIFY(Peer.Until("<group name='online'>echo</group></j>"));
    QCOMPARE(QByteArray::fromStdString(Peer.Taken), answer + "<j type='roster'><group name='online'>echo</group></j>");
}

// An element whose head, or a child's head, holds more than 16 attributes is
// passed over; with 16 it is read.
void TLimitsTest::attributeLimit()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    TLink Peer(Server.Port());
    QVERIFY(Peer.LogIn("attributes"));
    // Beside type, fifteen more make sixteen; '=' in quotes is no attribute.
    std::string Fifteen;
    for (int I = 0; I < 15; ++I)
        Fifteen += " a" + std::to_string(I) + "='v=w'";
    const std::string Seventeen = " b=1 c=2" + Fifteen;
    QVERIFY(Peer.Send("<j type='roster'" + Fifteen + " b=1><get/></j>"
                      "<j type='roster'><get" + Seventeen + "/></j>"
                      "<j type='roster'" + Fifteen + " b='1'/>"
                      "<j type='roster'><get/><add" + Seventeen + " group='big'>x</add></j>"
                      "<j type='roster'" + Fifteen + "><add" + Fifteen + " group='ok'>x</add><get/></j>"));
    QVERIFY(Peer.Until("</j>"));
    QCOMPARE(Peer.Taken, std::string("<j type='roster'><group name='online'/><group name='ok'/></j>"));
    // A million attributes cost the server nothing lasting.
    std::string Huge = "<j type='roster'";
    for (int I = 0; I < 200000; ++I)
        Huge += " a=1";
    QVERIFY(Peer.Send(Huge + "><get/></j>"));
    QVERIFY(Peer.Echo("after") >= 0);
    QVERIFY(Peer.Taken.find("<group") == std::string::npos);
}

QTEST_GUILESS_MAIN(TLimitsTest)
#include "tst_limits.moc"
