// Test support: three voxlin-server nodes sharing one PostgreSQL database,
// for the tests and benchmarks of several nodes.
//
// One TCluster owns one PostgreSQL server (PgServer.h), started by Prepare
// and gone with the object. Start makes a fresh database on it (cluster_1,
// cluster_2, ... so that every case begins empty) and starts Nodes server
// processes on it, node I named "n" + (I + 1), each on a loopback port of its
// own choosing, with the lowest password-hashing cost (ServerProcess.h) and
// Options. Nodes are numbered from 0 here.
//
// The nodes reach the database over TCP as TPgServer::Role, who logs in
// without a password, so no password file is handed to them.
#pragma once

#include "PgServer.h"
#include "ServerProcess.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <array>
#include <csignal>
#include <memory>

class TCluster {
public:
    static constexpr int Nodes = 3;
    // How long an admin command may take.
    static constexpr int AdminTimeoutMs = 30000;

    // Passed to every node after its own arguments (none by default: the
    // nodes run with their production leases and polls).
    QStringList Options;

    TCluster() = default;
    TCluster(const TCluster&) = delete;
    TCluster& operator=(const TCluster&) = delete;
    ~TCluster() { StopAll(); }

    // Starts PostgreSQL; false, with Why, when it cannot (the test skips).
    bool Prepare(QString& Why) { return FPg.Start(Why); }

    // Stops the nodes of the previous database, makes a fresh one and starts
    // every node on it; false, with Why, when a step failed.
    bool Start(QString& Why)
    {
        StopAll();
        FDatabase = QString("cluster_%1").arg(++FDatabases);
        if (!FPg.CreateDatabase(FDatabase)) {
            Why = "cannot make the database " + FDatabase;
            return false;
        }
        for (int I = 0; I < Nodes; ++I)
            if (!StartNode(I)) {
                Why = QString("node %1 did not start: %2").arg(Name(I), QString::fromUtf8(FNodes[I]->Output()));
                return false;
            }
        return true;
    }

    // Starts node I (again, after a kill) on the same database and name; its
    // port is a new one.
    bool StartNode(int I)
    {
        FNodes[I] = std::make_unique<TServer>();
        return FNodes[I]->Start(Arguments(I));
    }
    // Ends node I at once (SIGKILL): what it had not made durable is lost.
    void Kill(int I)
    {
        if (FNodes[I])
            FNodes[I]->Stop(SIGKILL);
    }
    void StopAll()
    {
        for (auto& Node : FNodes)
            Node.reset();
    }

    static QString Name(int I) { return QString("n%1").arg(I + 1); }
    quint16 Port(int I) const { return FNodes[I] ? FNodes[I]->Port() : 0; }
    // Whether node I's process runs.
    bool Running(int I) const { return FNodes[I] && FNodes[I]->Pid() != 0; }
    TServer& Node(int I) { return *FNodes[I]; }
    // The arguments node I runs with.
    QStringList Arguments(int I) const
    {
        return QStringList{"--listen", "127.0.0.1", "--port", "0", "--database", Uri(), "--node", Name(I)} +
               Options;
    }

    TPgServer& Pg() { return FPg; }
    // The URI of the current database, as the nodes are given it.
    QString Uri() const { return FPg.Uri(FDatabase); }
    // Runs Sql on the current database (see TPgServer::Psql).
    bool Psql(const QString& Sql, QString* Output = nullptr) { return FPg.Psql(Sql, Output, FDatabase); }

    struct TAdminResult {
        int Code = -1; // -1: did not end normally in time
        QByteArray Out, Err;
    };
    // Runs `voxlin-server Arguments --database Uri()` with Input on its
    // standard input, as an admin on any machine would.
    TAdminResult Admin(const QStringList& Arguments, const QByteArray& Input)
    {
        QProcess P;
        P.start(VOXLIN_SERVER_PATH, Arguments + QStringList{"--database", Uri()});
        TAdminResult R;
        if (!P.waitForStarted(AdminTimeoutMs))
            return R;
        P.write(Input);
        P.closeWriteChannel();
        if (!WaitFor([&] { return P.state() == QProcess::NotRunning; }, AdminTimeoutMs)) {
            P.kill();
            P.waitForFinished();
            return R;
        }
        R.Code = P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
        R.Out = P.readAllStandardOutput();
        R.Err = P.readAllStandardError();
        return R;
    }

private:
    TPgServer FPg;
    QString FDatabase;
    int FDatabases = 0;
    std::array<std::unique_ptr<TServer>, Nodes> FNodes;
};
