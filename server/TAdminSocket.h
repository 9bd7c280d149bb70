// TAdminSocket: the running server's end of the admin command
// (`voxlin-server account ...`, TAdmin): a Unix socket beside the database,
// through which the command's account changes are made by the server itself,
// so that the accounts it holds in memory, its sessions and its store stay one.
//
// Owned by TVoxlinServer, on the event loop's thread. The socket is
// PATH.admin for the database PATH, made readable and writable by its owner
// only, in the database's folder (owner-only when the store made it); a
// connection from a process of another user (SO_PEERCRED) is closed unread.
// A stale socket left by a server that was killed is replaced: the store's
// lock (TStore) shows that no other server uses the database.
//
// One request per connection, one line of at most MaxRequestBytes, answered
// with one line; a connection that has not sent its line within
// RequestTimeoutMs, or sends a longer one, is closed unanswered. Requests and
// answers (names as hex of their UTF-8 bytes, hashes as TPasswords writes
// them):
//   add NAME HASH | passwd NAME HASH | remove NAME | list
//   ok [NAME ...] | error REASON
// The admin command asks the same questions of a TDirectory of its own when
// no server answers (Answer serves both).
#pragma once

#include <QLocalServer>
#include <QFileInfo>
#include <QObject>
#include <QString>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class TDirectory;

class TAdminSocket : public QObject {
public:
    static constexpr std::size_t MaxRequestBytes = 4096;
    static constexpr int RequestTimeoutMs = 10000;
    // The longest socket path a Unix socket address holds.
    static constexpr std::size_t MaxPathBytes = 107;

    // Closes every session of the account it is given.
    using TDisconnect = std::function<void(const std::string& User)>;

    TAdminSocket(TDirectory& Directory, TDisconnect Disconnect, QObject* Parent = nullptr);
    ~TAdminSocket() override;

    static QString PathFor(const QString& Database) { return QFileInfo(Database).absoluteFilePath() + ".admin"; }

    // Listens on Path (made absolute); false, with ErrorString, when it cannot.
    bool Listen(const QString& Path);
    QString ErrorString() const { return FError; }

    // The answer line (without its newline) to one request line. Account
    // changes are logged at info.
    static std::string Answer(TDirectory& Directory, const TDisconnect& Disconnect, std::string_view Request);

    // Hex of Text's bytes, and back (false for text that is not such hex).
    static std::string Hex(std::string_view Text);
    static bool FromHex(std::string_view Hex, std::string& Text);

private:
    void Take();

    TDirectory& FDirectory;
    TDisconnect FDisconnect;
    QLocalServer FServer;
    QString FError;
    QString FPath;
};
