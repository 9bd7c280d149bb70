#include "TVoxlinServer.h"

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
    return FDirectory.Load(Cost);
}

bool TVoxlinServer::Listen(const QHostAddress& Address, quint16 Port)
{
    return FListener.listen(Address, Port);
}

void TVoxlinServer::Accept(qintptr Descriptor)
{
    if (!FRouter.Admit()) {
        ::close(static_cast<int>(Descriptor));
        return;
    }
    new TSession(FRouter, static_cast<int>(Descriptor), this);
}
