/*
 * Puts the server together and takes in its connections. The constructor picks the store from the
 * Database text and wires both listeners to Accept; Open or OpenShared then loads the accounts,
 * after which listening may begin. Accept asks the router and the limits of the source address,
 * and either closes the descriptor or gives it to a new TSession, a child object of the server.
 * Close and MetricsText find the sessions through that parentage. FFrom carries the counts per
 * address from one accept to the next, and Refused keeps the tallies that MetricsText prints.
 */
#include "TVoxlinServer.h"

#include "TLog.h"
#include "TPgLink.h"
#include "TPgStore.h"
#include "TSession.h"
#include "TSqliteBackend.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The peer's address of a connected socket as text ("192.0.2.1", "2001:db8::1").
std::string PeerAddress(int Descriptor)
{
    sockaddr_storage Peer = {};
    socklen_t Size = sizeof Peer;
    char Text[INET6_ADDRSTRLEN] = {};
    // The peer may be gone again by now, and getpeername then fails; the connection goes on under
    // the address "?".
    if (::getpeername(Descriptor, reinterpret_cast<sockaddr*>(&Peer), &Size) != 0)
        return "?";
    if (Peer.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&Peer)->sin_addr, Text, sizeof Text);
    else if (Peer.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&Peer)->sin6_addr, Text, sizeof Text);
    return Text[0] ? Text : "?";
}

// Runs inside the constructor's initialiser list and fills Link and WakeLink on the way. Both
// members must therefore stay declared before FBackend: declared after it, they would be assigned
// here before they were constructed. For SQLite both stay null, which the rest of the class uses
// as its test for the kind of store.
std::unique_ptr<TStoreBackend> MakeBackend(const QString& Database, const std::string& Node,
                                           std::unique_ptr<TPgLink>& Link, std::unique_ptr<TPgLink>& WakeLink)
{
    if (!TVoxlinServer::IsPostgres(Database))
        return std::make_unique<TSqliteBackend>();
    Link = std::make_unique<TPgLink>(Database.toStdString());
    WakeLink = std::make_unique<TPgLink>(Database.toStdString());
    auto Store = std::make_unique<TPgStore>(*Link, Node);
    Store->SetListener(*WakeLink);
    return Store;
}
} // namespace

bool TVoxlinServer::IsPostgres(const QString& Database) { return TPgLink::IsConnectionString(Database); }

// The cast to TSqliteBackend holds because MakeBackend sets FLink exactly when it makes a
// TPgStore. FDirectory and FRouter keep to the declaration order of the header: each is handed
// objects constructed before it.
TVoxlinServer::TVoxlinServer(QString Version, TRouter::TOptions Options, const QString& Database,
                             const std::string& Node, QObject* Parent)
    : QObject(Parent), FServerVersion(Version.toStdString()), FBackend(MakeBackend(Database, Node, FLink, FWakeLink)),
      FSqlite(FLink ? nullptr : static_cast<TSqliteBackend*>(FBackend.get())), FDirectory(*FBackend),
      FRouter(FDirectory, *FBackend, FServerVersion, Options)
{
    // The directory gets a pointer to the same FLimits that Accept uses, so options set later
    // through SetLimits apply to logins as well.
    FDirectory.SetLimits(&FLimits);
    FListener.setListenBacklogSize(1024);
    FListener.setMaxPendingConnections(1024);
    FListener.OnConnection = [this](qintptr Descriptor) { Accept(Descriptor, nullptr); };
    FTlsListener.setListenBacklogSize(1024);
    FTlsListener.setMaxPendingConnections(1024);
    // FTls is read as each connection arrives, not captured now, while it is still null; ListenTls
    // sets it.
    FTlsListener.OnConnection = [this](qintptr Descriptor) { Accept(Descriptor, FTls); };
}

// Left to QObject's destructor, the child sessions would be deleted after the members, when the
// FRouter they were given is already gone. Close deletes them while it still exists.
TVoxlinServer::~TVoxlinServer() { Close(); }

void TVoxlinServer::Close()
{
    if (FClosed)
        return;
    FClosed = true;
    FListener.close();
    FTlsListener.close();
    FAdmin.reset();
    FMetrics.reset();
    // The sessions first: their ends remove mail already written from the
    // store, and that change is committed with the rest.
    for (TSession* Session : findChildren<TSession*>(Qt::FindDirectChildrenOnly))
        delete Session;
    FRouter.Finish();
}

