// The platform layer: StrToInt, the exception box, and TTCPClient against a
// QTcpServer on loopback.
#include "Loopback.h"
#include "SysUtils.h"
#include "TApplication.h"
#include "TTCPClient.h"

#include <QtTest>

#include <QElapsedTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <optional>

namespace {

// Records every event of a client; OnData reads one piece per event.
struct TTrace {
    TTCPClient Client;
    int Connects = 0;
    int DataEvents = 0;
    int Closes = 0;
    std::vector<int> Errors;
    std::vector<std::string> ErrorTexts;
    std::vector<std::size_t> Pieces;
    std::string Data;
    // When false, OnData is counted but the bytes stay in the client, which lets a test build up
    // unread input.
    bool ReadOnData = true;

    explicit TTrace(const std::string& Port, const std::string& Host = "127.0.0.1")
    {
        Client.Host = Host;
        Client.Port = Port;
        Client.OnConnect = [this](TTCPClient* Sender, TSocket Socket) {
            // In a lambda a failed check records the failure and leaves the lambda only; the test
            // function itself runs on.
            QCOMPARE(Sender, &Client);
            QVERIFY(Socket != -1);
            ++Connects;
        };
        Client.OnData = [this](TTCPClient* Sender, TSocket) {
            ++DataEvents;
            if (!ReadOnData)
                return;
            std::string Piece;
            Sender->Read(Piece);
            // The size of each Read is kept beside the joined text, so a test can check how the
            // data was cut as well as what it was.
            Pieces.push_back(Piece.size());
            Data += Piece;
        };
        Client.OnClose = [this](TTCPClient*, TSocket) { ++Closes; };
        Client.OnError = [this](TTCPClient*, int Error, std::string Msg) {
            Errors.push_back(Error);
            ErrorTexts.push_back(Msg);
        };
    }
};

// Resident memory of this process, in bytes.
std::size_t ResidentBytes()
{
    std::size_t Pages = 0, Resident = 0;
    if (FILE* Statm = std::fopen("/proc/self/statm", "r")) {
        // The second field is the resident size in pages, hence the multiplication by the page
        // size below. If the file can't be opened or parsed, the result is 0.
        if (std::fscanf(Statm, "%zu %zu", &Pages, &Resident) != 2)
            Resident = 0;
        std::fclose(Statm);
    }
    return Resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A 1 ms timer: how often it ticked, and the longest time, in milliseconds,
// between two ticks (how long the event loop did not react).
class TTicker {
public:
    TTicker()
    {
        // The default coarse timer may shift its ticks, which would blur a measurement in single
        // milliseconds.
        FTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            // restart returns the time since the last tick and begins the next interval in one
            // step, so no time falls between two intervals.
            FLongest = std::max(FLongest, FSince.restart());
            ++FTicks;
        });
        FSince.start();
        FTimer.start(1);
    }
    // Counts the interval still running too, so a standstill that no tick has ended yet is not
    // missed.
    qint64 Longest() const { return std::max(FLongest, FSince.elapsed()); }
    std::size_t Ticks() const { return FTicks; }

private:
    QTimer FTimer;
    QElapsedTimer FSince;
    qint64 FLongest = 0;
    std::size_t FTicks = 0;
};

// Reads one piece per OnData, as the main window does, and checks each byte
// against the flood's pattern without keeping it.
struct TFloodReader {
    TTCPClient Client;
    bool Reading = true;
    std::size_t Received = 0;
    std::size_t Wrong = 0;
    std::size_t LargestPiece = 0;
    int Connects = 0;
    int Closes = 0;
    // Received as it stood inside OnClose, which shows whether the data came before the close.
    std::size_t ReceivedAtClose = 0;
    std::string Piece;

    explicit TFloodReader(const std::string& Port)
    {
        Client.Host = "127.0.0.1";
        Client.Port = Port;
        Client.OnConnect = [this](TTCPClient*, TSocket) { ++Connects; };
        Client.OnData = [this](TTCPClient*, TSocket) {
            // Without a Read the client has no reason to raise OnData again for buffered data, so
            // after setting Reading to true a test calls ReadOne once to get going.
            if (Reading)
                ReadOne();
        };
        Client.OnClose = [this](TTCPClient*, TSocket) {
            ++Closes;
            ReceivedAtClose = Received;
        };
    }
    void ReadOne()
    {
        Client.Read(Piece);
        LargestPiece = std::max(LargestPiece, Piece.size());
        // Received doubles as the position in the stream: it moves on with each byte, so the
        // comparison carries across piece borders. A comparison that fails adds 1 to Wrong.
        for (char C : Piece)
            Wrong += C != FloodByte(Received++);
    }
};

