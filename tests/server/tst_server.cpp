// The server, started as a process on a free loopback port, driven over real
// TCP by the protocol engine itself and by raw sockets.
#include "Peer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace {
// The length is passed along, so a NUL inside the text does not cut it short.
QByteArray Bytes(const std::string& Text) { return QByteArray(Text.data(), static_cast<qsizetype>(Text.size())); }

// A socket that writes exactly what it is told and keeps what it receives.
class TRaw {
public:
    // Received grows only while the socket's events are handled, as inside WaitFor or a blocking
    // socket call. The lambda keeps this, so a TRaw must stay where it was made; a test that needs
    // many holds them by unique_ptr.
    TRaw() { QObject::connect(&Socket, &QTcpSocket::readyRead, [this] { Received += Socket.readAll(); }); }
    // Blocks for up to 20 s and returns false when no connection came about.
    bool Open(quint16 Port)
    {
        Socket.connectToHost(QHostAddress::LocalHost, Port);
        return Socket.waitForConnected(20000);
    }
    // Only queues the bytes: they leave when the event loop runs or a waitFor call on the socket
    // pushes them out.
    void Send(const QByteArray& Text) { Socket.write(Text); }
    // Logs in and returns with Received holding nothing of the login's answers. A login has no
    // answer of its own on success, so a roster request goes with it, and its listing shows that
    // the login was accepted. Received must be empty before the call, since the answers are
    // compared from its first byte.
    bool LogIn(const QByteArray& User, const QByteArray& Password)
    {
        Send("<j type='login'><user>" + User + "</user><pass>" + Password + "</pass><nick></nick></j>" +
             "<j type='roster'><get group='online'/></j>");
        // A new account's login is answered first by the server's notice of it.
        const QByteArray Created = "<j type='message'><from name='Voxlin server'>voxlin-server</from>"
                                   "<subject>Account created</subject>";
        // Waits for enough bytes to tell the notice from the listing. The notice's opening is 99
        // bytes and the listing 54, so the wait is met early only for a new account; the callers
        // here pass names from NewUser.
        WaitFor([&] { return Received.size() >= Created.size() || Closed(); });
        // Cuts the notice off through its closing tag, 4 being the length of "</j>", so that the
        // listing stands first for Take. The comparison with 0 is always true and only gives && a
        // bool.
        if (Received.startsWith(Created))
            WaitFor([&] { return Received.contains("</j>") || Closed(); }) &&
                Received.remove(0, Received.indexOf("</j>") + 4).size() >= 0;
        return Take("<j type='roster'><group name='online'>echo</group></j>");
    }
    // Waits for Text.size() bytes and takes them; true when they equal Text.
    bool Take(const QByteArray& Text)
    {
        // A timeout leaves Received as it was. A closed connection ends the wait early, and the
        // text then fails the comparison below if it is too short.
        if (!WaitFor([&] { return Received.size() >= Text.size() || Closed(); }))
            return false;
        // left() gives whatever there is when fewer bytes came, so a short answer shows up in the
        // warning.
        const QByteArray Got = Received.left(Text.size());
        // The bytes are taken even when they differ; anything after them stays for the next Take,
        // so answers can be checked one after another.
        Received.remove(0, Got.size());
        if (Got != Text)
            qWarning("received %s\nexpected %s", Got.constData(), Text.constData());
        return Got == Text;
    }
    // Also true of a socket that was never opened, so it means something only after Open.
    bool Closed() const { return Socket.state() == QAbstractSocket::UnconnectedState; }

    QTcpSocket Socket;
    // What has arrived and has not been taken yet; tests also look into it directly to see that
    // nothing came.
    QByteArray Received;
};

// The version is joined in from the build's macro, so the expected bytes follow a version change
// by themselves.
const QByteArray ConnectionAnswer =
    "<j type='connection'><ver>voxlin-server " VOXLIN_VERSION "</ver><protocol>19981001</protocol></j>";
const QByteArray OnlineAnswer = "<j type='roster'><group name='online'>echo</group></j>";
} // namespace

namespace QTest {
// Lets a failed QCOMPARE print both notes. QTest frees the returned text with delete[], so it has
// to come from new[].
template <> char* toString(const TNote& N) { return DescribeNote(N); }
} // namespace QTest

// Most tests share one server process, so accounts, rosters and mailboxes outlive the test that
// made them, and each test takes new user names. Tests of the command line, of the port and of
// stopping start processes of their own. QTest runs the slots in the order declared, with
// initTestCase first and cleanupTestCase last, and calls a slot once for each row of its _data
// function.
class TServerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void commandLineErrors_data();
    void commandLineErrors();
    void portInUse();
    void defaultAddressAndPort();
    void helpText();
    void stopsOnSignal_data();
    void stopsOnSignal();

    void loginAndConnectionAnswer();
    void rosterFetchCycle();
    void rosterAnswersOnTheWire();
    void addToRoster();
    void messageBetweenConnectedUsers();
    void largeMessageInSmallPieces();
    void messageToOfflineUser();
    void storedMessagesAreLimited();
    void strangerFillsOnlyItsShare_data();
    void strangerFillsOnlyItsShare();
    void echoContact();
    void wrongPasswordIsRefused();
    void logoutClosesTheConnection();
    void badPeerIsDropped_data();
    void badPeerIsDropped();
    void unknownTypeIsIgnored();
    void manyConnectionsAtOnce();
    void cleanupTestCase();

