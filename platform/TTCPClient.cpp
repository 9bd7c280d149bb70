#include "TTCPClient.h"

#include "TApplication.h"

#include <QElapsedTimer>
#include <QNetworkProxy>

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

bool ResolvePort(const std::string& Port, quint16& Number)
{
    if (Port.empty())
        return false;
    if (const servent* Service = ::getservbyname(Port.c_str(), "tcp")) {
        Number = ntohs(static_cast<std::uint16_t>(Service->s_port));
        return true;
    }
    unsigned long Value = 0;
    for (char C : Port) {
        if (C < '0' || C > '9')
            return false;
        Value = Value * 10 + static_cast<unsigned long>(C - '0');
        if (Value > 65535)
            return false;
    }
    if (Value == 0)
        return false;
    Number = static_cast<quint16>(Value);
    return true;
}

} // namespace

TTCPClient::TTCPClient()
{
    FConnectTimer.setSingleShot(true);
    QObject::connect(&FConnectTimer, &QTimer::timeout, &FOwner, [this] {
        if (FState == TState::Connecting && !FailHandshake(QAbstractSocket::SocketTimeoutError))
            Fail(QAbstractSocket::SocketTimeoutError, "Connection timed out");
    });
}

TTCPClient::~TTCPClient()
{
    Close();
    ReleaseSocket();
}

void TTCPClient::Open()
{
    if (FState != TState::Idle)
        return;
    quint16 PortNumber = 0;
    if (!ResolvePort(Port, PortNumber)) {
        const unsigned Generation = ++FGeneration;
        const std::string Msg = "Unknown port \"" + Port + "\"";
        QTimer::singleShot(0, &FOwner, [this, Generation, Msg] {
            if (Generation == FGeneration)
                RaiseError(QAbstractSocket::UnknownSocketError, Msg);
        });
        return;
    }
    FPortNumber = PortNumber;
    QTcpSocket* Socket = Tls ? NewTlsSocket() : new QTcpSocket(&FOwner);
    Socket->setProxy(QNetworkProxy::NoProxy);
    Socket->setReadBufferSize(MaxReadBuffer);
    FSocket = Socket;
    FState = TState::Connecting;
    const unsigned Generation = ++FGeneration;
    auto Current = [this, Generation] { return Generation == FGeneration; };
    QObject::connect(Socket, &QTcpSocket::connected, &FOwner, [this, Current, Socket] {
        if (!Current())
            return;
        if (Socket->inherits("QSslSocket"))
            FTcpConnected = true;
        else
            Connected();
    });
    QObject::connect(Socket, &QTcpSocket::readyRead, &FOwner, [this, Current] {
        if (Current())
            ReadyRead();
    });
    QObject::connect(Socket, &QTcpSocket::errorOccurred, &FOwner, [this, Current](QAbstractSocket::SocketError E) {
        if (Current())
            SocketError(E);
    });
    QObject::connect(Socket, &QTcpSocket::disconnected, &FOwner, [this, Current] {
        if (Current())
            RemoteClosed();
    });
    FConnectTimer.start(FConnectTimeout);
    FInOpen = true;
    if (Socket->inherits("QSslSocket"))
        ConnectTls(Socket, QString::fromStdString(Host), PortNumber);
    else
        Socket->connectToHost(QString::fromStdString(Host), PortNumber);
    FInOpen = false;
}

void TTCPClient::Close()
{
    if (FState == TState::Idle)
        return;
    QTcpSocket* Socket = FSocket;
    if (Socket) {
        QObject::disconnect(Socket, nullptr, &FOwner, nullptr);
        if (FState == TState::Connected && Socket->state() == QAbstractSocket::ConnectedState) {
            QElapsedTimer Waited;
            Waited.start();
            while (Socket->bytesToWrite() > 0 && Waited.elapsed() < CloseFlushTimeout)
                if (!Socket->waitForBytesWritten(static_cast<int>(CloseFlushTimeout - Waited.elapsed())))
                    break;
            const auto Descriptor = static_cast<int>(Socket->socketDescriptor());
            if (Descriptor != -1) {
                ::shutdown(Descriptor, SHUT_WR);
                char Discard[4096];
                while (::recv(Descriptor, Discard, sizeof Discard, MSG_DONTWAIT) > 0) {
                }
            }
        }
    }
    ReleaseSocket();
}