QByteArray Pattern(int Size)
{
    QByteArray Bytes(Size, '\0');
    // The alphabet over and over, with a capital at each multiple of 1024: byte 0 is 'A', byte 1
    // is 'b', byte 1024 is 'K' (1024 % 26 = 10). Pieces in the wrong order or missing change the
    // text.
    for (int I = 0; I < Size; ++I)
        Bytes[I] = static_cast<char>('a' + I % 26 + (I % 1024 == 0 ? -32 : 0));
    return Bytes;
}

} // namespace

// QTest runs the private slots as tests; a slot ending in _data fills the table of the test with
// the same name. The object has no fields, so no test depends on another. The socket tests create
// the peer before the client, so the client is destroyed first.
class TestPlatform : public QObject {
    Q_OBJECT

private slots:
    void strToInt_data();
    void strToInt();
    void exceptionBox();
    void exceptionFromEventLoop();

    void connectSendReceive_data();
    void connectSendReceive();
    void bufferedDataRaisesOnDataAgain();
    void textSentBeforeCloseLeaves();
    void closeStopsEvents();
    void closeLingers_data();
    void closeLingers();
    void closeTimeLimit();
    void keepAlive();
    void readPause();
    void openWhileBusyDoesNothing();
    void serverClose();
    void floodIsHeldBack();
    void closeOffersEveryByteOfAFlood_data();
    void closeOffersEveryByteOfAFlood();
    void handlerExceptionShowsBox();
    void failures_data();
    void failures();
};

void TestPlatform::strToInt_data()
{
    // For rows with valid false the value column is only a filler: strToInt then checks the
    // exception and ignores it.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");

    QTest::newRow("digits") << "10" << true << 10;
    // Blanks are accepted in front only. The rows further down expect a trailing blank, a blank
    // after the sign and a leading tab to be refused.
    QTest::newRow("leading blank") << " 15" << true << 15;
    QTest::newRow("leading blanks") << "   15" << true << 15;
    QTest::newRow("plus") << "+7" << true << 7;
    QTest::newRow("minus") << "-7" << true << -7;
    QTest::newRow("leading zeros") << "000000000000042" << true << 42;
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("max") << "2147483647" << true << INT_MAX;
    QTest::newRow("min") << "-2147483648" << true << INT_MIN;
    QTest::newRow("dollar") << "$1F" << true << 31;
    QTest::newRow("x") << "x1f" << true << 31;
    QTest::newRow("X") << "X1F" << true << 31;
    QTest::newRow("0x") << "0x1F" << true << 31;
    QTest::newRow("0X mixed case") << "0XaB" << true << 171;
    QTest::newRow("blank then hex") << " $10" << true << 16;
    // Hex digits are read as a 32-bit pattern, so the top bit makes the result negative: FFFFFFFF
    // is -1. The decimal 2147483648, which has the same bits as $80000000, is expected to be out
    // of range instead.
    QTest::newRow("hex all ones") << "$FFFFFFFF" << true << -1;
    QTest::newRow("hex sign bit") << "$80000000" << true << INT_MIN;
    QTest::newRow("hex eight digits leading zero") << "$0000001F" << true << 31;

    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "  " << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("trailing letter") << "12x" << false << 0;
    QTest::newRow("blank inside") << "1 2" << false << 0;
    QTest::newRow("trailing blank") << "12 " << false << 0;
    QTest::newRow("sign only") << "+" << false << 0;
    QTest::newRow("minus only") << "-" << false << 0;
    QTest::newRow("two signs") << "+-1" << false << 0;
    QTest::newRow("blank after sign") << "- 1" << false << 0;
    QTest::newRow("above max") << "2147483648" << false << 0;
    QTest::newRow("below min") << "-2147483649" << false << 0;
    QTest::newRow("far above max") << "99999999999999999999" << false << 0;
    QTest::newRow("prefix only") << "$" << false << 0;
    QTest::newRow("0x only") << "0x" << false << 0;
    // Nine hex digits need more than 32 bits; $0000001F above shows that leading zeros are fine up
    // to eight.
    QTest::newRow("nine hex digits") << "$123456789" << false << 0;
    QTest::newRow("bad hex digit") << "$1G" << false << 0;
    QTest::newRow("signed hex") << "-$10" << false << 0;
    QTest::newRow("tab") << "\t5" << false << 0;
    QTest::newRow("decimal point") << "1.5" << false << 0;
}