private:
    TServer FServer;
    // Never reset, so a name is not given out twice in one run, whichever test asks.
    int FUsers = 0;
    // The number is shared by all stems: "alice" and then "bob" give alice1 and bob2. Stems should
    // not end in a digit, or two of them could meet in one name.
    std::string NewUser(const char* Stem) { return Stem + std::to_string(++FUsers); }
};

// When this fails, QTest runs none of the tests.
void TServerTest::initTestCase() { QVERIFY(FServer.Start()); }

void TServerTest::cleanupTestCase()
{
    // Read before the stop, so the search covers the output up to that point. Test passwords begin
    // with "pw-" so that one search finds them; the other words are pieces of the passwords in
    // wrongPasswordIsRefused. A new test should keep to the prefix or add its password here.
    const QByteArray Output = FServer.Output();
    QCOMPARE(FServer.Stop(SIGTERM), 0);
    // No password typed in any test appears in what the server printed.
    for (const char* Secret : {"pw-", "s3cr&t", "wrong", "right"})
        QVERIFY2(!Output.contains(Secret), Output.constData());
}

void TServerTest::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("port not a number") << QStringList{"--port", "abc"} << "invalid port 'abc'";
    // One more than 65535, the largest TCP port.
    QTest::newRow("port too large") << QStringList{"--port", "65536"} << "invalid port '65536'";
    QTest::newRow("port negative") << QStringList{"--port", "-1"} << "invalid port '-1'";
    QTest::newRow("address not an address") << QStringList{"--listen", "nowhere"} << "invalid address 'nowhere'";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << "Unknown option 'frobnicate'";
    QTest::newRow("missing value") << QStringList{"--port"} << "Missing value after '--port'";
    // The port given is valid, so the stray word is the only thing to complain about.
    QTest::newRow("stray argument") << QStringList{"--port", "0", "extra"} << "unexpected argument 'extra'";
    QTest::newRow("unknown log level") << QStringList{"--log-level", "loud"} << "invalid level 'loud' for --log-level";
    QTest::newRow("unknown registration") << QStringList{"--registration", "maybe"}
                                          << "invalid value 'maybe' for --registration";
}

void TServerTest::commandLineErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess P;
    P.start(VOXLIN_SERVER_PATH, arguments);
    // A server that accepted the arguments would go on running and fail here after 20 s.
    QVERIFY(P.waitForFinished(20000));
    // Checked first because an exit code means nothing after a crash.
    QCOMPARE(P.exitStatus(), QProcess::NormalExit);
    QVERIFY(P.exitCode() != 0);
    const QString Err = QString::fromUtf8(P.readAllStandardError());
    // Exactly one line: no usage text and no second message may follow the error.
    QCOMPARE(Err.count('\n'), 1);
    QVERIFY2(Err.startsWith("voxlin-server: ") && Err.contains(message), qPrintable(Err));
    QVERIFY(P.readAllStandardOutput().isEmpty());
}

void TServerTest::portInUse()
{
    QTcpServer Holder;
    // Port 0 lets the system choose a free port. Holder keeps it until the test returns, so the
    // server is sure to find it taken.
    QVERIFY(Holder.listen(QHostAddress::LocalHost, 0));
    const QString Port = QString::number(Holder.serverPort());
    QProcess P;
    P.start(VOXLIN_SERVER_PATH, {"--port", Port, "--memory"});
    QVERIFY(P.waitForFinished(20000));
    QVERIFY(P.exitCode() != 0);
    const QString Err = QString::fromUtf8(P.readAllStandardError());
    QCOMPARE(Err.count('\n'), 1);
    // No --listen is given, so the message also shows the default address. The system's own reason
    // follows the last colon and is not compared, as its wording varies.
    QVERIFY2(Err.startsWith("voxlin-server: cannot listen on 127.0.0.1:" + Port + ": "), qPrintable(Err));
}

void TServerTest::defaultAddressAndPort()
{
    {
        // The block closes the probe before the server starts; left open, it would hold the very
        // port the server needs. A port in use by something else skips the test instead of failing
        // it.
        QTcpServer Probe;
        if (!Probe.listen(QHostAddress::LocalHost, 5222))
            QSKIP("127.0.0.1:5222 is taken on this machine");
    }
    QProcess P;
    P.start(VOXLIN_SERVER_PATH, QStringList{"--memory"});
    QVERIFY(P.waitForStarted());
    // A server that exits early ends the wait at once, and the comparison below then shows what it
    // printed, if anything.
    QVERIFY(WaitFor([&] { return P.canReadLine() || P.state() == QProcess::NotRunning; }, 20000));
    QCOMPARE(P.readLine(), QByteArray("voxlin-server: listening on 127.0.0.1:5222\n"));
    // Sends SIGTERM on Unix, so the exit code of 0 below means the server handled the signal and
    // ended by itself.
    P.terminate();
    QVERIFY(P.waitForFinished(20000));
    QCOMPARE(P.exitCode(), 0);
}

