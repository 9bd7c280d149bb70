// The server as a process over loopback, in the corners where something
// accepted could be lost or doubled, or a user locked out by others: a kill
// after mail was collected, a peer whose last element comes with its close,
// a slow reader of kept mail, abandoned wrong passwords, a full store and a
// database that cannot be read at start-up.
#include "Peer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
const QStringList Loopback = {"--listen", "127.0.0.1", "--port", "0"};

bool LogIn(TPeer& Peer, quint16 Port)
{
    Peer.Open(Port);
    return WaitFor([&] { return Peer.Settled(); }) && Peer.HasEcho();
}

bool MakeAccount(const std::string& User, const std::string& Password, quint16 Port)
{
    TPeer P(User, Password);
    return LogIn(P, Port) && P.Voxlin.Logout() && WaitFor([&] { return P.Closed(); });
}

// One blocking loopback connection that writes raw text and keeps what it
// reads, for peers that read slowly or close at a chosen moment.
class TRaw {
public:
    // A ReceiveBuffer above 0 sets the socket's receive buffer before it
    // connects, so that a slow reader holds the server back.
    explicit TRaw(quint16 Port, int ReceiveBuffer = 0)
    {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ReceiveBuffer > 0)
            ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
        sockaddr_in A = {};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
            ::close(FFd);
            FFd = -1;
        }
    }
    ~TRaw() { Close(); }
    TRaw(const TRaw&) = delete;
    TRaw& operator=(const TRaw&) = delete;

    void Close()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }
    // Holds what is sent until the close, so that the last data and the end
    // of the stream reach the server together.
    void Cork()
    {
        const int One = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_CORK, &One, sizeof One);
    }
    bool Send(const std::string& Text)
    {
        std::size_t Done = 0;
        while (FFd >= 0 && Done < Text.size()) {
            const ssize_t N = ::send(FFd, Text.data() + Done, Text.size() - Done, MSG_NOSIGNAL);
            if (N <= 0)
                return false;
            Done += static_cast<std::size_t>(N);
        }
        return FFd >= 0;
    }
    // Reads at most Max bytes that arrive within TimeoutMs; false on a close
    // (Closed) or when nothing came.
    bool Read(int TimeoutMs, std::size_t Max = 65536)
    {
        pollfd P = {FFd, POLLIN, 0};
        if (FFd < 0 || ::poll(&P, 1, TimeoutMs) <= 0)
            return false;
        std::string Buffer(Max, '\0');
        const ssize_t N = ::recv(FFd, Buffer.data(), Max, 0);
        if (N <= 0) {
            Closed = true;
            return false;
        }
        Received.append(Buffer.data(), static_cast<std::size_t>(N));
        return true;
    }
    // Reads until the text received holds Needle.
    bool Until(const std::string& Needle, int TimeoutMs = 20000)
    {
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Received.find(Needle) == std::string::npos) {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
            if (Left.count() <= 0 || (!Read(static_cast<int>(Left.count())) && Closed))
                return false;
        }
        return true;
    }
    // Reads until the server closes; false when it has not within TimeoutMs.
    bool UntilClosed(int TimeoutMs = 20000)
    {
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (!Closed) {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
            if (Left.count() <= 0)
                return false;
            Read(static_cast<int>(Left.count()));
        }
        return true;
    }
    bool SendLogin(const std::string& User, const std::string& Password)
    {
        return Send("<j type='login'><user>" + User + "</user><pass>" + Password + "</pass><nick></nick></j>" +
                    "<j type='roster'><get group='online'/></j>");
    }
    bool LogIn(const std::string& User, const std::string& Password)
    {
        return SendLogin(User, Password) && Until("<group name='online'>echo</group></j>");
    }

    std::string Received;
    bool Closed = false;

private:
    int FFd = -1;
};

// The subjects of the complete message elements in Text, in order.
std::vector<std::string> Subjects(const std::string& Text)
{
    std::vector<std::string> Out;
    static const std::string Head = "<j type='message'>";
    std::size_t At = 0;
    while ((At = Text.find(Head, At)) != std::string::npos) {
        const std::size_t End = Text.find("</j>", At);
        if (End == std::string::npos)
            break;
        const std::size_t S = Text.find("<subject>", At);
        if (S != std::string::npos && S < End)
            Out.push_back(Text.substr(S + 9, Text.find("</subject>", S) - S - 9));
        At = End + 4;
    }
    return Out;
}

std::string Message(const std::string& To, const std::string& Subject, const std::string& Say)
{
    return "<j type='message'><to>" + To + "</to><subject>" + Subject + "</subject><say>" + Say + "</say></j>";
}
} // namespace

class TFaultsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(FDir.isValid()); }
    void collectedMailIsNotDeliveredAgain_data();
    void collectedMailIsNotDeliveredAgain();
    void lastElementWithTheClose();
    void slowReaderOfKeptMail();
    void abandonedWrongPasswords();
    void waitingAttemptsAreBounded();
    void fullStore_data();
    void fullStore();
    void unreadableAtStart_data();
    void unreadableAtStart();

private:
    QStringList OnFile(const QString& Name) const
    {
        return Loopback + QStringList{"--database", FDir.path() + "/" + Name + ".db"};
    }
    QTemporaryDir FDir;
};

// Kept mail that its reader has collected is gone for good once the reader
// has it, even when nothing else happens before a kill.
void TFaultsTest::collectedMailIsNotDeliveredAgain_data()
{
    QTest::addColumn<int>("idleMs");
    QTest::newRow("kill 200 ms after") << 200;
    QTest::newRow("kill 1 s after") << 1000;
}

void TFaultsTest::collectedMailIsNotDeliveredAgain()
{
    QFETCH(int, idleMs);
    const QStringList Arguments = OnFile(QString("collected-%1").arg(idleMs));
    {
        TServer Server;
        QVERIFY(Server.Start(Arguments));
        QVERIFY(MakeAccount("reader", "pw-r", Server.Port()));
        TPeer Sender("sender", "pw-s");
        QVERIFY(LogIn(Sender, Server.Port()));
        Sender.Voxlin.SendNote("reader", "", "", "", "kept", "text");
        QVERIFY(Sender.Sync());
        // One login and one roster request, and then nothing.
        TRaw Reader(Server.Port());
        QVERIFY(Reader.LogIn("reader", "pw-r"));
        QCOMPARE(Subjects(Reader.Received), std::vector<std::string>{"kept"});
        QTest::qWait(idleMs);
        QCOMPARE(Server.Stop(SIGKILL), -1);
    }
    TServer Server;
    QVERIFY(Server.Start(Arguments));
    TPeer Reader("reader", "pw-r");
    QVERIFY(LogIn(Reader, Server.Port()));
    QVERIFY(Reader.Sync());
    QCOMPARE(Reader.Notes.size(), std::size_t(1));
}

// A peer sends one element and closes at once, both in one segment: the
// server must see the close, so that the next message for that user is kept
// rather than written to a connection that is gone.
void TFaultsTest::lastElementWithTheClose()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    {
        TRaw Closer(Server.Port());
        QVERIFY(Closer.LogIn("closer", "pw-c"));
        Closer.Cork();
        QVERIFY(Closer.Send("<j type='status'><say type='away'>gone</say></j>"));
        Closer.Close();
    }
    QTest::qWait(1000);
    TPeer Sender("sender", "pw-s");
    QVERIFY(LogIn(Sender, Server.Port()));
    Sender.Voxlin.SendNote("closer", "", "", "", "after the close", "text");
    QVERIFY(Sender.Sync());
    QVERIFY(Sender.Notes.size() == 1); // no Not delivered: it was kept
    TPeer Again("closer", "pw-c");
    QVERIFY(LogIn(Again, Server.Port()));
    QVERIFY(Again.Sync());
    QCOMPARE(Again.Notes.size(), std::size_t(2));
    QCOMPARE(Again.Notes[0].Subject, std::string("after the close"));
}

