// TVoxlinServer: a small Voxlin server for trying the client on one machine.
//
// One thread, event-driven. It owns the listener and puts the server
// together: every accepted connection becomes a TSession, whose elements the
// TRouter acts on, using the accounts of the TDirectory and the mail kept in
// the store (TStoreBackend). Accounts, rosters and stored messages are kept
// in the store's database: an SQLite file (or memory), the default, or a
// PostgreSQL database several nodes share; sessions live in memory only.
//
// A connection accepted while TRouter::MaxWaitingLogins others wait for
// their login is closed at once, and so is one beyond the limits of its
// source address (TAddressLimits: connections open, waiting for login, and
// new connections per second); the logins' limits per address are the
// directory's. Each such closure is logged at info, at most
// MaxRefusalLinesPerSecond lines a second (the rest are counted in the next
// line). A second listener (ListenTls) takes TLS connections, which speak the
// same protocol inside TLS from the first byte; a TLS connection in its
// handshake counts as one waiting for its login. The limits on sessions,
// values, output and memory are the router's and the session's (TRouter.h,
// TSession.h).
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

#include "TAddressLimits.h"
#include "TAdminSocket.h"
#include "TDirectory.h"
#include "TMetricsServer.h"
#include "TRouter.h"
#include "TStoreBackend.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// A listener that hands each accepted descriptor on, with no socket object.
class TListener : public QTcpServer {
public:
    std::function<void(qintptr Descriptor)> OnConnection;

protected:
    void incomingConnection(qintptr Descriptor) override { OnConnection(Descriptor); }
};

class TTlsContext;
class TPgLink;
class TSqliteBackend;

class TVoxlinServer : public QObject {
    Q_OBJECT
public:
    // The store is chosen by Database: a PostgreSQL connection string
    // (IsPostgres) gives a TPgStore on a TPgLink of its own, named Node
    // among the nodes sharing it; anything else an SQLite store, opened by
    // Open(Path, Cost).
    explicit TVoxlinServer(QString Version, TRouter::TOptions Options = {}, const QString& Database = {},
                           const std::string& Node = {}, QObject* Parent = nullptr);
    ~TVoxlinServer() override;

    // Whether Database is a PostgreSQL connection URI (postgresql://...,
    // postgres://...) or a libpq key=value string, rather
    // than the path of an SQLite file (TPgLink::IsConnectionString).
    static bool IsPostgres(const QString& Database);

    // SQLite: opens the database at DatabasePath (TStore::MemoryPath for one
    // in memory) and loads the accounts, hashing new passwords at Cost;
    // false, with StoreError, when the database cannot be opened or its
    // accounts and rosters cannot all be read. Called once, before Listen.
    // For a file it also opens the admin socket beside it (TAdminSocket);
    // when that fails the server runs without it and says so in a warning.
    bool Open(const QString& DatabasePath, TPasswords::TCost Cost);
    // PostgreSQL: connects (for ever, while the database cannot be reached:
    // OnWaiting is told each connection error), prepares the schema and
    // loads the accounts, the event loop running; Done(true) once the
    // server may listen, Done(false) with StoreError when the schema is
    // newer than this build's or the database refused. Called once.
    void OpenShared(TPasswords::TCost Cost, std::function<void(const QString& Error)> OnWaiting,
                    std::function<void(bool Ok)> Done);
    bool Shared() const { return FLink != nullptr; }
    // Whether a connection error of the link (as OnWaiting is told it) is
    // the database's refusal (a wrong password, an unknown role or
    // database, no right to connect), which trying again will not mend,
    // rather than a database that cannot be reached or is starting.
    static bool Refused(const QString& Error);
    // How often the users' kept mail is read from PostgreSQL without a
    // wake-up (TPgStore::PollEvery), before OpenShared; for tests.
    void SetTestPollMs(int Ms);
    // The store's page limit (TStore::SetMaxPages), before Open; for tests
    // (SQLite only).
    void SetTestMaxPages(std::int64_t Pages);
    QString StoreError() const { return FBackend->ErrorString(); }
    TStoreBackend& Store() { return *FBackend; }

