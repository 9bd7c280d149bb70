// Test support: one run of the voxlin-server program as a command (the
// account and backup commands), with its exit status and what it wrote.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

struct TResult {
    int Code = -1; // -1: it crashed or did not finish within a minute
    QByteArray Out, Err;
};

// Runs voxlin-server with Arguments, Input as its standard input.
inline TResult Run(const QStringList& Arguments, const QByteArray& Input = {})
{
    QProcess P;
    P.start(VOXLIN_SERVER_PATH, Arguments);
    P.write(Input);
    P.closeWriteChannel();
    TResult R;
    if (!P.waitForFinished(60000))
        return R;
    R.Code = P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
    R.Out = P.readAllStandardOutput();
    R.Err = P.readAllStandardError();
    return R;
}