// A reader that takes its kept mail slowly while the server is killed:
// after the restart it gets everything it had not received, in order, and
// again at most the little whose removal was not yet committed.
void TFaultsTest::slowReaderOfKeptMail()
{
    // Large enough that kernel buffers cannot hold it all.
    constexpr int Large = 120, Small = 300;
    const QStringList Arguments = OnFile("slow-reader");
    std::vector<std::string> First;
    {
        TServer Server;
        QVERIFY(Server.Start(Arguments));
        QVERIFY(MakeAccount("slow", "pw-slow", Server.Port()));
        // One after the other, from senders enough that none meets its
        // share of the mailbox (TStore::MaxNotesPerSender, MaxBytesPerSender).
        constexpr int PerSender = 84;
        for (int First = 0; First < Large + Small; First += PerSender) {
            TRaw Sender(Server.Port());
            QVERIFY(Sender.LogIn("bulk" + std::to_string(First), "pw-b"));
            std::string Batch;
            for (int I = First; I < std::min(First + PerSender, Large + Small); ++I)
                Batch += Message("slow", std::to_string(I), std::string(I < Large ? 60000 : 2000, 'x'));
            QVERIFY(Sender.Send(Batch + Message("echo", "sync", "")));
            QVERIFY(Sender.Until("<subject>Re: sync</subject>", 60000));
        }

        TRaw Reader(Server.Port(), 16 * 1024);
        QVERIFY(Reader.SendLogin("slow", "pw-slow"));
        // About 400 KB a second, so that the server holds much unsent.
        QElapsedTimer Clock;
        Clock.start();
        while (Clock.elapsed() < 1500) {
            Reader.Read(50, 4096);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        QCOMPARE(Server.Stop(SIGKILL), -1);
        QVERIFY(Reader.UntilClosed());
        First = Subjects(Reader.Received);
    }
    QVERIFY2(First.size() < std::size_t(Large + Small), "the reader was not slow enough to be caught");
    for (std::size_t I = 0; I < First.size(); ++I)
        QCOMPARE(First[I], std::to_string(I));

    TServer Server;
    QVERIFY(Server.Start(Arguments));
    TRaw Reader(Server.Port());
    QVERIFY(Reader.LogIn("slow", "pw-slow"));
    QVERIFY(Reader.Send(Message("echo", "sync", "")));
    QVERIFY(Reader.Until("<subject>Re: sync</subject>", 60000));
    std::vector<std::string> Second = Subjects(Reader.Received);
    QVERIFY(!Second.empty());
    QCOMPARE(Second.back(), std::string("Re: sync"));
    Second.pop_back();
    QVERIFY(!Second.empty());
    const int From = std::stoi(Second.front());
    // Nothing lost: the rest starts at or before the first message not received.
    QVERIFY2(From <= int(First.size()), qPrintable(QString("%1 received, kept from %2").arg(First.size()).arg(From)));
    // Doubled only what a pass had written but not yet committed as removed.
    QVERIFY2(int(First.size()) - From <= 40, qPrintable(QString("%1 doubled").arg(int(First.size()) - From)));
    QCOMPARE(int(Second.size()), Large + Small - From);
    for (std::size_t I = 0; I < Second.size(); ++I)
        QCOMPARE(Second[I], std::to_string(From + int(I)));
}

// Wrong passwords sent on connections that close at once take no place in
// the account's queue and no turn of its throttle: the owner's right password
// is answered within the throttle's 30 s.
void TFaultsTest::abandonedWrongPasswords()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    QVERIFY(MakeAccount("owner", "pw-owner", Server.Port()));
    for (int I = 0; I < 5; ++I) {
        TPeer Wrong("owner", "guess");
        Wrong.Open(Server.Port());
        QVERIFY(WaitFor([&] { return Wrong.Closed(); }));
        QCOMPARE(Wrong.LoginNotes.size(), std::size_t(1));
        QCOMPARE(Wrong.LoginNotes[0].Message, std::string("The password for owner is not right."));
    }
    for (int I = 0; I < 6; ++I) {
        TRaw Abandoned(Server.Port());
        QVERIFY(Abandoned.SendLogin("owner", "guess-" + std::to_string(I)));
    }
    QElapsedTimer Clock;
    Clock.start();
    TPeer Owner("owner", "pw-owner");
    Owner.Open(Server.Port());
    QVERIFY(WaitFor([&] { return Owner.Settled(); }, 35000));
    QVERIFY(Owner.HasEcho());
    QVERIFY2(Clock.elapsed() < 30000, qPrintable(QString::number(Clock.elapsed())));
}

// Attempts that stay open wait in the account's queue, at most four of them
// while the account is under the throttle; one beyond is refused at once and
// told why.
void TFaultsTest::waitingAttemptsAreBounded()
{
    TServer Server;
    QVERIFY(Server.Start(Loopback));
    QVERIFY(MakeAccount("target", "pw-t", Server.Port()));
    // Without the throttle there is no bound: six devices of the owner log
    // in at once.
    {
        std::vector<std::unique_ptr<TRaw>> Devices;
        for (int I = 0; I < 6; ++I) {
            Devices.push_back(std::make_unique<TRaw>(Server.Port()));
            QVERIFY(Devices.back()->SendLogin("target", "pw-t"));
        }
        for (const std::unique_ptr<TRaw>& Device : Devices)
            QVERIFY(Device->Until("<group name='online'>echo</group></j>"));
    }
    for (int I = 0; I < 5; ++I) {
        TRaw Wrong(Server.Port());
        QVERIFY(Wrong.SendLogin("target", "guess"));
        QVERIFY(Wrong.UntilClosed());
    }
    // One attempt runs (waiting for the throttle), four wait, two are refused.
    std::vector<std::unique_ptr<TRaw>> Open;
    for (int I = 0; I < 7; ++I) {
        Open.push_back(std::make_unique<TRaw>(Server.Port()));
        QVERIFY(Open.back()->SendLogin("target", "guess"));
    }
    const QRegularExpression Throttled("<subject>Login refused</subject><thread></thread><say>Too many wrong "
                                       "passwords for target: try again in [1-9][0-9]* s\\.</say>");
    // Within 5 s the refused two are told at once, and the throttle (1 s,
    // then 2 s) answers the first two that waited.
    QElapsedTimer Clock;
    Clock.start();
    while (Clock.elapsed() < 5000)
        for (const std::unique_ptr<TRaw>& Link : Open)
            if (!Link->Closed)
                Link->Read(1);
    int Refused = 0, Wrong = 0;
    for (const std::unique_ptr<TRaw>& Link : Open) {
        Refused += Link->Closed && QString::fromStdString(Link->Received).contains(Throttled);
        Wrong += Link->Closed && Link->Received.find("The password for target is not right.") != std::string::npos;
    }
    QCOMPARE(Refused, 2);
    QCOMPARE(Wrong, 2);
}