void TestPlatform::strToInt()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);
    const std::string Text = text.toStdString();
    if (valid) {
        QCOMPARE(StrToInt(Text), value);
        return;
    }
    try {
        StrToInt(Text);
        QFAIL("no exception");
    } catch (const EConvertError& E) {
        // The message quotes the input as it was given, blanks included, and has no full stop; the
        // exception box adds that.
        QCOMPARE(QString::fromStdString(E.what()), "'" + text + "' is not a valid integer value");
    }
}

void TestPlatform::exceptionBox()
{
    TBoxWatcher Watcher;
    TApplication::SetTitle("Voxlin - Not Connected");
    bool After = false;
    // The exception must not get out of Run. The call comes back once the watcher has closed the
    // box, so the box is already recorded when the checks begin.
    TApplication::Run([] { StrToInt("abc"); });
    // A second Run shows that the application carries on after the first one failed.
    TApplication::Run([&] { After = true; });
    QVERIFY(After);
    QCOMPARE(Watcher.Boxes.size(), 1u);
    const TBoxRecord& Box = Watcher.Boxes[0];
    QCOMPARE(Box.ObjectName, "ExceptionBox");
    QCOMPARE(Box.Text, "'abc' is not a valid integer value.");
    QCOMPARE(Box.Title, "Voxlin - Not Connected");
    QCOMPARE(Box.Icon, QMessageBox::Critical);
    QCOMPARE(Box.Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void TestPlatform::exceptionFromEventLoop()
{
    TBoxWatcher Watcher;
    TApplication::SetTitle("Title of the test");
    // Thrown from a timer callback, not from a function given to Run: the exception passes through
    // the event loop's dispatch and still has to end in the same kind of box.
    QTimer::singleShot(0, [] { throw EConvertError("'' is not a valid integer value"); });
    QVERIFY(Watcher.Wait(1));
    QCOMPARE(Watcher.Boxes[0].Text, "'' is not a valid integer value.");
    QCOMPARE(Watcher.Boxes[0].Title, "Title of the test");
    bool LoopGoesOn = false;
    // A fresh callback proves that the event loop outlived the exception.
    QTimer::singleShot(0, [&] { LoopGoesOn = true; });
    QTRY_VERIFY(LoopGoesOn);
}

void TestPlatform::connectSendReceive_data()
{
    // address is what the server binds and host is what the client is given. They differ for
    // localhost, which may also resolve to ::1, where this server does not listen.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("host");
    QTest::newRow("IPv4 address") << "127.0.0.1" << "127.0.0.1";
    QTest::newRow("host name") << "127.0.0.1" << "localhost";
    QTest::newRow("IPv6 address") << "::1" << "::1";
}

void TestPlatform::connectSendReceive()
{
    QFETCH(QString, address);
    QFETCH(QString, host);
    TLoopbackServer Server;
    // A machine without IPv6 can't bind ::1; the row is skipped there instead of failing.
    if (!Server.Listen(QHostAddress(address)))
        QSKIP("no such loopback address here");
    TTrace Trace(Server.PortText(), host.toStdString());
    Trace.Client.Open();
    // Open only starts the connection; OnConnect comes later from the event loop, so the state in
    // between can be seen here.
    QCOMPARE(Trace.Client.State(), TTCPClient::TState::Connecting);
    QTRY_COMPARE(Trace.Connects, 1);
    QCOMPARE(Trace.Client.State(), TTCPClient::TState::Connected);

    Trace.Client.Send("<j type='connection'/>");
    Trace.Client.Send("");
    // The explicit length keeps the zero byte, which would otherwise end the string. The empty
    // Send before it adds nothing, so the server gets 22 + 4 = 26 bytes.
    Trace.Client.Send(std::string("\x01\xff\0z", 4));
    QCOMPARE(Server.Take(26), QByteArray("<j type='connection'/>\x01\xff\0z", 26));

    const QByteArray Sent = Pattern(5000);
    Server.Send(Sent);
    QTRY_COMPARE(Trace.Data.size(), std::size_t(5000));
    QCOMPARE(QByteArray::fromStdString(Trace.Data), Sent);
    // The network may cut the data anywhere, so only the upper limit of a piece is checked, not
    // the number of pieces.
    for (std::size_t Size : Trace.Pieces)
        QVERIFY(Size <= TTCPClient::ReadSize);
    QCOMPARE(Trace.Connects, 1);
    QVERIFY(Trace.Errors.empty());
}

void TestPlatform::bufferedDataRaisesOnDataAgain()
{
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    Trace.ReadOnData = false;
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 1);
    Server.Send(Pattern(3000));
    QTRY_VERIFY(Trace.DataEvents >= 1);
    // Lets all 3000 bytes arrive first. Later OnData events then can't come from new network
    // input, only from the client itself.
    QTest::qWait(50);
    // Everything is buffered now; each Read must bring the next OnData.
    Trace.ReadOnData = true;
    std::string Piece;
    Trace.Client.Read(Piece);
    QCOMPARE(Piece.size(), std::size_t(1024));
    QTRY_COMPARE(Trace.Data.size(), std::size_t(3000 - 1024));
    QCOMPARE(QByteArray::fromStdString(Piece + Trace.Data), Pattern(3000));
    // The first 1024 bytes were read by hand above, so 1976 are left for OnData: one full piece of
    // 1024 and the remaining 952.
    QCOMPARE(Trace.Pieces, (std::vector<std::size_t>{1024, 952}));
    // Starts non-empty, so the check shows that a Read with nothing buffered clears the string
    // instead of leaving the old text.
    std::string Nothing = "x";
    Trace.Client.Read(Nothing);
    QCOMPARE(Nothing, std::string());
}

void TestPlatform::textSentBeforeCloseLeaves()
{
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 1);
    const QByteArray Big = Pattern(3 * 1024 * 1024);
    Trace.Client.Send(Big.toStdString());
    Trace.Client.Send("<j type='logout'/>");
    // The server reads on this thread: a Close that waited for the text to
    // leave would wait for nothing (until its time limit).
    QElapsedTimer Closing;
    Closing.start();
    Trace.Client.Close();
    QVERIFY2(Closing.elapsed() < 100, qPrintable(QString::number(Closing.elapsed())));
    // Idle and draining at once: for its user the client is closed, while the old connection still
    // sends its text in the background.
    QCOMPARE(Trace.Client.State(), TTCPClient::TState::Idle);
    QVERIFY(Trace.Client.Draining());
    QVERIFY(Server.WaitClosed());
    // The logout text has 18 bytes. Together with the checks of both ends this shows that nothing
    // was lost or added around the close.
    QCOMPARE(Server.Received.size(), Big.size() + 18);
    QVERIFY(Server.Received.endsWith("<j type='logout'/>"));
    QVERIFY(Server.Received.startsWith(Big.left(1000)));
}

