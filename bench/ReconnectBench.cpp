// The client under two loads from a server, with the real windows, the real
// TTCPClient and, for the first, the real voxlin-server process:
//
// 1. reconnect: 100 clients of one server that restarts, down for 10 s (and,
//    for information only, for 1 s). The figure is how their logins spread
//    over the seconds after the restart: with the backoff's full jitter no
//    second may hold more than a quarter of them (a fixed delay, the
//    reference, puts all of them in one second). After an outage of 1 s the
//    clients still in their first wait (0 to 2 s) all come back within the
//    first second, about half of them: that row has no target.
//    Meanwhile a prober, logged in on a connection of its own, sends to echo
//    every 100 ms; its round trips are printed.
// 2. flood: 1,000,000 small messages offered by a loopback peer as fast as
//    the client takes them. Unread, the client takes in 200 viewers and
//    10,000 waiting messages and stops reading: its resident memory must stay
//    under 600 MB above its start, the rest held back in the network. Then
//    the viewers are read for 20 s, oldest first: each message comes in
//    order and reading goes on. (Reading all of them one viewer at a time
//    would take most of an hour: a viewer costs milliseconds to open.)
//
// Usage: voxlin-bench-reconnect [reconnect|flood]... (both when none given).
// Exit status 2 when a target is missed.
#include <Unit1.h>
#include <Unit2.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