// Decides by the wording of the error. "FATAL: password authentication failed" is a refusal;
// "FATAL: the database system is starting up" is not, as it contains "starting up"; "Connection
// refused" is not either, as it lacks "FATAL".
bool TVoxlinServer::Refused(const QString& Error)
{
    // The server answered with a FATAL error: it refuses, unless it is only
    // starting, stopping or full for now.
    if (!Error.contains("FATAL"))
        return false;
    for (const char* Passing : {"starting up", "shutting down", "recovery", "too many", "terminating", "reserved"})
        if (Error.contains(QLatin1String(Passing)))
            return false;
    return true;
}

void TVoxlinServer::SetTestPollMs(int Ms)
{
    // Does nothing for SQLite; a set FLink also proves that FBackend is a TPgStore, as the cast
    // needs.
    if (FLink)
        static_cast<TPgStore*>(FBackend.get())->SetPollEvery(std::chrono::milliseconds(Ms));
}

void TVoxlinServer::SetTestMaxPages(std::int64_t Pages)
{
    if (FSqlite)
        FSqlite->Store().SetMaxPages(Pages);
}

// For PostgreSQL only, as the cast of FBackend assumes a TPgStore. It returns before the store is
// open; the outcome arrives through Done, and the timer needs a running event loop to pass errors
// to OnWaiting.
void TVoxlinServer::OpenShared(TPasswords::TCost Cost, std::function<void(const QString&)> OnWaiting,
                               std::function<void(bool)> Done)
{
    auto* Store = static_cast<TPgStore*>(FBackend.get());
    // While the link has never been ready its errors are only LastError:
    // it is looked at while the store opens.
    auto* Watch = new QTimer(this);
    Watch->setInterval(TPgLink::RetryFirstMs);
    // Seen lives in the mutable lambda between ticks, so an error that stays the same is told
    // once: the errors A, A, B on successive ticks give two calls.
    connect(Watch, &QTimer::timeout, this, [this, OnWaiting, Seen = QString()]() mutable {
        const QString& Error = FLink->LastError();
        if (!Error.isEmpty() && Error != Seen) {
            Seen = Error;
            OnWaiting(Error);
        }
    });
    Watch->start();
    Store->Open([this, Cost, Done, Watch](bool Ok) {
        // The watch ends with the opening, whichever way it went; from here on, a lost connection
        // is told by OnDisconnected.
        Watch->deleteLater();
        if (Ok) {
            FBackend->SetOnFailure([this](const QString& Reason) { emit StoreFailed(Reason); });
            // The admin hears of an outage once, and of its end.
            FLink->OnDisconnected = [Previous = FLink->OnDisconnected](const QString& Error) {
                if (Previous)
                    Previous(Error);
                TLog::Error("lost the database (" + Error.simplified().toStdString() +
                            "); trying again; meanwhile mail that would be kept and new logins are refused");
            };
            FLink->OnConnected = [Previous = FLink->OnConnected] {
                if (Previous)
                    Previous();
                TLog::Info("the database is reachable again");
            };
            // Accounts that cannot be loaded turn an opened store into Done(false).
            Ok = FDirectory.Load(Cost);
            FDirectory.SetCommit([this] { return FRouter.Loop().Commit(); });
        }
        Done(Ok);
    });
}

// Needs the SQLite backend: with PostgreSQL FSqlite is null, and OpenShared takes this method's
// place.
bool TVoxlinServer::Open(const QString& DatabasePath, TPasswords::TCost Cost)
{
    if (!FSqlite->Open(DatabasePath))
        return false;
    FBackend->SetOnFailure([this](const QString& Reason) { emit StoreFailed(Reason); });
    if (!FDirectory.Load(Cost))
        return false;
    // The admin's changes are committed by the pass loop, as every change.
    FDirectory.SetCommit([this] { return FRouter.Loop().Commit(); });
    // A database in memory has no path to put a socket beside, so it gets no admin socket.
    if (DatabasePath != TStore::MemoryPath) {
        FAdmin = std::make_unique<TAdminSocket>(FDirectory, [this](const std::string& User) {
            FRouter.Disconnect(User);
        });
        const QString Path = TAdminSocket::PathFor(DatabasePath);
        if (!FAdmin->Listen(Path)) {
            TLog::Warning("cannot open the admin socket " + Path.toStdString() + " (" +
                          FAdmin->ErrorString().toStdString() + "): the account command cannot reach this server");
            FAdmin.reset();
        }
    }
    return true;
}

TDirectory::TRegistration TVoxlinServer::DefaultRegistration(const std::vector<QHostAddress>& Addresses)
{
    for (const QHostAddress& Address : Addresses)
        if (!Address.isLoopback())
            return TDirectory::TRegistration::Closed;
    return Addresses.empty() ? TDirectory::TRegistration::Closed : TDirectory::TRegistration::Open;
}