void TestPlatform::closeStopsEvents()
{
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 1);
    Server.Send(Pattern(2000));
    QTRY_VERIFY(Trace.Data.size() >= 1);
    Trace.Client.Close();
    // Taken after Close, so from here on the count must stand still although the server sends more
    // and then disconnects.
    const int Events = Trace.DataEvents;
    Server.Send("more");
    Server.Peer->disconnectFromHost();
    QTest::qWait(100);
    QCOMPARE(Trace.DataEvents, Events);
    QCOMPARE(Trace.Closes, 0);
    QVERIFY(Trace.Errors.empty());
    // On a closed client Send drops the text and Read gives an empty string, both without raising
    // OnError; a second Close does nothing.
    Trace.Client.Send("lost");
    std::string Piece = "x";
    Trace.Client.Read(Piece);
    QCOMPARE(Piece, std::string());
    Trace.Client.Close();

    // The same object can be opened again after Close, and its handlers are still in place.
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 2);
    QCOMPARE(Server.Connections, 2);
}

void TestPlatform::closeLingers_data()
{
    QTest::addColumn<bool>("unreadAtClose"); // input waiting unread when Close is called
    QTest::newRow("late data, then the server closes") << false;
    QTest::newRow("unread and late data") << true;
}

void TestPlatform::closeLingers()
{
    QFETCH(bool, unreadAtClose);
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    std::string Late;
    std::vector<TSocket> Drained;
    TSocket Handle = -1;
    // Replaces the handler set by TTrace, so Connects stays 0 in this test and the wait below goes
    // by Handle.
    Trace.Client.OnConnect = [&](TTCPClient*, TSocket Socket) { Handle = Socket; };
    Trace.Client.OnDrain = [&](TTCPClient* Sender, TSocket Socket, const std::string& Text) {
        QCOMPARE(Sender, &Trace.Client);
        // The drain events carry the handle of the closed connection, which tells a user who has
        // opened a new one in the meantime which connection the text belongs to.
        QCOMPARE(Socket, Handle);
        Late += Text;
    };
    Trace.Client.OnDrained = [&](TTCPClient*, TSocket Socket) { Drained.push_back(Socket); };
    Trace.Client.Open();
    QTRY_VERIFY(Handle != -1);
    if (unreadAtClose) {
        // Keeps "unread;" inside the client, so that Close finds input nobody has read.
        Trace.ReadOnData = false;
        Server.Send("unread;");
        QTRY_VERIFY(Trace.DataEvents >= 1);
    }
    Trace.Client.Send("<j type='logout'/>");
    Trace.Client.Close();
    QCOMPARE(Late, std::string()); // nothing from inside Close
    // The server reads the logout, then the end of the client's stream.
    QVERIFY(Server.WaitReceived(18));
    // The client has closed its side by now, so this can reach the user only through OnDrain.
    Server.Send(Pattern(3000));
    Server.Peer->disconnectFromHost();
    QTRY_COMPARE(Drained.size(), std::size_t(1));
    QCOMPARE(Drained[0], Handle);
    QVERIFY(!Trace.Client.Draining());
    // Order matters: what was unread at Close comes first, then the late data.
    QCOMPARE(QByteArray::fromStdString(Late), (unreadAtClose ? QByteArray("unread;") : QByteArray()) + Pattern(3000));
    QCOMPARE(Server.Received, QByteArray("<j type='logout'/>"));
    // A connection closed by its user ends with OnDrained; OnClose is kept for a close from the
    // other side.
    QCOMPARE(Trace.Closes, 0);
    QVERIFY(Trace.Errors.empty());
    // Gives a second OnDrained the chance to show up before the count is checked again.
    QTest::qWait(20);
    QCOMPARE(Drained.size(), std::size_t(1));
}