    static constexpr int MaxRefusalLinesPerSecond = 10;

    // The limits per source address; the defaults until told otherwise.
    void SetLimits(const TAddressLimits::TOptions& Options) { FLimits.SetOptions(Options); }

    // Whether logins may make accounts (TDirectory); open until told otherwise.
    void SetRegistration(TDirectory::TRegistration Registration) { FDirectory.SetRegistration(Registration); }
    // The registration a server listening on Addresses has by default: open
    // when every one of them is a loopback address (only this machine's users
    // reach it), closed otherwise.
    static TDirectory::TRegistration DefaultRegistration(const std::vector<QHostAddress>& Addresses);

    bool Listen(const QHostAddress& Address, quint16 Port);
    QString ErrorString() const { return FListener.errorString(); }
    QHostAddress Address() const { return FListener.serverAddress(); }
    quint16 Port() const { return FListener.serverPort(); }
    // Listens for TLS connections, each made on Context's pair as its first
    // byte arrives (Context outlives the server); its error and port.
    bool ListenTls(const QHostAddress& Address, quint16 Port, const TTlsContext& Context);
    QString TlsErrorString() const { return FTlsListener.errorString(); }
    quint16 TlsPort() const { return FTlsListener.serverPort(); }
    // Serves the metrics (TMetricsServer) on Address and Port; false, with
    // MetricsError, when it cannot listen there.
    bool ServeMetrics(const QHostAddress& Address, quint16 Port);
    QString MetricsError() const { return FMetrics ? FMetrics->ErrorString() : QString(); }
    QHostAddress MetricsAddress() const { return FMetrics ? FMetrics->Address() : QHostAddress(); }
    quint16 MetricsPort() const { return FMetrics ? FMetrics->Port() : 0; }
    // The metrics in the OpenMetrics text format.
    std::string MetricsText() const;

    // Stops listening, closes every connection and commits everything
    // accepted (TRouter::Finish). Called again, or by the destructor, it does
    // nothing more. The store stays open until the object goes.
    void Close();
    // The text of the connection element's `ver`.
    const std::string& ServerVersion() const { return FServerVersion; }

signals:
    // A batch of the database failed after Open and was rolled back (see
    // TStore); sent once per run of failures. The server goes on: users
    // still chat, mail that cannot be kept is refused with a notice, and the
    // store keeps changes again once it can.
    void StoreFailed(const QString& Reason);

private:
    // The connections from one source address (TAddressLimits::KeyOf).
    struct TFromAddress {
        std::size_t Open = 0;
        std::vector<QPointer<TSession>> Waiting; // may hold some that logged in or closed since
    };

    void Accept(qintptr Descriptor, const TTlsContext* Tls);
    // Why a connection was closed as it was accepted.
    enum class TRefusal { ServerWaiting, Open, Waiting, TooFast };
    void Refused(TRefusal Kind, const std::string& Address, const std::string& Reason);

    std::string FServerVersion;
    TAddressLimits FLimits;
    std::unordered_map<std::string, TFromAddress> FFrom;
    std::int64_t FRefusalSecond = 0;
    int FRefusalLines = 0;
    std::size_t FRefusalsUnlogged = 0;
    std::uint64_t FRefusals[4] = {};
    std::uint64_t FAccepted = 0;
    std::unique_ptr<TPgLink> FLink;            // PostgreSQL only
    std::unique_ptr<TPgLink> FWakeLink;        // PostgreSQL only: its wake-ups (TPgStore::SetListener)
    std::unique_ptr<TStoreBackend> FBackend;   // declared before its users
    TSqliteBackend* FSqlite = nullptr;          // FBackend, when it is SQLite's
    TDirectory FDirectory;
    TRouter FRouter;
    TListener FListener;
    TListener FTlsListener;
    const TTlsContext* FTls = nullptr;
    std::unique_ptr<TAdminSocket> FAdmin;
    std::unique_ptr<TMetricsServer> FMetrics;
    bool FClosed = false;
};
