#include "TVoxlinServer.h"

#include "TLog.h"
#include "TSession.h"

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
    if (::getpeername(Descriptor, reinterpret_cast<sockaddr*>(&Peer), &Size) != 0)
        return "?";
    if (Peer.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&Peer)->sin_addr, Text, sizeof Text);
    else if (Peer.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&Peer)->sin6_addr, Text, sizeof Text);
    return Text[0] ? Text : "?";
}
} // namespace

TVoxlinServer::TVoxlinServer(QString Version, TRouter::TOptions Options, QObject* Parent)
    : QObject(Parent), FServerVersion(Version.toStdString()), FDirectory(FStore),
      FRouter(FDirectory, FStore, FServerVersion, Options)
{
    FDirectory.SetLimits(&FLimits);
    FListener.setListenBacklogSize(1024);
    FListener.setMaxPendingConnections(1024);
    FListener.OnConnection = [this](qintptr Descriptor) { Accept(Descriptor); };
}

TVoxlinServer::~TVoxlinServer() { Close(); }

void TVoxlinServer::Close()
{
    if (FClosed)
        return;
    FClosed = true;
    FListener.close();
    FAdmin.reset();
    // The sessions first: their ends remove mail already written from the
    // store, and that change is committed with the rest.
    for (TSession* Session : findChildren<TSession*>(Qt::FindDirectChildrenOnly))
        delete Session;
    FRouter.Finish();
}

bool TVoxlinServer::Open(const QString& DatabasePath, TPasswords::TCost Cost)
{
    if (!FStore.Open(DatabasePath))
        return false;
    FStore.SetOnFailure([this](const QString& Reason) { emit StoreFailed(Reason); });
    FDirectory.Load(Cost);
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

void TVoxlinServer::Accept(qintptr Descriptor)
{
    const std::string Address = PeerAddress(static_cast<int>(Descriptor));
    if (!FRouter.Admits()) {
        ::close(static_cast<int>(Descriptor));
        Refused(Address, std::to_string(TRouter::MaxWaitingLogins) + " connections wait for their login");
        return;
    }
    TFromAddress* From = nullptr;
    std::string Key;
    if (!FLimits.Exempt(Address)) {
        Key = TAddressLimits::KeyOf(Address);
        From = &FFrom[Key];
        std::erase_if(From->Waiting, [](const QPointer<TSession>& S) {
            return !S || S->State == TSession::TState::LoggedIn || S->State == TSession::TState::Closed;
        });
        const TAddressLimits::TVerdict Verdict = FLimits.AdmitConnection(Address, From->Open, From->Waiting.size());
        if (Verdict != TAddressLimits::TVerdict::Admitted) {
            ::close(static_cast<int>(Descriptor));
            if (From->Open == 0)
                FFrom.erase(Key);
            const TAddressLimits::TOptions& O = FLimits.Options();
            Refused(Address, Verdict == TAddressLimits::TVerdict::TooManyOpen
                                 ? std::to_string(O.MaxOpen) + " connections from this address are open"
                             : Verdict == TAddressLimits::TVerdict::TooManyWaiting
                                 ? std::to_string(O.MaxWaiting) + " connections from this address wait for their login"
                                 : std::string("too many new connections from this address"));
            return;
        }
    }
    TLog::Debug("connection from " + Address);
    auto* Session = new TSession(FRouter, static_cast<int>(Descriptor), this);
    Session->Address = Address;
    if (From) {
        ++From->Open;
        From->Waiting.emplace_back(Session);
        QObject::connect(Session, &QObject::destroyed, this, [this, Key] {
            auto It = FFrom.find(Key);
            if (It != FFrom.end() && --It->second.Open == 0)
                FFrom.erase(It);
        });
    }
}

void TVoxlinServer::Refused(const std::string& Address, const std::string& Reason)
{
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