void TestPlatform::closeTimeLimit()
{
    // A peer that reads nothing and never closes (a raw socket: Qt's own
    // would close at the end of the client's stream).
    const int Listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    // The system completes connections for a listening socket by itself, so the client can connect
    // before accept is called; the accept further down then finds it waiting and does not block
    // the event loop.
    QVERIFY(::bind(Listener, reinterpret_cast<sockaddr*>(&Address), Length) == 0 && ::listen(Listener, 1) == 0);
    ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length);
    TTrace Trace(std::to_string(ntohs(Address.sin_port)));
    int Drained = 0;
    Trace.Client.OnDrained = [&](TTCPClient*, TSocket) { ++Drained; };
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 1);
    const int Peer = ::accept(Listener, nullptr, nullptr);
    // More than the network holds, so that some stays unsent.
    Trace.Client.Send(std::string(64 * 1024 * 1024, 'x'));
    TTicker Ticker;
    QElapsedTimer Lingered;
    Lingered.start();
    Trace.Client.Close();
    QTRY_COMPARE_WITH_TIMEOUT(Drained, 1, TTCPClient::CloseFlushTimeout + 5000);
    // The lower limit shows that the client really kept trying until its time limit and did not
    // drop the text at once; 300 ms are allowed for timer error.
    QVERIFY2(Lingered.elapsed() >= TTCPClient::CloseFlushTimeout - 300, qPrintable(QString::number(Lingered.elapsed())));
    // The wait must not block: a Close that waited inside a call would show here as one long gap
    // between ticks.
    QVERIFY2(Ticker.Longest() < 250, qPrintable(QString::number(Ticker.Longest())));
    QVERIFY(!Trace.Client.Draining());
    ::close(Peer);
    ::close(Listener);
}

