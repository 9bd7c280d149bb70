#include "TVoxlinServer.h"

#include "TSession.h"

#include <QTcpSocket>

TVoxlinServer::TVoxlinServer(QString Version, TRouter::TOptions Options, QObject* Parent)
    : QObject(Parent), FServerVersion(Version.toStdString()), FDirectory(FStore),
      FRouter(FDirectory, FStore, FServerVersion, Options)
{
    FListener.setListenBacklogSize(1024);
    FListener.setMaxPendingConnections(1024);
    connect(&FListener, &QTcpServer::newConnection, this, &TVoxlinServer::Accept);
}

TVoxlinServer::~TVoxlinServer()
{
    FListener.close();
    FRouter.Finish();
    for (TSession* Session : findChildren<TSession*>(Qt::FindDirectChildrenOnly))
        delete Session;
}

bool TVoxlinServer::Open(const QString& DatabasePath, TPasswords::TCost Cost)
{
    if (!FStore.Open(DatabasePath))
        return false;
    FStore.SetOnFailure([this](const QString& Reason) { emit StoreFailed(Reason); });
    FDirectory.Load(Cost);
    return true;
}

bool TVoxlinServer::Listen(const QHostAddress& Address, quint16 Port)
{
    return FListener.listen(Address, Port);
}

void TVoxlinServer::Accept()
{
    while (QTcpSocket* Socket = FListener.nextPendingConnection()) {
        if (!FRouter.Admits()) {
            Socket->abort();
            Socket->deleteLater();
            continue;
        }
        new TSession(FRouter, Socket, this);
    }
}
