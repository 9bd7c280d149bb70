#include "TVoxlinServer.h"

#include "TLog.h"
#include "TSession.h"

#include <arpa/inet.h>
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
        TLog::Info("connection from " + Address + " closed: " + std::to_string(TRouter::MaxWaitingLogins) +
                   " connections wait for their login");
        ::close(static_cast<int>(Descriptor));
        return;
    }
    TLog::Debug("connection from " + Address);
    auto* Session = new TSession(FRouter, static_cast<int>(Descriptor), this);
    Session->Address = Address;
}