// A store that cannot grow: mail that cannot be kept is refused with a
// notice that quotes it, users who are online go on chatting, and once the
// store has room again (mail collected) it keeps mail again by itself;
// nothing committed before is lost.
void TFaultsTest::fullStore_data()
{
    QTest::addColumn<bool>("filesystem");
    QTest::newRow("page limit") << false;
    QTest::newRow("small filesystem") << true;
}

void TFaultsTest::fullStore()
{
    QFETCH(bool, filesystem);
    // A 4 MB tmpfs, where the test may mount one; its filler file leaves
    // room for a few messages and is removed to make room again.
    struct TMount {
        QTemporaryDir Dir;
        bool Mounted = false;
        ~TMount()
        {
            if (Mounted)
                QProcess::execute("umount", {"-l", Dir.path()});
        }
    } Mount;
    QStringList Arguments = OnFile("full-pages") + QStringList{"--test-max-pages", "64"};
    if (filesystem) {
        QProcess P;
        P.start("mount", {"-t", "tmpfs", "-o", "size=4m", "tmpfs", Mount.Dir.path()});
        if (::geteuid() != 0 || !P.waitForFinished(10000) || P.exitCode() != 0)
            QSKIP("mounting a small filesystem needs root (mount -t tmpfs)");
        Mount.Mounted = true;
        Arguments = Loopback + QStringList{"--database", Mount.Dir.path() + "/full.db"};
    }
    const QString Filler = Mount.Dir.path() + "/filler";
    std::vector<std::string> Kept;
    {
        TServer Server;
        QVERIFY(Server.Start(Arguments));
        QVERIFY(MakeAccount("carol", "pw-c", Server.Port()));
        TPeer Alice("alice", "pw-a"), Bob("bob", "pw-b");
        QVERIFY(LogIn(Alice, Server.Port()) && LogIn(Bob, Server.Port()));
        if (filesystem) {
            struct statvfs Fs = {};
            QVERIFY(::statvfs(qPrintable(Mount.Dir.path()), &Fs) == 0);
            const qint64 Free = qint64(Fs.f_bavail) * qint64(Fs.f_frsize);
            QFile F(Filler);
            QVERIFY(F.open(QIODevice::WriteOnly));
            QCOMPARE(F.write(QByteArray(Free - 400 * 1024, 'f')), Free - 400 * 1024);
        }
        const std::string Text = "start of the text " + std::string(60000, 'x');
        // A round trip through echo; two of them, since a notice for a batch
        // that fails at its commit comes after what that pass wrote.
        int Rounds = 0;
        const auto Round = [&] {
            const std::string Tag = "sync-" + std::to_string(++Rounds);
            const std::string Answer = "Re: " + Tag;
            const std::size_t From = Alice.Notes.size();
            Alice.Voxlin.SendNote("echo", "", "", "", Tag, "");
            return WaitFor([&] {
                for (std::size_t N = From; N < Alice.Notes.size(); ++N)
                    if (Alice.Notes[N].Subject == Answer)
                        return true;
                return false;
            });
        };
        const TNote* Refused = nullptr;
        for (int I = 0; I < 20 && !Refused; ++I) {
            const std::size_t Before = Alice.Notes.size();
            Alice.Voxlin.SendNote("carol", "", "th-" + std::to_string(I), "", "m" + std::to_string(I), Text);
            Kept.push_back("m" + std::to_string(I));
            QVERIFY(Round() && Round());
            for (std::size_t N = Before; N < Alice.Notes.size(); ++N)
                if (Alice.Notes[N].Subject == "Not delivered")
                    Refused = &Alice.Notes[N];
        }
        // The last one was refused; the room left held a few.
        QVERIFY(Refused && Kept.size() >= 2);
        Kept.pop_back();
        QCOMPARE(Refused->From, std::string("voxlin-server"));
        QCOMPARE(Refused->Thread, "th-" + std::to_string(Kept.size()));
        QCOMPARE(Refused->Message, "The server cannot keep messages just now.\r\n\r\n" + Text.substr(0, 1000));

        // Between users who are online nothing needs the disk.
        Alice.Voxlin.SendNote("bob", "", "", "", "still chatting", "hi");
        QVERIFY(WaitFor([&] { return !Bob.Notes.empty(); }));
        QCOMPARE(Bob.Notes[0].Subject, std::string("still chatting"));

        // Room comes back (the filler goes, or Carol's collected mail frees
        // its pages), and the store keeps mail again.
        if (filesystem)
            QVERIFY(QFile::remove(Filler));
        {
            TPeer Carol("carol", "pw-c");
            QVERIFY(LogIn(Carol, Server.Port()));
            QVERIFY(Carol.Sync());
            std::vector<std::string> Got;
            for (const TNote& N : Carol.Notes)
                Got.push_back(N.Subject);
            Got.pop_back(); // Re: sync
            QCOMPARE(Got, Kept);
            QVERIFY(Carol.Voxlin.Logout());
            QVERIFY(WaitFor([&] { return Carol.Closed(); }));
        }
        const std::size_t Before = Alice.Notes.size();
        Alice.Voxlin.SendNote("carol", "", "", "", "after", "kept again");
        QVERIFY(Round() && Round());
        QCOMPARE(Alice.Notes.size(), Before + 2);
        QCOMPARE(Server.Stop(SIGKILL), -1);
    }
    TServer Server;
    QVERIFY(Server.Start(Arguments.mid(0, 6)));
    TPeer Carol("carol", "pw-c");
    QVERIFY(LogIn(Carol, Server.Port()));
    QVERIFY(Carol.Sync());
    QCOMPARE(Carol.Notes.size(), std::size_t(2));
    QCOMPARE(Carol.Notes[0].Subject, std::string("after"));
}