void TestPlatform::keepAlive()
{
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    TSocket Handle = -1;
    Trace.Client.OnConnect = [&](TTCPClient*, TSocket Socket) { Handle = Socket; };
    Trace.Client.Open();
    QTRY_VERIFY(Handle != -1);
    auto Option = [&](int Level, int Name) {
        // Stays -1 if getsockopt fails, so a failed call can't pass for a right value.
        int Value = -1;
        socklen_t Size = sizeof Value;
        ::getsockopt(static_cast<int>(Handle), Level, Name, &Value, &Size);
        return Value;
    };
    // Together: after 60 s of silence the system sends a probe every 10 s and gives up after 3
    // without an answer, so a vanished peer is noticed after about 60 + 3 * 10 = 90 s.
    QCOMPARE(Option(SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(Option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    QCOMPARE(Option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    QCOMPARE(Option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

void TestPlatform::readPause()
{
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 1);
    // A copy of the TTrace handler: assigning OnData replaces it, and it is both called from the
    // new one and put back later.
    auto Read = Trace.Client.OnData;
    Trace.Client.OnData = [&](TTCPClient* Sender, TSocket Socket) {
        Read(Sender, Socket);
        Sender->SetReadPaused(true); // one piece, then nothing until resumed
    };
    Server.Send(Pattern(5000));
    QTRY_COMPARE(Trace.DataEvents, 1);
    // The server closes while the client is paused with data still to be read, so the close must
    // wait its turn.
    Server.Peer->disconnectFromHost();
    QTest::qWait(100);
    QCOMPARE(Trace.DataEvents, 1);
    QCOMPARE(Trace.Closes, 0); // the close waits behind the data
    QCOMPARE(Trace.Client.State(), TTCPClient::TState::Connected);
    // Put back before resuming; with the pausing handler still in place the client would stop
    // again after the next piece.
    Trace.Client.OnData = Read;
    Trace.Client.SetReadPaused(false);
    QTRY_COMPARE(Trace.Closes, 1);
    // Checked without a wait: when OnClose has come, all 5000 bytes must have been read already.
    QCOMPARE(QByteArray::fromStdString(Trace.Data), Pattern(5000));
    QVERIFY(Trace.Errors.empty());
    QVERIFY(!Trace.Client.ReadPaused()); // a new connection starts unpaused
}

void TestPlatform::openWhileBusyDoesNothing()
{
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    Trace.Client.Open();
    // Called while connecting, and once more below while connected; neither may start a second
    // connection or disturb the first.
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 1);
    Trace.Client.Open();
    // Time for an unwanted second connection to reach the server, where Connections would count
    // it.
    QTest::qWait(100);
    QCOMPARE(Server.Connections, 1);
    QCOMPARE(Trace.Connects, 1);
}

void TestPlatform::serverClose()
{
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 1);
    Server.Send(Pattern(4000));
    // Qt writes out what is pending before it disconnects, so data and close reach the client
    // close together, and the data must still be offered first.
    Server.Peer->disconnectFromHost();
    QTRY_COMPARE(Trace.Closes, 1);
    QCOMPARE(QByteArray::fromStdString(Trace.Data), Pattern(4000));
    QCOMPARE(Trace.Client.State(), TTCPClient::TState::Idle);
    QVERIFY(Trace.Errors.empty());

    // After a close by the server no call to Close is needed before the next Open.
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 2);
}

void TestPlatform::floodIsHeldBack()
{
    constexpr std::size_t MiB = 1024 * 1024;
    // The network's own buffers on loopback (both sockets, autotuned) hold a
    // few MiB; without the bound the client would take hundreds.
    constexpr std::size_t NetworkSlack = 32 * MiB;
    // 1 TiB, far more than the test can move, so the flood can't run dry; it ends when the client
    // closes or the flooder is destroyed.
    TFlooder Flood(std::size_t(1) << 40);
    TFloodReader Reader(Flood.PortText());
    Reader.Reading = false;
    Reader.Client.Open();
    QTRY_COMPARE(Reader.Connects, 1);
    // Taken after connecting, so that the cost of setting up is not counted as growth. The flooder
    // runs in this process too, but adds only its one buffer of 64 KiB.
    const std::size_t Before = ResidentBytes();

    // Nothing is read: the client holds at most MaxReadBuffer.
    QTest::qWait(400);
    // Both limits are needed: more than MaxReadBuffer shows that the client did take data in, and
    // the upper one that it then stopped and left the rest to the network.
    QVERIFY(Flood.Sent() > std::size_t(TTCPClient::MaxReadBuffer));
    QVERIFY2(Flood.Sent() < std::size_t(TTCPClient::MaxReadBuffer) + NetworkSlack,
             qPrintable(QString::number(Flood.Sent())));
    QVERIFY2(ResidentBytes() < Before + NetworkSlack, qPrintable(QString::number(ResidentBytes() - Before)));

    // Read piece by piece: the flood goes only as fast as the client reads,
    // and the event loop keeps reacting.
    Reader.Reading = true;
    // The first Read is done by hand: OnData was raised while Reading was false, and it takes a
    // Read to bring the next one.
    Reader.ReadOne();
    {
        // How long the loop stands still is a figure of the viewer
        // benchmark's flood, not a limit here.
        TTicker Ticker;
        QTest::qWait(400);
        QVERIFY(Ticker.Ticks() > 0);
        qInfo("flood read piece by piece: the event loop stood still for at most %lld ms", Ticker.Longest());
    }
    // More than the client could have buffered, so it must have gone back to the network for new
    // data after making room.
    QVERIFY(Reader.Received > std::size_t(TTCPClient::MaxReadBuffer));
    // What is sent but not yet read can sit only in the client's buffer or in the network, so the
    // difference stays under the sum of both however long the flood runs.
    QVERIFY2(Flood.Sent() < Reader.Received + std::size_t(TTCPClient::MaxReadBuffer) + NetworkSlack,
             qPrintable(QString("%1 sent, %2 read").arg(Flood.Sent()).arg(Reader.Received)));
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps every freed piece in quarantine for a while.)
    QVERIFY2(ResidentBytes() < Before + NetworkSlack, qPrintable(QString::number(ResidentBytes() - Before)));
#endif
    QCOMPARE(Reader.Wrong, std::size_t(0));
    QVERIFY(Reader.LargestPiece <= TTCPClient::ReadSize);
    qInfo("flood: %zu bytes sent, %zu read, resident memory grew by %zu bytes", Flood.Sent(), Reader.Received,
          ResidentBytes() - Before);
    Reader.Client.Close();
}

void TestPlatform::closeOffersEveryByteOfAFlood_data()
{
    QTest::addColumn<qint64>("size");
    constexpr qint64 Bound = TTCPClient::MaxReadBuffer;
    // The sizes lie around the point where the client's buffer is just full when the server
    // closes; one byte more has to stay in the network until there is room. The last row fills the
    // buffer many times over.
    QTest::newRow("one byte less than the bound") << Bound - 1;
    QTest::newRow("the bound") << Bound;
    QTest::newRow("one byte more than the bound") << Bound + 1;
    QTest::newRow("eight times the bound") << 8 * Bound;
}

void TestPlatform::closeOffersEveryByteOfAFlood()
{
    QFETCH(qint64, size);
    TFlooder Flood(static_cast<std::size_t>(size));
    TFloodReader Reader(Flood.PortText());
    TTicker Ticker;
    Reader.Client.Open();
    // OnClose ends the wait, with a generous limit because the largest row is taken in small
    // pieces.
    QTRY_COMPARE_WITH_TIMEOUT(Reader.Closes, 1, 30000);
    QVERIFY(Flood.Done());
    // The count was frozen inside OnClose, so bytes offered only after it would be missing here.
    QCOMPARE(Reader.ReceivedAtClose, static_cast<std::size_t>(size));
    QCOMPARE(Reader.Wrong, std::size_t(0));
    QCOMPARE(Reader.Client.State(), TTCPClient::TState::Idle);
    QVERIFY(Ticker.Ticks() > 0); // the event loop kept turning
    qInfo("flood taken at close: the event loop stood still for at most %lld ms", Ticker.Longest());
}

void TestPlatform::handlerExceptionShowsBox()
{
    TBoxWatcher Watcher;
    TLoopbackServer Server;
    QVERIFY(Server.Listen());
    TTrace Trace(Server.PortText());
    auto Read = Trace.Client.OnData;
    Trace.Client.OnData = [&](TTCPClient* Sender, TSocket Socket) {
        Read(Sender, Socket);
        // Throws only while the whole text is "bad". After the next piece it is "badok", so the
        // second event passes without an exception.
        if (Trace.Data == "bad")
            StrToInt(Trace.Data);
    };
    Trace.Client.Open();
    QTRY_COMPARE(Trace.Connects, 1);
    Server.Send("bad");
    QVERIFY(Watcher.Wait(1));
    QCOMPARE(Watcher.Boxes[0].Text, "'bad' is not a valid integer value.");
    // The exception from the handler must not cost the connection: later data still arrives and
    // the state stays Connected.
    Server.Send("ok");
    QTRY_COMPARE(Trace.Data, std::string("badok"));
    QCOMPARE(Trace.Client.State(), TTCPClient::TState::Connected);
}

void TestPlatform::failures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    // OnError hands over Qt's socket error as a plain int, so the expected values are converted in
    // the same way.
    QTest::newRow("refused") << "refused" << int(QAbstractSocket::ConnectionRefusedError);
    QTest::newRow("timed out") << "timeout" << int(QAbstractSocket::SocketTimeoutError);
    QTest::newRow("unknown port") << "port" << int(QAbstractSocket::UnknownSocketError);
    QTest::newRow("host not found") << "host" << int(QAbstractSocket::HostNotFoundError);
}

