// TVoxlinServer: a small Voxlin server for trying the client on one machine.
//
// One thread, event-driven. Accounts, rosters, stored messages and sessions
// live in memory only and are gone when the server object is destroyed.
//
// It reads exactly the elements the client writes and answers with exactly the
// shapes the client reads. Every value it reads is decoded and every value it
// writes is encoded with the engine's own codec.
//
// A peer that breaks the stream (text outside `j` elements, another element,
// more than TElementFramer::MaxPending bytes without a complete element, a
// session element before its login) is disconnected; an element of an
// unknown type is ignored. No other connection is affected.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TSession;

class TVoxlinServer : public QObject {
    Q_OBJECT
public:
    // The user every account knows from the start, who answers every message.
    static constexpr std::string_view EchoUser = "echo";
    // Messages kept for a user who is not connected; the oldest go first.
    static constexpr std::size_t MaxStoredNotes = 1000;
    static constexpr std::size_t MaxStoredBytes = 64 * 1024 * 1024;
    // A connection whose peer lets more than this wait unread is dropped.
    static constexpr qint64 MaxUnsentBytes = 64 * 1024 * 1024;

    explicit TVoxlinServer(QString Version, QObject* Parent = nullptr);
    ~TVoxlinServer() override;

    bool Listen(const QHostAddress& Address, quint16 Port);
    QString ErrorString() const { return FListener.errorString(); }
    QHostAddress Address() const { return FListener.serverAddress(); }
    quint16 Port() const { return FListener.serverPort(); }
    // The text of the connection element's `ver`.
    const std::string& ServerVersion() const { return FServerVersion; }

private:
    friend class TSession;

    struct TGroup {
        std::string Name;
        std::vector<std::string> Users;
        std::unordered_set<std::string> Known;
    };
    struct TAccount {
        QByteArray Salt;
        QByteArray Hash;
        std::vector<TGroup> Groups;
        std::unordered_map<std::string, std::size_t> GroupIndex;
    };
    struct TMailbox {
        std::deque<std::string> Notes;
        std::size_t Bytes = 0;
    };

    void Accept();
    void Dispatch(TSession& Session, std::string_view Type, std::string_view Body);
    void HandleLogin(TSession& Session, std::string_view Body);
    void HandleStatus(TSession& Session, std::string_view Body);
    void HandleMessage(TSession& Session, std::string_view Body);
    void HandleRoster(TSession& Session, std::string_view Body);
    void Deliver(const std::string& User, const std::string& Element);
    void Detach(TSession& Session);

    static void File(TAccount& Account, const std::string& Group, const std::string& User);
    static QByteArray Digest(const std::string& Password, const QByteArray& Salt);

    QTcpServer FListener;
    std::string FServerVersion;
    std::unordered_map<std::string, TAccount> FAccounts;
    std::unordered_map<std::string, TMailbox> FMailboxes;
    std::unordered_map<std::string, std::vector<TSession*>> FOnline;
};