// A database whose accounts or rosters cannot be read: the server refuses to
// start, saying why, rather than start without them.
void TFaultsTest::unreadableAtStart_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("message");
    QTest::newRow("accounts") << "accounts" << "cannot read the accounts";
    QTest::newRow("roster") << "roster" << "cannot read the rosters";
}

void TFaultsTest::unreadableAtStart()
{
    QFETCH(QString, table);
    QFETCH(QString, message);
    const QString File = FDir.path() + "/unreadable-" + table + ".db";
    {
        TServer Server;
        QVERIFY(Server.Start(Loopback + QStringList{"--database", File}));
        QVERIFY(MakeAccount("someone", "pw", Server.Port()));
        QCOMPARE(Server.Stop(SIGTERM), 0);
    }
    // Everything into the main file, then the table's first page broken.
    qint64 Offset = 0;
    {
        QSqlDatabase Db = QSqlDatabase::addDatabase("QSQLITE", "inspect-" + table);
        Db.setDatabaseName(File);
        QVERIFY(Db.open());
        QSqlQuery Q(Db);
        QVERIFY(Q.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        QVERIFY(Q.exec("PRAGMA journal_mode = DELETE"));
        QVERIFY(Q.exec("PRAGMA page_size") && Q.next());
        const qint64 PageSize = Q.value(0).toLongLong();
        QVERIFY(Q.exec("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'") && Q.next());
        Offset = (Q.value(0).toLongLong() - 1) * PageSize;
        Q.finish();
        Db.close();
    }
    QSqlDatabase::removeDatabase("inspect-" + table);
    QFile F(File);
    QVERIFY(F.open(QIODevice::ReadWrite) && F.seek(Offset));
    F.write(QByteArray(16, '\xEE'));
    F.close();

    QProcess P;
    P.start(VOXLIN_SERVER_PATH, Loopback + QStringList{"--database", File});
    QVERIFY(P.waitForFinished(20000));
    QCOMPARE(P.exitCode(), 1);
    const QString Err = QString::fromUtf8(P.readAllStandardError());
    QVERIFY2(Err.startsWith("voxlin-server: cannot open the database " + File + ": " + message), qPrintable(Err));
}

QTEST_GUILESS_MAIN(TFaultsTest)
#include "tst_faults.moc"