double ResidentMB()
{
    std::ifstream Statm("/proc/self/statm");
    long Pages = 0, Resident = 0;
    Statm >> Pages >> Resident;
    return double(Resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

bool WaitFor(const std::function<bool()>& Condition, int Ms)
{
    QElapsedTimer Since;
    Since.start();
    while (!Condition()) {
        if (Since.elapsed() > Ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class TServerProcess {
public:
    bool Start(quint16 Port)
    {
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert("XDG_DATA_HOME", FData.path());
        FProcess.setProcessEnvironment(Env);
        FProcess.start(VOXLIN_SERVER_PATH, {"--listen", "127.0.0.1", "--port", QString::number(Port),
                                            "--test-low-hash-cost"});
        if (!FProcess.waitForStarted() || !FProcess.waitForReadyRead(20000))
            return false;
        const QByteArray Line = FProcess.readLine();
        FPort = Line.mid(Line.lastIndexOf(':') + 1).trimmed().toUShort();
        return FPort != 0;
    }
    void Stop()
    {
        ::kill(static_cast<pid_t>(FProcess.processId()), SIGTERM);
        FProcess.waitForFinished(20000);
    }
    quint16 Port() const { return FPort; }

private:
    QTemporaryDir FData;
    QProcess FProcess;
    quint16 FPort = 0;
};

// A logged-in raw peer that sends to echo every 100 ms and times each answer.
class TProber {
public:
    explicit TProber(quint16 Port) : FPort(Port)
    {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
        FTimer.start(100);
        Tick();
    }
    std::vector<double> Trips;

private:
    void Tick()
    {
        if (!FSocket || FSocket->state() != QAbstractSocket::ConnectedState) {
            FSocket = std::make_unique<QTcpSocket>();
            QObject::connect(FSocket.get(), &QTcpSocket::readyRead, [this] { Answer(); });
            FSocket->connectToHost(QHostAddress::LocalHost, FPort);
            FSocket->write("<j type='connection'><type>client</type><ver>p</ver><protocol>19981001</protocol></j>"
                           "<j type='login'><user>prober</user><pass>pw</pass><nick>P</nick></j>");
            FWaiting = false;
            return;
        }
        if (!FWaiting) {
            FBuffer.clear();
            FSocket->write("<j type='message'><to name=''>echo</to><subject>probe</subject><say>x</say></j>");
            FSent.start();
            FWaiting = true;
        }
    }
    void Answer()
    {
        FBuffer += FSocket->readAll();
        if (FWaiting && FBuffer.contains("<subject>Re: probe</subject>")) {
            Trips.push_back(double(FSent.nsecsElapsed()) / 1e6);
            FWaiting = false;
            FBuffer.clear();
        }
    }
    quint16 FPort;
    std::unique_ptr<QTcpSocket> FSocket;
    QTimer FTimer;
    QElapsedTimer FSent;
    QByteArray FBuffer;
    bool FWaiting = false;
};

bool Reconnect(int DownMs, bool Target)
{
    constexpr int Clients = 100;
    TServerProcess Server;
    if (!Server.Start(0))
        return false;
    std::vector<std::unique_ptr<TForm1>> Windows;
    for (int I = 0; I < Clients; ++I) {
        auto Window = std::make_unique<TForm1>();
        Window->UName->setText(QString("user%1").arg(I));
        Window->Password->setText("pw");
        Window->Server->setText(QString("127.0.0.1:%1").arg(Server.Port()));
        Window->Button5Click();
        Windows.push_back(std::move(Window));
    }
    if (!WaitFor([&] { return std::all_of(Windows.begin(), Windows.end(), [](auto& W) { return W->Established(); }); },
                 60000))
        return false;
    const quint16 Port = Server.Port();
    Server.Stop();
    if (!WaitFor([&] { return std::none_of(Windows.begin(), Windows.end(), [](auto& W) { return W->Established(); }); },
                 10000))
        return false;
    QTest::qWait(DownMs);
    TServerProcess Again;
    if (!Again.Start(Port))
        return false;
    QElapsedTimer Since;
    Since.start();
    TProber Prober(Port);
    std::vector<double> Back(Clients, -1);
    WaitFor([&] {
        for (int I = 0; I < Clients; ++I)
            if (Back[I] < 0 && Windows[I]->Established())
                Back[I] = double(Since.elapsed()) / 1000;
        return std::all_of(Back.begin(), Back.end(), [](double T) { return T >= 0; });
    }, 180000);
    std::map<int, int> PerSecond;
    int Missing = 0;
    for (double T : Back)
        T < 0 ? ++Missing : ++PerSecond[int(T)];
    int Most = 0;
    std::printf("reconnect: %d clients, server down %d ms, logins per second after the restart:", Clients, DownMs);
    for (auto [Second, Count] : PerSecond) {
        std::printf(" [%d s] %d", Second, Count);
        Most = std::max(Most, Count);
    }
    std::sort(Prober.Trips.begin(), Prober.Trips.end());
    auto At = [&](double Q) { return Prober.Trips.empty() ? 0.0 : Prober.Trips[size_t(Q * (Prober.Trips.size() - 1))]; };
    std::printf("\nreconnect: most in one second %d of %d (%s %d; a fixed delay: %d), not back %d\n", Most, Clients,
                Target ? "target <=" : "no target; a quarter is", Clients / 4, Clients, Missing);
    std::printf("reconnect: prober round trip over %zu probes: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                Prober.Trips.size(), At(0.5), At(0.99), At(1.0));
    Again.Stop();
    return Missing == 0 && (!Target || Most <= Clients / 4);
}

bool Flood()
{
    const int Messages = qEnvironmentVariableIntValue("VOXLIN_BENCH_MESSAGES") > 0
                             ? qEnvironmentVariableIntValue("VOXLIN_BENCH_MESSAGES")
                             : 1000000;
    QTcpServer Listener;
    Listener.listen(QHostAddress::LocalHost, 0);
    TForm1 Window;
    Window.Server->setText(QString("127.0.0.1:%1").arg(Listener.serverPort()));
    Window.Button5Click();
    if (!Listener.waitForNewConnection(5000))
        return false;
    QTcpSocket* Peer = Listener.nextPendingConnection();
    WaitFor([&] { return Window.TCP1.State() == TTCPClient::TState::Connected; }, 5000);
    const double Before = ResidentMB();
    int Written = 0;
    // Written as the socket drains, 1,000 at a time, so the peer's own
    // buffer stays small.
    auto Feed = [&] {
        while (Written < Messages && Peer->bytesToWrite() < 256 * 1024) {
            QByteArray Chunk;
            for (int I = 0; I < 1000 && Written < Messages; ++I, ++Written)
                Chunk += "<j type='message'><from name='F'>f</from><subject>" + QByteArray::number(Written) +
                         "</subject><say>x</say></j>";
            Peer->write(Chunk);
        }
    };
    QObject::connect(Peer, &QTcpSocket::bytesWritten, Feed);
    Feed();
    QElapsedTimer Since;
    Since.start();
    double Peak = 0;
    std::size_t MostWaiting = 0;
    // 1. Nothing is read: the client takes in 200 viewers and 10,000 waiting
    //    messages, then stops reading; the rest stays in the network.
    while (Since.elapsed() < 15000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        Peak = std::max(Peak, ResidentMB() - Before);
        MostWaiting = std::max(MostWaiting, Window.WaitingNotes());
        if (Since.elapsed() / 3000 != (Since.elapsed() - 5) / 3000)
            std::fprintf(stderr, "flood: %zu waiting, %d written after %lld s\n", Window.WaitingNotes(), Written,
                         Since.elapsed() / 1000);
    }
    const bool Paused = Window.TCP1.ReadPaused();
    const std::size_t TakenIn = Window.Viewers()->Count() + Window.WaitingNotes();
    std::printf("flood: after 15 s, %zu of %d written messages taken in (%zu viewers, %zu waiting), reading %s, "
                "resident memory at most %.0f MB above the start (target < 600)\n",
                TakenIn, Written, Window.Viewers()->Count(), Window.WaitingNotes(), Paused ? "paused" : "NOT PAUSED",
                Peak);
    // 2. The viewers are read, oldest first, for a while: every message
    //    comes, in order, as reading resumes.
    int Read = 0;
    bool InOrder = true;
    QElapsedTimer Reading;
    Reading.start();
    while (Reading.elapsed() < 20000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        Peak = std::max(Peak, ResidentMB() - Before);
        for (int I = 0; I < 200; ++I) {
            TMForm* Oldest = Window.Viewers()->Oldest();
            if (!Oldest)
                break;
            InOrder = InOrder && Oldest->Subject->Value() == QString::number(Read);
            ++Read;
            delete Oldest;
        }
        std::fprintf(stderr, "flood: %d read after %lld ms\n", Read, Reading.elapsed());
    }
    const std::size_t Now = std::size_t(Read) + Window.Viewers()->Count() + Window.WaitingNotes();
    std::fflush(stdout);
    std::printf("flood: then %d read in order%s in 20 s (%.0f a second, each a viewer opened and closed); taken in "
                "%zu, so reading went on; resident memory at most %.0f MB above the start\n",
                Read, InOrder ? "" : " (OUT OF ORDER)", Read / 20.0, Now, Peak);
    return Paused && InOrder && Now > TakenIn && Peak < 600 && TakenIn <= TForm1::MaxViewers +
           TForm1::MaxWaitingNotes + 100;
}

} // namespace

int main(int argc, char** argv)
{
    // The offscreen platform warns at every raise of a viewer.
    qInstallMessageHandler([](QtMsgType Type, const QMessageLogContext&, const QString& Text) {
        if (Type != QtWarningMsg && Type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(Text));
    });
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    QStringList Runs = App.arguments().mid(1);
    if (Runs.isEmpty())
        Runs = {"reconnect", "flood"};
    bool Met = true;
    for (const QString& Run : Runs)
        Met = (Run == "reconnect" ? Reconnect(10000, true) && Reconnect(1000, false) : Flood()) && Met;
    return Met ? 0 : 2;
}