void TestPlatform::failures()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    // Filled only for the timeout row, since setting it up takes 200 ms. It is declared out here
    // so that the listener stays full until the end of the test.
    std::optional<TFullListener> Full;
    std::string Port;
    std::string Host = "127.0.0.1";
    if (kind == "refused") {
        // The server is destroyed at the end of this block. Its port was free a moment ago and
        // nobody listens on it now, so a connect is refused.
        TLoopbackServer Closed;
        QVERIFY(Closed.Listen());
        Port = Closed.PortText();
    } else if (kind == "timeout") {
        Full.emplace();
        Port = Full->PortText();
    } else if (kind == "port") {
        // Not a number and not a known service name, so the attempt fails before there is an
        // address to connect to.
        Port = "no-such-service";
    } else {
        // A syntactically invalid name fails inside the resolver, without
        // any traffic.
        Host = "no such host..invalid";
        Port = "5222";
    }
    TTrace Trace(Port, Host);
    // Short enough for the timeout row to finish quickly; the default is checked below as a
    // constant, because waiting 30 s for it would take too long.
    Trace.Client.SetConnectTimeout(300);
    QCOMPARE(TTCPClient::DefaultConnectTimeout, 30000);
    // Twice with the same client: a failed attempt has to leave it Idle and ready for another
    // Open, with one error for each attempt.
    for (int Attempt = 1; Attempt <= 2; ++Attempt) {
        Trace.Client.Open();
        QVERIFY(Trace.Errors.size() == std::size_t(Attempt - 1)); // never raised inside Open
        QTRY_COMPARE(Trace.Errors.size(), std::size_t(Attempt));
        QCOMPARE(Trace.Errors.back(), error);
        QVERIFY(!Trace.ErrorTexts.back().empty());
        QCOMPARE(Trace.Client.State(), TTCPClient::TState::Idle);
    }
    QCOMPARE(Trace.Connects, 0);
}

int main(int argc, char** argv)
{
    // Written out instead of QTEST_MAIN, because the application object has to be a TApplication:
    // the tests of the exception box depend on it. It must exist before any timer, socket or box
    // is used.
    TApplication App(argc, argv);
    TestPlatform Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "tst_platform.moc"