bool TVoxlinServer::Listen(const QHostAddress& Address, quint16 Port)
{
    return FListener.listen(Address, Port);
}

bool TVoxlinServer::ListenTls(const QHostAddress& Address, quint16 Port, const TTlsContext& Context)
{
    // Set before listening, so that the first TLS connection already finds its context. Accept
    // takes a null context to mean a plain connection.
    FTls = &Context;
    return FTlsListener.listen(Address, Port);
}

// Owns Descriptor from here on: each refusal closes it, and otherwise the new session takes it.
// The limit over the whole server comes first, so a connection it refuses leaves no entry in
// FFrom.
void TVoxlinServer::Accept(qintptr Descriptor, const TTlsContext* Tls)
{
    const std::string Address = PeerAddress(static_cast<int>(Descriptor));
    if (!FRouter.Admit()) {
        ::close(static_cast<int>(Descriptor));
        Refused(TRefusal::ServerWaiting, Address,
                std::to_string(TRouter::MaxWaitingLogins) + " connections wait for their login");
        return;
    }
    // Stays null for an exempt address, whose connections are then not counted in FFrom at all.
    TFromAddress* From = nullptr;
    std::string Key;
    if (!FLimits.Exempt(Address)) {
        Key = TAddressLimits::KeyOf(Address);
        // Creates the entry when the address is new. The pointer stays good until the entry is
        // erased, since an unordered_map does not move its elements when it grows.
        From = &FFrom[Key];
        // Sessions do not report their login to FFrom, so the list is cleaned when the next
        // connection from the address needs its size. A null QPointer is a session already
        // deleted.
        std::erase_if(From->Waiting, [](const QPointer<TSession>& S) {
            return !S || S->State == TSession::TState::LoggedIn || S->State == TSession::TState::Closed;
        });
        // Both counts are those before this connection; it is added to them only once its session
        // exists.
        const TAddressLimits::TVerdict Verdict = FLimits.AdmitConnection(Address, From->Open, From->Waiting.size());
        if (Verdict != TAddressLimits::TVerdict::Admitted) {
            ::close(static_cast<int>(Descriptor));
            // A refused first connection would otherwise leave an empty entry behind for its
            // address. With Open above 0, the entry goes when the last session does.
            if (From->Open == 0)
                FFrom.erase(Key);
            const TAddressLimits::TOptions& O = FLimits.Options();
            Refused(Verdict == TAddressLimits::TVerdict::TooManyOpen      ? TRefusal::Open
                    : Verdict == TAddressLimits::TVerdict::TooManyWaiting ? TRefusal::Waiting
                                                                          : TRefusal::TooFast,
                    Address, Verdict == TAddressLimits::TVerdict::TooManyOpen
                                 ? std::to_string(O.MaxOpen) + " connections from this address are open"
                             : Verdict == TAddressLimits::TVerdict::TooManyWaiting
                                 ? std::to_string(O.MaxWaiting) + " connections from this address wait for their login"
                                 : std::string("too many new connections from this address"));
            return;
        }
    }
    TLog::Debug("connection from " + Address);
    ++FAccepted;
    // The server must be the parent: Close and MetricsText look for sessions among its direct
    // children.
    auto* Session = new TSession(FRouter, static_cast<int>(Descriptor), this, Tls);
    Session->Address = Address;
    if (From) {
        ++From->Open;
        From->Waiting.emplace_back(Session);
        // Captures the key rather than From, as the entry is looked up afresh when the session
        // ends. The last session of an address takes the entry with it, so FFrom holds only
        // addresses with open connections.
        QObject::connect(Session, &QObject::destroyed, this, [this, Key] {
            auto It = FFrom.find(Key);
            if (It != FFrom.end() && --It->second.Open == 0)
                FFrom.erase(It);
        });
    }
}

// Every refusal is counted for the metrics, logged or not. With 25 refusals in one second, 10 are
// logged and 15 add to FRefusalsUnlogged; the next line logged, however much later, ends with "and
// 15 more". Kind's number is the index into FRefusals, which MetricsText labels by position.
void TVoxlinServer::Refused(TRefusal Kind, const std::string& Address, const std::string& Reason)
{
    ++FRefusals[static_cast<int>(Kind)];
    // The steady clock keeps the seconds running forward when the system time is set.
    const std::int64_t Second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (Second != FRefusalSecond) {
        FRefusalSecond = Second;
        FRefusalLines = 0;
    }
    if (FRefusalLines >= MaxRefusalLinesPerSecond) {
        ++FRefusalsUnlogged;
        return;
    }
    ++FRefusalLines;
    std::string Line = "connection from " + Address + " closed: " + Reason;
    if (FRefusalsUnlogged > 0)
        Line += " (and " + std::to_string(FRefusalsUnlogged) + " more connections closed for limits before)";
    FRefusalsUnlogged = 0;
    TLog::Info(Line);
}