void TServerTest::helpText()
{
    QProcess P;
    P.start(VOXLIN_SERVER_PATH, {"--help"});
    QVERIFY(P.waitForFinished(20000));
    QCOMPARE(P.exitCode(), 0);
    // simplified() turns line breaks and runs of spaces into single spaces, so a phrase is found
    // wherever the help text was wrapped.
    const QString Help = QString::fromUtf8(P.readAllStandardOutput()).simplified();
    for (const char* Part : {"--listen <ADDRESS>", "--port <N>", "default 127.0.0.1", "default 5222",
                             "--database <PATH>", "--memory", "--test-low-hash-cost", "Meant for tests only",
                             "survive a restart"})
        QVERIFY2(Help.contains(QLatin1String(Part)), Part);
}

void TServerTest::stopsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("logins"); // new accounts hashing at the real cost as the signal comes
    QTest::newRow("SIGINT") << int(SIGINT) << 0;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 0;
    QTest::newRow("SIGINT during a login flood") << int(SIGINT) << 200;
    QTest::newRow("SIGTERM during a login flood") << int(SIGTERM) << 200;
}

// The server ends promptly, also while its password pool is busy: it does not
// wait for the hashes queued there (200 of them at the real cost take well over
// 10 s on the pool). It ends in tens of milliseconds when the machine is idle;
// the bound leaves room for a machine loaded by other tests.
void TServerTest::stopsOnSignal()
{
    // Uses a server of its own, since the shared one must live on for the tests that follow.
    QFETCH(int, signal);
    QFETCH(int, logins);
    TServer Server;
    // Without a flood the cheap hash saves time; with one the real cost is needed, or the pool
    // would be done before the signal comes.
    Server.LowHashCost = logins == 0;
    QVERIFY(Server.Start());
    // A logged-in connection that stays idle, to see at the end that stopping closes it.
    TPeer Peer(NewUser("sig"), "pw-sig");
    Peer.Open(Server.Port());
    QVERIFY(WaitFor([&] { return Peer.HasEcho(); }));
    std::vector<std::unique_ptr<TRaw>> Flood;
    for (int I = 0; I < logins; ++I) {
        Flood.push_back(std::make_unique<TRaw>());
        QVERIFY(Flood.back()->Open(Server.Port()));
        Flood.back()->Send("<j type='login'><user>" + Bytes(NewUser("flood")) +
                           "</user><pass>pw</pass><nick></nick></j><j type='roster'><get group='online'/></j>");
    }
    // Once one of them is answered, the rest are hashing or waiting for it.
    if (logins > 0)
        QVERIFY(WaitFor([&] {
            // Any byte will do, as a new account's first answer is the server's notice. Waiting
            // for all of them would leave no hash running when the signal comes.
            return std::any_of(Flood.begin(), Flood.end(), [](const auto& R) { return !R->Received.isEmpty(); });
        }));
    // Started after the logins, so that only the stop is measured.
    QElapsedTimer Clock;
    Clock.start();
    QCOMPARE(Server.Stop(signal), 0);
    const qint64 Ms = Clock.elapsed();
    qInfo("exit %lld ms after the signal", static_cast<long long>(Ms));
    // A sanitized server's allocator makes every 64 MiB hash, and the event
    // loop beside it, many times slower; there the bound only checks that it
    // ends.
    QVERIFY2(Ms < (Sanitized && logins > 0 ? 15000 : 5000), qPrintable(QString::number(Ms)));
    QVERIFY(WaitFor([&] { return Peer.Closed(); }));
    // Nothing was printed after the listening line but the log's lines at
    // info, the last of them the stop.
    const QByteArray Log = Server.Output();
    QVERIFY2(!Log.contains(": error:") && !Log.contains(": warning:"), Log.constData());
    // The two lines are searched for as one text, so a line logged between them would fail the
    // test.
    QVERIFY2(Log.contains(QByteArray("voxlin-server: info: stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                          "\nvoxlin-server: info: stopped\n"),
             Log.constData());
}

void TServerTest::loginAndConnectionAnswer()
{
    TPeer Peer(NewUser("alice"), "pw-alice", "Al");
    Peer.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return !Peer.ServerInfo.empty(); }));
    QCOMPARE(Peer.ServerInfo.size(), std::size_t(1));
    // The engine splits the answer into version and protocol; the raw socket below checks the
    // exact bytes that this hides.
    QCOMPARE(Peer.ServerInfo[0].first, std::string("voxlin-server " VOXLIN_VERSION));
    QCOMPARE(Peer.ServerInfo[0].second, std::string("19981001"));

    TRaw Raw;
    QVERIFY(Raw.Open(FServer.Port()));
    // Sent without a login: this request is answered before one, unlike a roster request, which
    // closes the connection.
    Raw.Send("<j type='connection'><type>client</type><ver>x</ver><protocol>19981001</protocol></j>");
    QVERIFY(Raw.Take(ConnectionAnswer));
}

void TServerTest::rosterFetchCycle()
{
    TPeer Peer(NewUser("cycle"), "pw-cycle");
    Peer.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Peer.RosterUpdates > 0; }));
    QCOMPARE(Peer.Groups(), TStringList{"online"});
    QCOMPARE(Peer.Users("online"), TStringList{"echo"});

    // The batch's first request, for the empty-named head, gets no answer, so
    // the cycle ends after one round: a round trip later nothing more came.
    Peer.Voxlin.SendNote("echo", "", "", "", "sentinel", "");
    // Answers on one connection keep their order, so a second roster answer would have been
    // counted before echo's note arrived.
    QVERIFY(WaitFor([&] { return !Peer.Notes.empty(); }));
    QCOMPARE(Peer.RosterUpdates, 1);
    QCOMPARE(Peer.Groups(), TStringList{"online"});
}

