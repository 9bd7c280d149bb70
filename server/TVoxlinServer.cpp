#include "TVoxlinServer.h"

#include "TLog.h"
#include "TSession.h"

#include <unistd.h>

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
    if (!FRouter.Admits()) {
        ::close(static_cast<int>(Descriptor));
        return;
    }
    new TSession(FRouter, static_cast<int>(Descriptor), this);
}
