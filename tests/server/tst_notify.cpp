// The server under systemd: readiness, stopping and the watchdog, told to a
// listener on NOTIFY_SOCKET as systemd's own would receive them.
#include "ServerProcess.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class TNotifyTest : public QObject {
    Q_OBJECT
private slots:
    void readyStoppingAndWatchdog();
};

void TNotifyTest::readyStoppingAndWatchdog()
{
    QTemporaryDir Dir;
    const QByteArray Path = QFile::encodeName(Dir.path() + "/notify");
    const int Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(Fd >= 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    QVERIFY(static_cast<std::size_t>(Path.size()) < sizeof Address.sun_path);
    std::memcpy(Address.sun_path, Path.constData(), static_cast<std::size_t>(Path.size()));
    QCOMPARE(::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    QByteArray Told;
    auto Receive = [&] {
        char Buffer[4096];
        ssize_t N;
        while ((N = ::recv(Fd, Buffer, sizeof Buffer, 0)) > 0)
            Told += QByteArray(Buffer, N) + "\n";
        return Told;
    };

    QProcess P;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert("XDG_DATA_HOME", Dir.path());
    Env.insert("NOTIFY_SOCKET", QString::fromUtf8(Path));
    Env.insert("WATCHDOG_USEC", "200000");
    P.setProcessEnvironment(Env);
    P.start(VOXLIN_SERVER_PATH, {"--port", "0"});
    QVERIFY(P.waitForStarted());
    QVERIFY(WaitFor([&] { return Receive().contains("READY=1"); }, 20000));
    // Not before it listens: its listening line is out by then.
    QVERIFY(P.waitForReadyRead(5000) || P.canReadLine());
    QVERIFY(P.readLine().startsWith("voxlin-server: listening on 127.0.0.1:"));
    QVERIFY(Told.contains("STATUS=listening on 127.0.0.1:"));
    // Half the watchdog's interval: a few pings within a second.
    QVERIFY(WaitFor([&] { return Receive().count("WATCHDOG=1") >= 3; }, 5000));
    QVERIFY(!Told.contains("STOPPING=1"));
    ::kill(static_cast<pid_t>(P.processId()), SIGTERM);
    QVERIFY(P.waitForFinished(20000));
    QCOMPARE(P.exitCode(), 0);
    QVERIFY2(Receive().contains("STOPPING=1"), Told.constData());
    ::close(Fd);
}

QTEST_GUILESS_MAIN(TNotifyTest)
#include "tst_notify.moc"