void TServerTest::rosterAnswersOnTheWire()
{
    TRaw Raw;
    QVERIFY(Raw.Open(FServer.Port()));
    QVERIFY(Raw.LogIn(Bytes(NewUser("wire")), "pw-wire"));

    // An empty element in either spelling, without a group attribute, asks for the names of the
    // groups and not for their users.
    Raw.Send("<j type='roster'><get/></j>");
    QVERIFY(Raw.Take("<j type='roster'><group name='online'/></j>"));
    Raw.Send("<j type='roster'><get></get></j>");
    QVERIFY(Raw.Take("<j type='roster'><group name='online'/></j>"));

    // None of these is a listing request, and none names a group with
    // entries: no answer at all. The answer to the last request shows that
    // nothing came before it.
    Raw.Send("<j type='roster'><get group=''/></j>"
             "<j type='roster'><get group=\"\" /></j>"
             "<j type='roster'><get group='nobody'/></j>"
             "<j type='roster'><get group='Online'/></j>"
             "<j type='roster'><get group='online'/></j>");
    QVERIFY(Raw.Take(OnlineAnswer));

    // Groups and users are filed in order, each once; names are decoded on
    // the way in and encoded on the way out.
    Raw.Send("<j type='roster'><add group='Work &amp; Play'>bob</add></j>"
             "<j type='roster'><add group='Work &amp; Play'>a&lt;b&gt;&apos;c</add></j>"
             "<j type='roster'><add group='Work &amp; Play'>bob</add></j>"
             "<j type='roster'><add group='it&apos;s'>bob</add></j>"
             "<j type='roster'><add group=''>nobody</add><add group='empty'></add></j>"
             "<j type='roster'><get/></j>"
             "<j type='roster'><get group='Work &amp; Play'/></j>");
    // bob was added twice to the first group and is listed once. Neither the empty group name nor
    // the group "empty", whose user was empty, left a trace. An apostrophe is encoded inside an
    // attribute, as in it&apos;s, but stays plain in an element's text.
    QVERIFY(Raw.Take("<j type='roster'><group name='online'/><group name='Work &amp; Play'/>"
                     "<group name='it&apos;s'/></j>"
                     "<j type='roster'><group name='Work &amp; Play'>bob</group>"
                     "<group name='Work &amp; Play'>a&lt;b&gt;'c</group></j>"));
}

void TServerTest::addToRoster()
{
    const std::string User = NewUser("adder");
    // Holds characters that end or escape something in markup and in quoted strings, so a missing
    // encoding at any step changes the name.
    const std::string Group = "Friends & <Co> 'x' \"y\" \\z";
    const std::string Contact = "bob & <b> 'c'";
    {
        // The block ends this connection, so the login after it can get the roster only from the
        // server.
        TPeer Peer(User, "pw-adder");
        Peer.Open(FServer.Port());
        QVERIFY(WaitFor([&] { return Peer.HasEcho(); }));
        Peer.Voxlin.AddToRoster(Group, Contact);
        QVERIFY(WaitFor([&] { return !Peer.Users(Group).empty(); }));
        QCOMPARE(Peer.Users(Group), TStringList{Contact});
        QCOMPARE(Peer.Groups(), (TStringList{"online", Group}));
        // Adding the same contact again must change nothing: had it been filed twice, the contact
        // would stand in the list a second time beside or before carol.
        Peer.Voxlin.AddToRoster(Group, Contact);
        Peer.Voxlin.AddToRoster(Group, "carol");
        QVERIFY(WaitFor([&] { return Peer.Users(Group).size() == 2; }));
        QCOMPARE(Peer.Users(Group), (TStringList{Contact, "carol"}));
    }
    // The roster belongs to the account: a new login fetches it whole.
    TPeer Again(User, "pw-adder");
    Again.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Again.Users(Group).size() == 2 && Again.HasEcho(); }));
    QCOMPARE(Again.Groups(), (TStringList{"online", Group}));
    QCOMPARE(Again.Users(Group), (TStringList{Contact, "carol"}));
}

void TServerTest::messageBetweenConnectedUsers()
{
    const std::string Alice = NewUser("alice"), Bob = NewUser("bob");
    // Bob is connected twice under one account with different nicks, to see that both connections
    // get the message and which nick a reply carries.
    TPeer A(Alice, "pw-a", "Al & 'Co'"), B1(Bob, "pw-b", "Bobby"), B2(Bob, "pw-b", "Bob on the phone");
    for (TPeer* P : {&A, &B1, &B2})
        P->Open(FServer.Port());
    QVERIFY(WaitFor([&] { return A.HasEcho() && B1.HasEcho() && B2.HasEcho(); }));

    // The text closes its own elements and adds a roster request, which must arrive as plain text.
    // The "&lt;" at its end is meant literally and would turn into "<" if it were decoded twice.
    const std::string Text = "line 1\nline 2 </say></j><j type='roster'><add group='x'>eve</add></j> \\ \"q\" &lt;";
    A.Voxlin.SendNote(Bob, "Bobby", "thread <1> & 'a'", "5", "Hi & <you>", Text);
    // The sender's nick comes along with the user name, and the line break sent as \n arrives as
    // \r\n.
    const TNote Expected{Alice,
                         "Al & 'Co'",
                         "",
                         "thread <1> & 'a'",
                         "5",
                         "Hi & <you>",
                         "line 1\r\nline 2 </say></j><j type='roster'><add group='x'>eve</add></j> \\ \"q\" &lt;"};
    QVERIFY(WaitFor([&] { return !B1.Notes.empty() && !B2.Notes.empty(); }));
    // Compared as whole lists, so a second copy on either connection fails too.
    QCOMPARE(B1.Notes, std::vector<TNote>{Expected});
    QCOMPARE(B2.Notes, std::vector<TNote>{Expected});

    B1.Voxlin.SendNote(Alice, "", "t", "1", "re", "back");
    QVERIFY(WaitFor([&] { return !A.Notes.empty(); }));
    // The nick is that of the connection that wrote, "Bobby", and not that of Bob's other one.
    QCOMPARE(A.Notes, (std::vector<TNote>{{Bob, "Bobby", "", "t", "1", "re", "back"}}));
    QCOMPARE(B1.Notes.size(), std::size_t(1));
    QCOMPARE(B1.Users("x"), TStringList{});
}

