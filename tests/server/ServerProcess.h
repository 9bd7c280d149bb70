// Test support shared by the server tests and the end-to-end test: waiting
// on the event loop, and one voxlin-server process on a loopback port of its
// own choosing, whose data folder ($XDG_DATA_HOME) is a temporary one and
// whose password hashes are of the lowest cost unless told otherwise, so that
// logins take milliseconds.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

constexpr int WaitMs = 60000;

// Whether this test runs under AddressSanitizer, where the server is many
// times slower and some bounds are relaxed.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

inline bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs = WaitMs)
{
    const QDeadlineTimer Deadline(TimeoutMs);
    while (!Condition()) {
        if (Deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
    return true;
}

// One voxlin-server process on a port of its own choosing.
class TServer {
public:
    // Cleared before Start, the server hashes at its real (interactive) cost.
    bool LowHashCost = true;

    bool Start(const QStringList& Arguments = {"--listen", "127.0.0.1", "--port", "0"})
    {
        FProcess.setProcessEnvironment(Environment());
        FProcess.start(VOXLIN_SERVER_PATH,
                       LowHashCost ? Arguments + QStringList{"--test-low-hash-cost"} : Arguments);
        if (!FProcess.waitForStarted() || !WaitFor([this] { return FProcess.canReadLine(); }, 20000))
            return false;
        const QString Line = QString::fromUtf8(FProcess.readLine()).trimmed();
        const QRegularExpressionMatch M =
            QRegularExpression("^voxlin-server: listening on 127\\.0\\.0\\.1:(\\d+)$").match(Line);
        FPort = M.hasMatch() ? static_cast<quint16>(M.captured(1).toUInt()) : 0;
        return FPort != 0;
    }
    ~TServer() { Stop(SIGTERM); }
    // Sends the signal and waits for the exit; returns the exit code, or -1
    // when the process did not end normally.
    int Stop(int Signal)
    {
        if (FProcess.state() == QProcess::NotRunning)
            return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
        ::kill(static_cast<pid_t>(FProcess.processId()), Signal);
        if (!FProcess.waitForFinished(20000)) {
            FProcess.kill();
            FProcess.waitForFinished();
            return -1;
        }
        return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
    }
    QByteArray Output() { return FProcess.readAllStandardOutput() + FProcess.readAllStandardError(); }
    // This environment with XDG_DATA_HOME set to the temporary data folder.
    QProcessEnvironment Environment() const
    {
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert("XDG_DATA_HOME", FData.path());
        return Env;
    }
    // The database file the server uses by default.
    QString DefaultDatabase() const { return FData.path() + "/voxlin-server/voxlin.db"; }
    quint16 Port() const { return FPort; }
    qint64 Pid() const { return FProcess.processId(); }

private:
    QTemporaryDir FData;
    QProcess FProcess;
    quint16 FPort = 0;
};