void TTCPClient::Send(const std::string& Text)
{
    if (Text.empty() || FState != TState::Connected || !FSocket)
        return;
    FSocket->write(Text.data(), static_cast<qint64>(Text.size()));
    FSocket->flush();
}

void TTCPClient::Read(std::string& Text)
{
    Text.clear();
    if (FState != TState::Connected || !FSocket)
        return;
    const QByteArray Bytes = FSocket->read(static_cast<qint64>(ReadSize));
    Text.assign(Bytes.constData(), static_cast<std::size_t>(Bytes.size()));
    if (FSocket->bytesAvailable() > 0) {
        if (FInBurst)
            FReadInBurst = true;
        else
            PostData();
    }
}

void TTCPClient::Connected()
{
    FConnectTimer.stop();
    FState = TState::Connected;
    // Every Send is a whole piece of protocol text: it leaves at once.
    FSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    FHandle = FSocket->socketDescriptor();
    TApplication::Run([this] {
        if (OnConnect)
            OnConnect(this, FHandle);
    });
}

void TTCPClient::ReadyRead()
{
    if (FState == TState::Connected && !FDataPosted)
        RaiseData();
}

void TTCPClient::RaiseData()
{
    const unsigned Generation = FGeneration;
    QElapsedTimer Spent;
    Spent.start();
    for (int Events = 1;; ++Events) {
        const bool Outer = FInBurst;
        FInBurst = true;
        FReadInBurst = false;
        TApplication::Run([this] {
            if (OnData)
                OnData(this, FHandle);
        });
        FInBurst = Outer;
        // Done when the client has changed, or the handler read nothing or
        // everything.
        if (Generation != FGeneration || !FReadInBurst)
            return;
        if (Events >= MaxDataBurst || Spent.elapsed() >= MaxDataBurstTime) {
            PostData();
            return;
        }
    }
}

void TTCPClient::PostData()
{
    if (FDataPosted)
        return;
    FDataPosted = true;
    const unsigned Generation = FGeneration;
    QTimer::singleShot(0, &FOwner, [this, Generation] {
        if (Generation != FGeneration)
            return;
        FDataPosted = false;
        if (FState == TState::Connected && FSocket && FSocket->bytesAvailable() > 0)
            RaiseData();
    });
}

void TTCPClient::SocketError(QAbstractSocket::SocketError Error)
{
    if (FState == TState::Connected && Error == QAbstractSocket::RemoteHostClosedError) {
        RemoteClosed();
        return;
    }
    if (FailHandshake(Error))
        return;
    Fail(Error, FSocket ? FSocket->errorString().toStdString() : std::string("Socket error"));
}

void TTCPClient::RemoteClosed()
{
    if (FState != TState::Connected) {
        FailHandshake(QAbstractSocket::RemoteHostClosedError);
        return;
    }
    const unsigned Generation = FGeneration;
    // Offer what the server sent before it closed; stop when a handler
    // leaves the data unread or closes the client itself.
    while (Generation == FGeneration && FSocket && FSocket->bytesAvailable() > 0) {
        const qint64 Before = FSocket->bytesAvailable();
        RaiseData();
        if (Generation == FGeneration && FSocket && FSocket->bytesAvailable() >= Before)
            break;
    }
    if (Generation != FGeneration)
        return;
    const TSocket Handle = FHandle;
    ReleaseSocket();
    TApplication::Run([this, Handle] {
        if (OnClose)
            OnClose(this, Handle);
    });
}

void TTCPClient::Fail(int Error, const std::string& Msg)
{
    ReleaseSocket();
    if (!FInOpen) {
        RaiseError(Error, Msg);
        return;
    }
    const unsigned Generation = FGeneration;
    QTimer::singleShot(0, &FOwner, [this, Generation, Error, Msg] {
        if (Generation == FGeneration)
            RaiseError(Error, Msg);
    });
}

void TTCPClient::RaiseError(int Error, const std::string& Msg)
{
    TApplication::Run([this, Error, &Msg] {
        if (OnError)
            OnError(this, Error, Msg);
    });
}

void TTCPClient::ReleaseSocket()
{
    FConnectTimer.stop();
    FDataPosted = false;
    ++FGeneration;
    FState = TState::Idle;
    FEncrypted = false;
    FHandle = -1;
    if (QTcpSocket* Socket = FSocket) {
        FSocket = nullptr;
        QObject::disconnect(Socket, nullptr, &FOwner, nullptr);
        Socket->abort();
        Socket->deleteLater();
    }
}