void TServerTest::largeMessageInSmallPieces()
{
    const std::string Bob = NewUser("bob");
    TPeer B(Bob, "pw-b");
    B.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return B.HasEcho(); }));
    TRaw Sender;
    QVERIFY(Sender.Open(FServer.Port()));
    const QByteArray Name = Bytes(NewUser("sender"));
    QVERIFY(Sender.LogIn(Name, "pw-s"));

    // The longest text a message may carry, measured decoded: five times as
    // long on the wire.
    QByteArray Say;
    // 65,536 times 5 bytes give 327,680 bytes on the wire for 65,536 decoded.
    for (int I = 0; I < 64 * 1024; ++I)
        Say += "&amp;";
    const QByteArray Element = "<j type='message'><to>" + Bytes(Bob) + "</to><subject>big</subject><say>" + Say +
                               "</say></j>";
    // Pieces of 1000 bytes cut through tags and through "&amp;" alike, so the server has to carry
    // a half-read element over from one read to the next. mid() makes the last piece as short as
    // it needs to be.
    for (qsizetype At = 0; At < Element.size(); At += 1000) {
        Sender.Send(Element.mid(At, 1000));
        // Pushes each piece out before the next is queued; otherwise the socket would gather them
        // into large writes.
        QVERIFY(Sender.Socket.waitForBytesWritten(20000));
    }
    QVERIFY(WaitFor([&] { return !B.Notes.empty(); }));
    QCOMPARE(B.Notes[0].From, Name.toStdString());
    QCOMPARE(B.Notes[0].Subject, std::string("big"));
    QCOMPARE(B.Notes[0].Message, std::string(64 * 1024, '&'));
}

void TServerTest::messageToOfflineUser()
{
    const std::string Alice = NewUser("alice"), Carol = NewUser("carol");
    {
        // The first login creates the account, and leaving the block disconnects it, so the
        // messages below find Carol known but offline.
        TPeer C(Carol, "pw-c");
        C.Open(FServer.Port());
        QVERIFY(WaitFor([&] { return C.HasEcho(); }));
    }
    TPeer A(Alice, "pw-a", "Al");
    A.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return A.HasEcho(); }));
    A.Voxlin.SendNote(Carol, "", "t1", "1", "first", "one");
    A.Voxlin.SendNote(Carol, "", "t2", "2", "second", "two\nlines");
    // A round trip through echo makes sure both have reached the server.
    A.Voxlin.SendNote("echo", "", "", "", "sync", "");
    QVERIFY(WaitFor([&] { return !A.Notes.empty(); }));

    {
        TPeer C(Carol, "pw-c");
        C.Open(FServer.Port());
        QVERIFY(WaitFor([&] { return C.Notes.size() >= 2 && C.HasEcho(); }));
        // What was stored keeps the nick, thread and order of sending, just as a direct delivery
        // would.
        QCOMPARE(C.Notes, (std::vector<TNote>{{Alice, "Al", "", "t1", "1", "first", "one"},
                                              {Alice, "Al", "", "t2", "2", "second", "two\r\nlines"}}));
    }
    // Delivered once: the next login finds nothing waiting.
    TPeer Again(Carol, "pw-c");
    Again.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Again.HasEcho(); }));
    // Anything still waiting would have come before echo's answer, so a single note means the
    // mailbox was empty.
    Again.Voxlin.SendNote("echo", "", "", "", "sync", "");
    QVERIFY(WaitFor([&] { return !Again.Notes.empty(); }));
    QCOMPARE(Again.Notes.size(), std::size_t(1));
    QCOMPARE(Again.Notes[0].From, std::string("echo"));
}

