#include "TSession.h"

#include "TRouter.h"

#include <QTcpSocket>
#include <QTimer>

TSession::TSession(TRouter& Router, QTcpSocket* Socket, QObject* Parent)
    : QObject(Parent), FRouter(Router), FSocket(Socket)
{
    Socket->setParent(this);
    Socket->setReadBufferSize(ReadBufferBytes);
    QObject::connect(Socket, &QTcpSocket::readyRead, this, [this] { Read(); });
    QObject::connect(Socket, &QTcpSocket::disconnected, this, [this] { Close(false); });
}

void TSession::Send(std::string_view Text)
{
    if (State == TState::Closed)
        return;
    FSocket->write(Text.data(), static_cast<qint64>(Text.size()));
    if (FSocket->bytesToWrite() > MaxUnsentBytes)
        Close(false);
}

void TSession::Close(bool Graceful)
{
    if (State == TState::Closed)
        return;
    FRouter.Detach(*this);
    State = TState::Closed;
    QObject::disconnect(FSocket, nullptr, this, nullptr);
    if (Graceful && FSocket->state() == QAbstractSocket::ConnectedState) {
        QObject::connect(FSocket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        QTimer::singleShot(ClosingGraceMs, this, [this] {
            FSocket->abort();
            deleteLater();
        });
        FSocket->disconnectFromHost();
    } else {
        if (FSocket->state() != QAbstractSocket::UnconnectedState)
            FSocket->abort();
        deleteLater();
    }
}

void TSession::Read()
{
    while (State != TState::Closed && FSocket->bytesAvailable() > 0) {
        const QByteArray Piece = FSocket->read(ReadBufferBytes);
        FFramer.Append(std::string_view(Piece.constData(), static_cast<std::size_t>(Piece.size())));
        while (State != TState::Closed) {
            const TElementFramer::TResult Result = FFramer.Next(FElement);
            if (Result == TElementFramer::TResult::NeedMore)
                break;
            if (Result != TElementFramer::TResult::Element) {
                Close(false);
                break;
            }
            const std::string Type = TVoxlin::FindAttribute(FElement.attributes.get(), "type");
            FRouter.Dispatch(*this, Type, FElement.body);
        }
    }
}
