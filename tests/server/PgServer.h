// Test support: a PostgreSQL server of the test's own, made in a fresh folder
// under /tmp and gone with the object.
//
// The folder holds the cluster (data/), its log and its Unix socket. The
// server also listens on a free loopback port. One role, TPgServer::Role, is
// the cluster's superuser and logs in without a password (trust, on the
// socket and on 127.0.0.1 only).
//
// initdb refuses to run as root: run by root, the folder is handed to the
// `postgres` user (mode 700) and every PostgreSQL program runs as that user
// through runuser; run by anyone else, they run as that user. Start says why
// it cannot, for the test to skip: no PostgreSQL programs, or root without a
// `postgres` user.
//
// Folders are unique (mkdtemp) and a port taken by another test between the
// probe and the start is retried on another, so tests may run in parallel.
#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class TPgServer {
public:
    static constexpr const char* Role = "voxlin";
    // Tries with another port when the chosen one was taken meanwhile.
    static constexpr int MaxStartTries = 5;
    // How long pg_ctl waits for a start or stop.
    static constexpr int PgCtlTimeoutS = 60;

    TPgServer() = default;
    TPgServer(const TPgServer&) = delete;
    TPgServer& operator=(const TPgServer&) = delete;
    ~TPgServer()
    {
        if (FRunning)
            PgCtl({"stop", "-m", "immediate"});
        if (!FFolder.isEmpty())
            QDir(FFolder).removeRecursively();
    }

    // Makes the cluster and starts it; false, with Why, when it cannot.
    bool Start(QString& Why)
    {
        FBin = FindBin();
        if (FBin.isEmpty()) {
            Why = "PostgreSQL's programs (initdb, pg_ctl) are not installed";
            return false;
        }
        if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr) {
            Why = "run as root, and there is no 'postgres' user to run initdb as";
            return false;
        }
        QByteArray Template = QDir::tempPath().toLocal8Bit() + "/voxlin-pg-XXXXXX";
        if (::mkdtemp(Template.data()) == nullptr) {
            Why = "cannot make a folder under " + QDir::tempPath();
            return false;
        }
        FFolder = QString::fromLocal8Bit(Template);
        if (::geteuid() == 0) {
            const passwd* User = ::getpwnam("postgres");
            if (::chown(Template.constData(), User->pw_uid, User->pw_gid) != 0) {
                Why = "cannot hand the folder to the postgres user";
                return false;
            }
        }
        ::chmod(Template.constData(), 0700);
        if (!Run(FBin + "/initdb", {"-D", DataDir(), "-U", Role, "--auth=trust", "-E", "UTF8", "--locale=C",
                                    "--no-sync", "--no-instructions"})) {
            Why = "initdb failed: " + FLastOutput;
            return false;
        }
        for (int Try = 0; Try < MaxStartTries; ++Try) {
            FPort = FreePort();
            if (PgCtl({"start", "-l", FFolder + "/log", "-o", Options()})) {
                FRunning = true;
                return true;
            }
        }
        Why = "the server did not start: " + FLastOutput + Log();
        return false;
    }

    // A libpq connection string to the database Database, through the
    // socket, or as a URI over TCP.
    QString ConnInfo(const QString& Database = "postgres") const
    {
        return QString("host=%1 port=%2 user=%3 dbname=%4").arg(FFolder).arg(FPort).arg(Role, Database);
    }
    QString Uri(const QString& Database = "postgres") const
    {
        return QString("postgresql://%1@127.0.0.1:%2/%3").arg(Role).arg(FPort).arg(Database);
    }
    quint16 Port() const { return FPort; }
    QString Folder() const { return FFolder; }
    // Server options added after the defaults (a later -c wins), for the
    // next start: "-c fsync=on", say.
    QString ExtraOptions;

    // Runs Sql through psql on Database; returns whether it succeeded, its
    // output (unaligned, tuples only) in Output.
    bool Psql(const QString& Sql, QString* Output = nullptr, const QString& Database = "postgres")
    {
        const bool Ok = Run(FBin + "/psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", FFolder, "-p",
                                             QString::number(FPort), "-U", Role, "-d", Database, "-c", Sql});
        if (Output)
            *Output = FLastOutput.trimmed();
        return Ok;
    }
    bool CreateDatabase(const QString& Name) { return Psql("CREATE DATABASE " + Name); }

    // pg_ctl stop, start and restart, each waiting for the server. The
    // program runs while the caller's event loop goes on.
    bool Stop() { return PgCtl({"stop", "-m", "fast"}) && !(FRunning = false); }
    bool StartAgain() { return PgCtl({"start", "-l", FFolder + "/log", "-o", Options()}) && (FRunning = true); }
    bool Restart() { return PgCtl({"restart", "-m", "fast", "-l", FFolder + "/log", "-o", Options()}); }

    QString Log() const
    {
        QFile File(FFolder + "/log");
        return File.open(QIODevice::ReadOnly) ? QString::fromUtf8(File.readAll().right(2000)) : QString();
    }

private:
    static QString FindBin()
    {
        QStringList Versions = QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(Versions.begin(), Versions.end(), [](const QString& A, const QString& B) {
            return A.toInt() > B.toInt();
        });
        for (const QString& V : Versions) {
            const QString Bin = "/usr/lib/postgresql/" + V + "/bin";
            if (QFile::exists(Bin + "/initdb") && QFile::exists(Bin + "/pg_ctl"))
                return Bin;
        }
        return {};
    }
    static quint16 FreePort()
    {
        QTcpServer Probe;
        Probe.listen(QHostAddress::LocalHost, 0);
        return Probe.serverPort();
    }
    QString DataDir() const { return FFolder + "/data"; }
    QString Options() const
    {
        return QString("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                       " -c full_page_writes=off -c shared_buffers=16MB -c max_connections=40")
                   .arg(FPort)
                   .arg(FFolder) +
               (ExtraOptions.isEmpty() ? QString() : " " + ExtraOptions);
    }
    bool PgCtl(QStringList Arguments)
    {
        return Run(FBin + "/pg_ctl", QStringList{"-D", DataDir(), "-w", "-t", QString::number(PgCtlTimeoutS)} +
                                         Arguments);
    }
    // Runs Program (as the postgres user when root) in the folder, keeping
    // the caller's event loop going; whether it exited with 0.
    bool Run(const QString& Program, const QStringList& Arguments)
    {
        QProcess Process;
        Process.setWorkingDirectory(FFolder);
        Process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert("LC_ALL", "C");
        Env.remove("PGPASSFILE");
        Process.setProcessEnvironment(Env);
        if (::geteuid() == 0)
            Process.start("runuser", QStringList{"-u", "postgres", "--", Program} + Arguments);
        else
            Process.start(Program, Arguments);
        if (!Process.waitForStarted(10000))
            return false;
        (void)QTest::qWaitFor([&] { return Process.state() == QProcess::NotRunning; }, (PgCtlTimeoutS + 10) * 1000);
        FLastOutput = QString::fromUtf8(Process.readAll());
        return Process.state() == QProcess::NotRunning && Process.exitStatus() == QProcess::NormalExit &&
               Process.exitCode() == 0;
    }

    QString FBin;
    QString FFolder;
    QString FLastOutput;
    quint16 FPort = 0;
    bool FRunning = false;
};