void TServerTest::storedMessagesAreLimited()
{
    constexpr int Senders = 10, Share = 100; // ten shares fill a mailbox of 1000
    const std::string Dave = NewUser("dave");
    {
        TPeer D(Dave, "pw-d");
        D.Open(FServer.Port());
        QVERIFY(WaitFor([&] { return D.HasEcho(); }));
    }
    // Each round logs in a new account, as one sender alone could not fill the mailbox.
    for (int S = 0; S < Senders; ++S) {
        TPeer A(NewUser("sender"), "pw-s");
        A.Open(FServer.Port());
        QVERIFY(WaitFor([&] { return A.HasEcho(); }));
        // The subjects run from 1 to 1000 across the senders: the first sends 1 to 100, the tenth
        // 901 to 1000. The order is checked by them later.
        for (int I = 1; I <= Share; ++I)
            A.Voxlin.SendNote(Dave, "", "", "", std::to_string(S * Share + I), "");
        QVERIFY(A.Sync());
        QCOMPARE(A.Notes.size(), std::size_t(1)); // only echo's answer: all kept
    }
    // An eleventh sender, with nothing of its own share used, so the refusals can come only from
    // the full mailbox.
    TPeer A(NewUser("sender"), "pw-s");
    A.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return A.HasEcho(); }));
    for (int I = 1; I <= 2; ++I)
        A.Voxlin.SendNote(Dave, "", "t" + std::to_string(I), "", "beyond", "");
    A.Voxlin.SendNote("echo", "", "", "", "sync", "");
    // Two notices and echo's answer, in the order the three messages were sent.
    QVERIFY(WaitFor([&] { return A.Notes.size() == 3; }));
    // A full mailbox accepts nothing more: each message beyond it is answered
    // with a notice, in its thread, and none kept is dropped for it.
    const TNote Full{"voxlin-server", "Voxlin server", "", "", "", "Not delivered",
                     "The mailbox of " + Dave + " is full."};
    for (int I : {0, 1}) {
        TNote Expected = Full;
        Expected.Thread = "t" + std::to_string(1 + I);
        QCOMPARE(A.Notes[I], Expected);
    }
    QCOMPARE(A.Notes[2].Subject, std::string("Re: sync"));

    TPeer D(Dave, "pw-d");
    D.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return D.Notes.size() >= 1000 && D.HasEcho(); }));
    D.Voxlin.SendNote("echo", "", "", "", "sync", "");
    // One more than the mailbox holds: echo's answer, which follows the stored messages.
    QVERIFY(WaitFor([&] { return D.Notes.size() == 1001; }));
    // The first thousand are kept, in the order they were sent.
    for (int I = 0; I < 1000; ++I)
        QCOMPARE(D.Notes[I].Subject, std::to_string(I + 1));
    QCOMPARE(D.Notes.back().Subject, std::string("Re: sync"));

    // Delivered, the mailbox takes messages again.
    A.Notes.clear();
    A.Voxlin.SendNote(Dave, "", "", "", "again", "");
    QVERIFY(WaitFor([&] { return D.Notes.size() == 1002; }));
    QCOMPARE(D.Notes.back().Subject, std::string("again"));
    QVERIFY(A.Notes.empty());
}

void TServerTest::strangerFillsOnlyItsShare_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("sayBytes");
    QTest::addColumn<char>("fill");
    // A hundred messages are a sender's share by count; a tenth of the
    // mailbox's bytes by size (64 KiB of '&' is five times that escaped).
    QTest::newRow("one-byte messages") << 102 << 1 << 'x';
    // Thirty is far below the share by count, so a refusal here can come only from the size.
    QTest::newRow("64 KiB of &") << 30 << 64 * 1024 << '&';
}

// A stranger filling a mailbox is told "Not delivered" at its share, while
// a friend still delivers; what was kept arrives at the next login.
void TServerTest::strangerFillsOnlyItsShare()
{
    QFETCH(int, count);
    QFETCH(int, sayBytes);
    QFETCH(char, fill);
    const std::string Victim = NewUser("victim"), Friend = NewUser("friend");
    {
        // Creates the account, files the friend in its roster and leaves. Sync makes sure that the
        // server has handled the roster request before the connection goes.
        TPeer V(Victim, "pw-v");
        V.Open(FServer.Port());
        QVERIFY(WaitFor([&] { return V.HasEcho(); }));
        V.Voxlin.AddToRoster("friends", Friend);
        QVERIFY(V.Sync());
    }
    TPeer Stranger(NewUser("stranger"), "pw-s"), Mate(Friend, "pw-f");
    Stranger.Open(FServer.Port());
    Mate.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Stranger.HasEcho() && Mate.HasEcho(); }));
    const std::string Say(static_cast<std::size_t>(sayBytes), fill);
    for (int I = 0; I < count; ++I)
        Stranger.Voxlin.SendNote(Victim, "", "s" + std::to_string(I), "", std::to_string(I), Say);
    QVERIFY(Stranger.Sync());
    // One of the notes is echo's answer to Sync; the others are refusals. With 102 messages sent
    // and 3 notes received, 2 were refused and 100 kept.
    const std::size_t Refused = Stranger.Notes.size() - 1;
    const std::size_t Kept = static_cast<std::size_t>(count) - Refused;
    // At least one must be kept and one refused, or the checks below would have nothing to
    // compare.
    QVERIFY2(Refused > 0 && Kept > 0 && Kept <= 100, qPrintable(QString::number(Kept)));
    // The exact number is known only for the count limit. How many large messages fit depends on
    // how the server counts bytes, so those are held to the bounds above.
    if (sayBytes == 1)
        QCOMPARE(Kept, std::size_t(100));
    const std::string Reason = "The mailbox of " + Victim +
                               " holds as many of your messages as it takes from one sender; more can be sent "
                               "once " + Victim + " has read them.";
    // Messages are kept from the first on until the share is used up, so the first refused one is
    // number Kept: with 100 kept, the notices come in the threads s100 and s101.
    for (std::size_t I = 0; I < Refused; ++I) {
        // The reason, a blank line (as the engine gives line ends), then the
        // start of the text that was not delivered.
        const TNote Expected{"voxlin-server", "Voxlin server", "", "s" + std::to_string(Kept + I), "",
                             "Not delivered", Reason + "\r\n\r\n" + Say.substr(0, 1000)};
        QCOMPARE(Stranger.Notes[I], Expected);
    }
    Mate.Voxlin.SendNote(Victim, "", "f", "", "from a friend", "hello");
    QVERIFY(Mate.Sync());
    QCOMPARE(Mate.Notes.size(), std::size_t(1)); // echo's answer, no notice

    TPeer V(Victim, "pw-v");
    V.Open(FServer.Port());
    // The kept messages and the friend's. Sync then adds echo's answer, which gives Kept + 2 and
    // shows that nothing else was stored.
    QVERIFY(WaitFor([&] { return V.HasEcho() && V.Notes.size() >= Kept + 1; }));
    QVERIFY(V.Sync());
    QCOMPARE(V.Notes.size(), Kept + 2);
    for (std::size_t I = 0; I < Kept; ++I)
        QCOMPARE(V.Notes[I].Subject, std::to_string(I));
    QCOMPARE(V.Notes[Kept].Subject, std::string("from a friend"));
    QCOMPARE(V.Notes[Kept].From, Friend);
}