bool TVoxlinServer::ServeMetrics(const QHostAddress& Address, quint16 Port)
{
    // The object is kept even when Listen fails, because MetricsError reads the reason from it.
    FMetrics = std::make_unique<TMetricsServer>([this] { return MetricsText(); });
    return FMetrics->Listen(Address, Port);
}

std::string TVoxlinServer::MetricsText() const
{
    // Indexed by the number of TSession::TState. The four labels below follow that numbering, so a
    // reordered state changes their meaning and a fifth one needs a larger array.
    std::size_t States[4] = {};
    for (const TSession* S : findChildren<TSession*>(Qt::FindDirectChildrenOnly))
        ++States[static_cast<int>(S->State)];
    TMetricsText M;
    M.Family("voxlin_connections", "gauge", "Connections by state.");
    M.Sample("voxlin_connections", "state=\"waiting_for_login\"", double(States[0]));
    M.Sample("voxlin_connections", "state=\"logging_in\"", double(States[1]));
    M.Sample("voxlin_connections", "state=\"logged_in\"", double(States[2]));
    M.Sample("voxlin_connections", "state=\"closing\"", double(States[3]));
    // OpenMetrics names a counter's family without the suffix and its sample with "_total"; a
    // summary's samples end in "_count" and "_sum".
    M.Family("voxlin_connections_accepted", "counter", "Connections accepted.");
    M.Sample("voxlin_connections_accepted_total", "", double(FAccepted));
    M.Family("voxlin_connections_refused", "counter", "Connections closed as they were accepted, by limit.");
    // In the order of TRefusal, whose numbers index FRefusals.
    const char* Limits[] = {"server_waiting", "address_open", "address_waiting", "address_rate"};
    for (int I = 0; I < 4; ++I)
        M.Sample("voxlin_connections_refused_total", "limit=\"" + std::string(Limits[I]) + "\"", double(FRefusals[I]));
    const TDirectory::TCounts& D = FDirectory.Counts();
    M.Family("voxlin_logins", "counter", "Logins by result.");
    // In the order of the directory's login results. The array takes its size from LoginResults,
    // so a result added without a label here leaves a null pointer, which std::string cannot be
    // made from.
    const char* Results[TDirectory::LoginResults] = {"accepted",           "created",     "refused",
                                                     "name_not_allowed",   "throttled",   "registration_closed",
                                                     "unavailable",        "too_many_logins", "too_many_creations"};
    for (int I = 0; I < TDirectory::LoginResults; ++I)
        M.Sample("voxlin_logins_total", "result=\"" + std::string(Results[I]) + "\"", double(D.Logins[I]));
    M.Family("voxlin_hash_queue", "gauge", "Password hashes and verifications waiting for or running on the pool.");
    M.Sample("voxlin_hash_queue", "", double(D.Hashing));
    M.Family("voxlin_hash_seconds", "summary", "Time from a hash's request to its result.");
    M.Sample("voxlin_hash_seconds_count", "", double(D.Hashed));
    M.Sample("voxlin_hash_seconds_sum", "", D.HashSeconds);
    M.Family("voxlin_messages_routed", "counter", "Messages taken for delivery.");
    M.Sample("voxlin_messages_routed_total", "", double(FRouter.Routed()));
    const TStore::TCounts& S = FBackend->Counts();
    M.Family("voxlin_messages_kept", "counter", "Messages kept in the store for later delivery.");
    M.Sample("voxlin_messages_kept_total", "", double(S.Kept));
    M.Family("voxlin_stored_messages", "gauge", "Messages in the store now.");
    M.Sample("voxlin_stored_messages", "", double(S.Mail));
    M.Family("voxlin_stored_bytes", "gauge", "Bytes of the messages in the store now.");
    M.Sample("voxlin_stored_bytes", "", double(S.MailBytes));
    M.Family("voxlin_budget_stalls", "counter", "Times a connection waited for the total budget.");
    M.Sample("voxlin_budget_stalls_total", "", double(FRouter.BudgetStalls()));
    M.Family("voxlin_store_commit_seconds", "summary", "Time the store's commits took.");
    M.Sample("voxlin_store_commit_seconds_count", "", double(S.Commits));
    M.Sample("voxlin_store_commit_seconds_sum", "", S.CommitSeconds);
    return M.Finish();
}
