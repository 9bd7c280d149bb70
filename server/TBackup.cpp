/*
 * Copies a live SQLite database into a temporary file beside the destination, checks that copy,
 * and renames it into place. Each step runs only if the ones before it left Error empty, so a
 * failure ends in one cleanup that leaves the destination alone. The source and the copy are
 * opened in turn, each on its own short-lived connection.
 */
#include "TBackup.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QVariant>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Numbers the connections, since Qt keeps them by name in one table for the process and a reused
// name would replace a connection still open.
QAtomicInteger<quint64> Connections;

// Flushes a file or a folder to disk; a read-only descriptor is enough for both.
bool Sync(const QString& Path)
{
    const int Fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0)
        return false;
    const bool Ok = ::fsync(Fd) == 0;
    ::close(Fd);
    return Ok;
}

// Runs Work on a connection of its own to the SQLite file Path; its answer.
template <typename F> QString WithDatabase(const QString& Path, F&& Work)
{
    const QString Name = QStringLiteral("voxlin-backup-%1").arg(++Connections);
    QString Error;
    {
        // The inner block destroys Db and the query before removeDatabase runs, which needs the
        // connection to be out of use.
        QSqlDatabase Db = QSqlDatabase::addDatabase("QSQLITE", Name);
        Db.setDatabaseName(Path);
        // A writer holds the file only for a moment at a time.
        Db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=10000");
        if (!Db.open()) {
            Error = Db.lastError().text();
        } else {
            QSqlQuery Q(Db);
            Error = Work(Q);
        }
        Db.close();
    }
    QSqlDatabase::removeDatabase(Name);
    return Error;
}
} // namespace

QString TBackup::Make(const QString& Database, const QString& Destination)
{
    // Opening a missing path with SQLite would create an empty database there, so this is checked
    // first.
    if (!QFileInfo(Database).isFile())
        return "there is no database " + Database;
    if (QFileInfo(Destination).absoluteFilePath() == QFileInfo(Database).absoluteFilePath())
        return "the backup cannot replace the database itself";
    const QFileInfo Dest(Destination);
    if (!Dest.absoluteDir().exists())
        return "there is no folder " + Dest.absolutePath();

    // Being in the destination's folder keeps the later rename within one file system. The file is
    // created empty, which VACUUM INTO accepts as a target.
    QTemporaryFile Temporary(Dest.absoluteFilePath() + ".partial-XXXXXX");
    if (!Temporary.open())
        return "cannot write in " + Dest.absolutePath() + ": " + Temporary.errorString();
    const QString Partial = Temporary.fileName();
    Temporary.close();

    QString Error = WithDatabase(Database, [&](QSqlQuery& Q) -> QString {
        Q.prepare("VACUUM INTO ?");
        Q.addBindValue(Partial);
        return Q.exec() ? QString() : "cannot copy " + Database + ": " + Q.lastError().text();
    });
    if (Error.isEmpty())
        Error = WithDatabase(Partial, [&](QSqlQuery& Q) -> QString {
            if (!Q.exec("PRAGMA integrity_check"))
                return "cannot check the copy: " + Q.lastError().text();
            // A sound database yields the single row "ok"; otherwise the first row describes a
            // problem and goes into the message.
            const QString Verdict = Q.next() ? Q.value(0).toString() : QString();
            if (Verdict != "ok")
                return "the copy fails its integrity check: " + Verdict;
            Q.finish();
            // An intact SQLite file may still belong to another program, so the copy must also
            // have a schema_version table with a row in it.
            if (!Q.exec("SELECT version FROM schema_version") || !Q.next())
                return Database + " is not a voxlin-server database";
            return {};
        });
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (Error.isEmpty() && !Sync(Partial))
        Error = "cannot sync " + Partial;
    // rename replaces an existing destination in one step, so a reader finds either the old file
    // or the new one.
    if (Error.isEmpty() && std::rename(QFile::encodeName(Partial).constData(),
                                       QFile::encodeName(Dest.absoluteFilePath()).constData()) != 0)
        Error = "cannot rename the copy to " + Dest.absoluteFilePath();
    if (!Error.isEmpty()) {
        QFile::remove(Partial);
        return Error;
    }
    QFile::setPermissions(Dest.absoluteFilePath(), QFile::ReadOwner | QFile::WriteOwner);
    // Asks for the renamed folder entry to reach the disk too. A failure here does not change the
    // result.
    Sync(Dest.absolutePath());
    return {};
}