void TServerTest::echoContact()
{
    TPeer A(NewUser("alice"), "pw-a", "Al");
    A.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return A.HasEcho(); }));
    A.Voxlin.SendNote("echo", "Echo", "thread & 1", "3", "Hello <there>", "ping & <pong>\n'two'");
    QVERIFY(WaitFor([&] { return !A.Notes.empty(); }));
    // Echo keeps the thread and the text and puts "Re: " before the subject. It names itself
    // "echo", whatever nick the note was addressed with.
    QCOMPARE(A.Notes, (std::vector<TNote>{{"echo", "echo", "", "thread & 1", "3", "Re: Hello <there>",
                                           "ping & <pong>\r\n'two'"}}));
    A.Voxlin.SendNote("echo", "", "", "", "", "");
    QVERIFY(WaitFor([&] { return A.Notes.size() == 2; }));
    // An empty subject still gets the prefix, with its space at the end.
    QCOMPARE(A.Notes[1], (TNote{"echo", "echo", "", "", "", "Re: ", ""}));

    // Nobody logs in as echo.
    TPeer Impostor("echo", "pw-echo");
    Impostor.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Impostor.Closed(); }));
    QCOMPARE(Impostor.RosterUpdates, 0);
}

void TServerTest::wrongPasswordIsRefused()
{
    const std::string User = NewUser("pat");
    // Full of characters that must be encoded, so that a wrong encoding on the way would show up
    // as a refused login below.
    const std::string Password = "s3cr&t <'\"\\> right";
    // The first login under a new name sets the account's password; the later ones are checked
    // against it.
    TPeer First(User, Password);
    First.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return First.HasEcho(); }));

    TPeer Wrong(User, "wrong");
    Wrong.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Wrong.Closed(); }));
    QCOMPARE(Wrong.RosterUpdates, 0);
    QVERIFY(Wrong.Notes.empty());

    // A message for the user does not reach the refused connection.
    TPeer Right(User, Password);
    Right.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Right.HasEcho(); }));
    First.Voxlin.SendNote(User, "", "", "", "to myself", "");
    // A note to one's own name reaches both connections of the account, the sending one included.
    // The refused attempt left the first connection as it was.
    QVERIFY(WaitFor([&] { return First.Notes.size() == 1 && Right.Notes.size() == 1; }));
    QVERIFY(!First.Closed());

    // An empty user name creates no account; the connection is closed.
    TPeer Empty("", "pw-empty");
    Empty.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Empty.Closed(); }));
}

void TServerTest::logoutClosesTheConnection()
{
    const std::string User = NewUser("leaver");
    TPeer Peer(User, "pw-l");
    Peer.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Peer.HasEcho(); }));
    QVERIFY(Peer.Voxlin.Logout());
    QVERIFY(WaitFor([&] { return Peer.Closed(); }));

    // Logged out, the user gets messages at the next login.
    TPeer Other(NewUser("sender"), "pw-s");
    Other.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Other.HasEcho(); }));
    Other.Voxlin.SendNote(User, "", "", "", "later", "");
    Other.Voxlin.SendNote("echo", "", "", "", "sync", "");
    QVERIFY(WaitFor([&] { return !Other.Notes.empty(); }));
    TPeer Back(User, "pw-l");
    Back.Open(FServer.Port());
    // Exactly one: the message sent after the logout was kept and is delivered once.
    QVERIFY(WaitFor([&] { return Back.Notes.size() == 1; }));
    QCOMPARE(Back.Notes[0].Subject, std::string("later"));
}

