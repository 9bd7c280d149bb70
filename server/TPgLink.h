// TPgLink: one connection to PostgreSQL (libpq) that never holds the event
// loop.
//
// It connects by itself (PQconnectStart/PQconnectPoll), watches its socket
// with notifiers on the thread's event loop, and sends every batch in pipeline
// mode at once, without waiting for the answers to earlier ones. Answers are
// taken as the socket becomes readable, and each batch's callback runs on the
// event loop, in the order the batches were sent.
//
// Batches. A batch is one or more statements followed by one pipeline sync:
// unless a statement says BEGIN itself, the statements of a batch run in one
// transaction, all or none. Values go only as $1, $2... parameters (text
// format); no value is ever put into the text of a statement. A batch is
// confirmed by the answer to its sync; its callback then gets one TResult
// per statement (after a failed statement the rest say Aborted). A batch
// whose connection was lost before it was confirmed is sent again, whole, once
// the link is back; it may have been committed the first time, so every
// batch must be safe to run twice (keyed rows with ON CONFLICT DO NOTHING,
// deletes by id).
//
// Reconnecting. When the connection is lost or cannot be made, the link waits
// (RetryFirstMs, doubling up to RetryMaxMs) and tries again, for ever. Each new
// connection first listens again on every channel of Listen, then sends the
// unconfirmed batches in their order, then calls OnConnected (the owner reads
// what it may have missed). Queued batches wait meanwhile; Send refuses once
// MaxQueued are waiting or unconfirmed.
//
// Wake-ups. OnNotify gets each NOTIFY on a channel of Listen: its channel and
// payload. Notifications sent while the link was down are lost; OnConnected
// says when to look.
//
// Secrets. The connection string may name a password file (PGPASSFILE,
// ~/.pgpass), never a password itself: Check refuses one. Errors are libpq's
// texts, which never hold the password.
//
// Limits of non-blocking. libpq resolves a host name during PQconnectStart,
// which may wait on DNS; a numeric hostaddr (or a socket folder) does not.
//
// Used on one thread; owned by its creator. Callbacks of batches still
// waiting are dropped, not called, when the link is destroyed; no callback
// may destroy the link (deleteLater does).
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QSocketNotifier;
struct pg_conn;

class TPgLink : public QObject {
    Q_OBJECT
public:
    static constexpr int RetryFirstMs = 50;
    static constexpr int RetryMaxMs = 2000;
    // A connection not made within this is given up and tried again.
    static constexpr int ConnectTimeoutMs = 10000;
    // Batches waiting or unconfirmed at once; Send refuses beyond.
    static constexpr std::size_t MaxQueued = 65536;
    // Channel names of Listen: lower-case letters, digits and '_', starting
    // with a letter, at most this long.
    static constexpr std::size_t MaxChannelLength = 63;

    using TValue = std::optional<std::string>; // std::nullopt is SQL NULL
    struct TStatement {
        std::string Sql;
        std::vector<TValue> Params;
    };
    enum class TStatus { Ok, Failed, Aborted };
    struct TResult {
        TStatus Status = TStatus::Aborted;
        std::string Error;    // the server's message, when Failed
        std::string SqlState; // its five-character code, when Failed
        std::vector<std::vector<TValue>> Rows;
        long Affected = 0; // rows an INSERT, UPDATE or DELETE touched
    };
    using TCallback = std::function<void(const std::vector<TResult>&)>;

    enum class TState { Connecting, Ready, Waiting };

    explicit TPgLink(std::string ConnInfo, QObject* Parent = nullptr);
    ~TPgLink() override;

    // Whether Text names a PostgreSQL database rather than a file: a URI
    // (postgresql://..., postgres://...) or a key=value string, whose text
    // before its first '=' is a keyword (letters and '_'), so that a path
    // holding '=' stays a path.
    static bool IsConnectionString(const QString& Text);
    // Whether ConnInfo is a connection string or URI libpq reads and holds
    // no password; if not, Error says why.
    static bool Check(const std::string& ConnInfo, QString& Error);
    // A text[] parameter ($n::text[]) holding Items, each quoted.
    static std::string ArrayOf(const std::vector<std::string>& Items);
    // Whether Name may be a channel of Listen.
    static bool ValidChannel(const std::string& Name);

    // Begins connecting; later calls do nothing.
    void Start();
    bool Started() const { return FStarted; }
    TState State() const { return FState; }
    // The last connection error (empty when none yet).
    const QString& LastError() const { return FLastError; }
    // How many connections have been made.
    int Connections() const { return FConnections; }

    // Queues a batch; false (and nothing queued) when MaxQueued are waiting
    // or the batch is empty. Done may be empty.
    bool Send(std::vector<TStatement> Batch, TCallback Done = {});
    bool Send(std::string Sql, std::vector<TValue> Params = {}, TCallback Done = {})
    {
        return Send(std::vector<TStatement>{{std::move(Sql), std::move(Params)}}, std::move(Done));
    }
    // Batches sent or waiting and not yet confirmed.
    std::size_t Unconfirmed() const { return FQueue.size(); }

    // Listens on Channel (see ValidChannel) from now on, across reconnects.
    bool Listen(const std::string& Channel);

    std::function<void(const std::string& Channel, const std::string& Payload)> OnNotify;
    std::function<void()> OnConnected;
    std::function<void(const QString& Error)> OnDisconnected;

private:
    struct TBatch {
        std::vector<TStatement> Statements;
        TCallback Done;
        std::vector<TResult> Results;
        bool Internal = false; // the LISTENs of a new connection
    };

    void Connect();
    void Poll();
    void Connected();
    void Lost(const QString& Error);
    void Watch(bool Read, bool Write);
    void Readable();
    void Writable();
    void Flush();
    bool Put(TBatch& Batch);
    void TakeResults();

    std::string FConnInfo;
    pg_conn* FConn = nullptr;
    TState FState = TState::Waiting;
    int FSocket = -1;
    std::unique_ptr<QSocketNotifier> FRead;
    std::unique_ptr<QSocketNotifier> FWrite;
    QTimer FRetry;
    QTimer FConnectTimer;
    int FRetryMs = RetryFirstMs;
    QString FLastError;
    int FConnections = 0;
    bool FStarted = false;
    std::set<std::string> FChannels;
    // Unconfirmed batches in order: the first FSent were sent on this
    // connection, the rest wait.
    std::deque<TBatch> FQueue;
    std::size_t FSent = 0;
    std::size_t FStatementAt = 0; // the statement of FQueue.front() being answered
    bool FInResult = false;       // a result was taken, its end (a null) not yet
};