void TServerTest::badPeerIsDropped_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QByteArray>("text");
    // One byte over 4 MiB, more than the server will gather for a single element.
    const QByteArray Big(4 * 1024 * 1024 + 1, 'a');
    QTest::newRow("text outside elements") << false << QByteArray("hello");
    // The elements on both sides are well formed, so only the x between them can close the
    // connection.
    QTest::newRow("text between elements") << true << QByteArray("<j type='status'></j>x<j type='status'></j>");
    QTest::newRow("another element") << true << QByteArray("<message>hi</message>");
    QTest::newRow("stray close tag") << true << QByteArray("</j>");
    QTest::newRow("empty tag") << false << QByteArray("<>");
    // The length is given because the text begins with a NUL, at which a plain literal would end:
    // three binary bytes and the three of "<j>" make 6.
    QTest::newRow("binary") << false << QByteArray("\x00\x01\xff<j>", 6);
    // This row and the two after it are well formed and would be accepted after a login; coming
    // before one is what closes the connection.
    QTest::newRow("message before login") << false << QByteArray("<j type='message'><to>x</to><say>hi</say></j>");
    QTest::newRow("roster before login") << false << QByteArray("<j type='roster'><get/></j>");
    QTest::newRow("status before login") << false << QByteArray("<j type='status'><say>s</say></j>");
    // The element is never closed, so the server has to give up on its size alone and not wait for
    // the end.
    QTest::newRow("oversized body") << true << "<j type='message'><say>" + Big;
    QTest::newRow("oversized head") << false << "<j type='" + Big;
}

void TServerTest::badPeerIsDropped()
{
    QFETCH(bool, loggedIn);
    QFETCH(QByteArray, text);
    const std::string Alice = NewUser("alice"), Bob = NewUser("bob");
    TPeer A(Alice, "pw-a"), B(Bob, "pw-b");
    A.Open(FServer.Port());
    B.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return A.HasEcho() && B.HasEcho(); }));

    TRaw Bad;
    QVERIFY(Bad.Open(FServer.Port()));
    // LogIn takes its answers out of Received, so the check for silence below holds for both kinds
    // of row.
    if (loggedIn)
        QVERIFY(Bad.LogIn(Bytes(NewUser("mallory")), "pw-m"));
    // Half of it, then a message between the others, then the rest.
    Bad.Send(text.left(text.size() / 2));
    // Travels on another connection while the bad one is half read, to show that neither holds up
    // the other.
    A.Voxlin.SendNote(Bob, "", "", "", "during", "");
    Bad.Send(text.mid(text.size() / 2));
    QVERIFY(WaitFor([&] { return Bad.Closed(); }));
    // The connection is closed without a word: no error text and, for a request made before login,
    // no answer.
    QVERIFY(Bad.Received.isEmpty());

    B.Voxlin.SendNote(Alice, "", "", "", "after", "");
    // Both notes have to arrive after the drop, so the other users' connections still work in both
    // directions.
    QVERIFY(WaitFor([&] { return B.Notes.size() == 1 && A.Notes.size() == 1; }));
    QCOMPARE(B.Notes[0].Subject, std::string("during"));
    QCOMPARE(A.Notes[0].Subject, std::string("after"));
    QVERIFY(!A.Closed() && !B.Closed());
}

void TServerTest::unknownTypeIsIgnored()
{
    TRaw Raw;
    QVERIFY(Raw.Open(FServer.Port()));
    // Unknown types are skipped even before login. Type names are matched by case: "Roster" is
    // ignored here, while "roster" before login would close the connection.
    Raw.Send("<j type='presence'>x</j><j>no type</j><j type='Roster'><get/></j>");
    // LogIn compares from the first byte received, so it also shows that none of the three got an
    // answer.
    QVERIFY(Raw.LogIn(Bytes(NewUser("quirky")), "pw-q"));
    // Only the last request has an answer. The second login and the status elements must neither
    // close the connection nor send anything, or Take would see other bytes first.
    Raw.Send("<j type='presence'>x</j><j type='login'><user>other</user></j><j type='status'><say "
             "type='online'>busy</say><priority>-3</priority><status>normal</status></j>"
             "<j type='status'><priority>7</priority></j><j type='roster'><get/></j>");
    QVERIFY(Raw.Take("<j type='roster'><group name='online'/></j>"));
    QVERIFY(!Raw.Closed());
}

void TServerTest::manyConnectionsAtOnce()
{
    constexpr int Count = 200;
    std::vector<std::unique_ptr<TPeer>> Peers;
    std::vector<std::string> Names;
    for (int I = 0; I < Count; ++I) {
        Names.push_back(NewUser("crowd"));
        // Held by pointer, so that growing the vector moves no peer that is already in it.
        Peers.push_back(std::make_unique<TPeer>(Names.back(), "pw-crowd"));
    }
    // All are opened before any is waited for, so the 200 logins overlap.
    for (auto& P : Peers)
        P->Open(FServer.Port());
    QVERIFY(WaitFor([&] {
        return std::all_of(Peers.begin(), Peers.end(), [](const auto& P) { return P->HasEcho(); });
    }));
    // The users form a ring: each writes to the next, and number 199 to number 0.
    for (int I = 0; I < Count; ++I)
        Peers[I]->Voxlin.SendNote(Names[(I + 1) % Count], "", "", "", "from " + Names[I], "");
    QVERIFY(WaitFor([&] {
        return std::all_of(Peers.begin(), Peers.end(), [](const auto& P) { return !P->Notes.empty(); });
    }));
    for (int I = 0; I < Count; ++I) {
        QCOMPARE(Peers[I]->Notes.size(), std::size_t(1));
        // The sender is the one before in the ring. Count is added first so that user 0 gives 199
        // and not -1.
        QCOMPARE(Peers[I]->Notes[0].From, Names[(I + Count - 1) % Count]);
    }
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TServerTest)
#include "tst_server.moc"
