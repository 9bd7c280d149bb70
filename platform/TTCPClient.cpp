/*
 * Runs one non-blocking TCP or TLS connection on Qt's event loop and turns socket signals into the
 * client's events. Open creates the socket, whose signals lead to the connected, data, error and
 * close paths; ReleaseSocket brings the client back to idle. The generation counter ties these
 * together: socket callbacks and posted events capture it, and a handler that closes or reopens
 * the client changes it, so stale work is dropped. Closing a connected client moves its socket to
 * FDrains, where it finishes independently of that counter.
 */
#include "TTCPClient.h"

#include "TApplication.h"

#include <QElapsedTimer>
#include <QNetworkProxy>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace {

bool ResolvePort(const std::string& Port, quint16& Number)
{
    if (Port.empty())
        return false;
    // Service names come first; digits are parsed only when the lookup finds nothing. The entry
    // holds the port in network byte order, hence ntohs.
    if (const servent* Service = ::getservbyname(Port.c_str(), "tcp")) {
        Number = ntohs(static_cast<std::uint16_t>(Service->s_port));
        return true;
    }
    unsigned long Value = 0;
    for (char C : Port) {
        if (C < '0' || C > '9')
            return false;
        // Testing after each digit refuses "65536" and keeps a long text from overflowing Value.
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
        // FailHandshake has the first say, so a time-out is reported once, either in TLS terms or
        // as the plain error.
        if (FState == TState::Connecting && !FailHandshake(QAbstractSocket::SocketTimeoutError))
            Fail(QAbstractSocket::SocketTimeoutError, "Connection timed out");
    });
}

TTCPClient::~TTCPClient()
{
    ReleaseSocket();
    for (QTcpSocket* Socket : FDrains)
        if (Socket) {
            // Disconnecting first keeps the signals of abort from reaching DrainEnd, which would
            // erase from FDrains during this loop.
            QObject::disconnect(Socket, nullptr, &FOwner, nullptr);
            Socket->abort();
        }
}

void TTCPClient::Open()
{
    if (FState != TState::Idle)
        return;
    quint16 PortNumber = 0;
    if (!ResolvePort(Port, PortNumber)) {
        // The error is posted, as Open itself raises no event. Another Open before it arrives
        // bumps the generation again and so cancels it.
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
        // On a TLS socket this signal only means that TCP stands. The state remains Connecting, so
        // Send and Read still do nothing.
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
    // The connect call can report an error before it returns; while this flag is set, Fail posts
    // that error instead of raising it.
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
    if (!Socket || FState != TState::Connected) {
        ReleaseSocket();
        return;
    }
    // ReleaseSocket resets FHandle to -1, but the drain events still have to name this connection.
    const TSocket Handle = FHandle;
    QObject::disconnect(Socket, nullptr, &FOwner, nullptr);
    FSocket = nullptr; // not aborted by ReleaseSocket: it lingers
    ReleaseSocket();
    Linger(Socket, Handle);
}

// Gives a socket already detached from the client its own set of handlers. Several of them can
// report the same ending, which is why DrainEnd first looks the socket up in FDrains. The timers
// have the socket as their context, so they vanish with it.
void TTCPClient::Linger(QTcpSocket* Socket, TSocket Handle)
{
    FDrains.push_back(Socket);
    // Shuts the sending direction once Qt has handed every written byte to
    // the system, which sends them before the end of the stream.
    auto ShutWhenSent = [Socket] {
        // This runs from the posted call below and after writes; the property keeps the shutdown
        // from being repeated.
        if (Socket->bytesToWrite() > 0 || Socket->property("voxlinShut").toBool())
            return;
        Socket->setProperty("voxlinShut", true);
        if (const auto Descriptor = static_cast<int>(Socket->socketDescriptor()); Descriptor != -1)
            ::shutdown(Descriptor, SHUT_WR);
    };
    QObject::connect(Socket, &QTcpSocket::bytesWritten, &FOwner, ShutWhenSent);
    QObject::connect(Socket, &QTcpSocket::readyRead, &FOwner, [this, Socket, Handle] { DrainRead(Socket, Handle); });
    QObject::connect(Socket, &QTcpSocket::disconnected, &FOwner, [this, Socket, Handle] { DrainEnd(Socket, Handle); });
    QObject::connect(Socket, &QTcpSocket::errorOccurred, &FOwner, [this, Socket, Handle] { DrainEnd(Socket, Handle); });
    QTimer::singleShot(CloseFlushTimeout, Qt::PreciseTimer, Socket, [this, Socket, Handle] { DrainEnd(Socket, Handle); });
    // Events come from the event loop, never from inside Close.
    QTimer::singleShot(0, Socket, [this, Socket, Handle, ShutWhenSent] {
        // With nothing left to write, bytesWritten would not fire, and bytes received before Close
        // do not signal readyRead again, so both steps are started by hand.
        ShutWhenSent();
        DrainRead(Socket, Handle);
        if (Socket->state() != QAbstractSocket::ConnectedState)
            DrainEnd(Socket, Handle);
    });
}

void TTCPClient::DrainRead(QTcpSocket* Socket, TSocket Handle)
{
    // A handler, or the exception box, can run a nested event loop in which the socket is deleted;
    // the guarded pointer then ends the loop.
    const QPointer<QTcpSocket> Alive = Socket;
    while (Alive && Socket->bytesAvailable() > 0) {
        const QByteArray Bytes = Socket->read(static_cast<qint64>(ReadSize));
        const std::string Text(Bytes.constData(), static_cast<std::size_t>(Bytes.size()));
        TApplication::Run([&] {
            if (OnDrain)
                OnDrain(this, Handle, Text);
        });
    }
}

void TTCPClient::DrainEnd(QTcpSocket* Socket, TSocket Handle)
{
    const auto At = std::find(FDrains.begin(), FDrains.end(), Socket);
    if (At == FDrains.end())
        return;
    // Bytes still buffered are offered before abort discards them.
    DrainRead(Socket, Handle);
    FDrains.erase(std::find(FDrains.begin(), FDrains.end(), Socket));
    QObject::disconnect(Socket, nullptr, &FOwner, nullptr);
    Socket->abort();
    Socket->deleteLater();
    TApplication::Run([this, Handle] {
        if (OnDrained)
            OnDrained(this, Handle);
    });
}

void TTCPClient::SetReadPaused(bool Paused)
{
    if (Paused == FReadPaused)
        return;
    FReadPaused = Paused;
    if (Paused || FState != TState::Connected || !FSocket)
        return;
    // RemoteClosed offers the waiting bytes itself before it reports the close. FClosePending
    // stays set, so a new pause before the posted call runs only delays it until the next resume.
    if (FClosePending) {
        const unsigned Generation = FGeneration;
        QTimer::singleShot(0, &FOwner, [this, Generation] {
            if (Generation == FGeneration && !FReadPaused)
                RemoteClosed();
        });
    } else if (FSocket->bytesAvailable() > 0) {
        // Qt signals readyRead for new bytes only, so those that arrived during the pause need an
        // event of their own.
        PostData();
    }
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
    // Inside a burst the flag makes RaiseData go round again; elsewhere an event is posted. With
    // 3000 bytes waiting and one Read per event, the handler gets 1024, 1024 and 952 bytes.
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
    // A link that died silently (a peer gone, a network dropped) fails.
    FSocket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    if (const auto Descriptor = static_cast<int>(FHandle); Descriptor != -1) {
        // A silent peer on an idle connection is thus given up after about 60 + 3 * 10 = 90
        // seconds.
        const int Options[][2] = {
            {TCP_KEEPIDLE, KeepAliveIdle}, {TCP_KEEPINTVL, KeepAliveInterval}, {TCP_KEEPCNT, KeepAliveProbes}};
        for (const auto& [Name, Value] : Options)
            ::setsockopt(Descriptor, IPPROTO_TCP, Name, &Value, sizeof Value);
    }
    TApplication::Run([this] {
        if (OnConnect)
            OnConnect(this, FHandle);
    });
}

void TTCPClient::ReadyRead()
{
    // An event already posted will cover these bytes; raising here as well would take away the
    // turn the event loop was given.
    if (FState == TState::Connected && !FDataPosted && !FReadPaused)
        RaiseData();
}

void TTCPClient::RaiseData()
{
    const unsigned Generation = FGeneration;
    QElapsedTimer Spent;
    Spent.start();
    for (int Events = 1;; ++Events) {
        // A handler can run a nested event loop that enters this method again; restoring the saved
        // value keeps the outer burst marked as running.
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
        if (Generation != FGeneration || !FReadInBurst || FReadPaused)
            return;
        // The count limits quick handlers and the clock slow ones. With one Read per event, a
        // burst takes at most 64 * 1024 = 65536 bytes.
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
        // A stale call must leave FDataPosted alone: ReleaseSocket has cleared it, and it may now
        // stand for the new connection's own post.
        if (Generation != FGeneration)
            return;
        FDataPosted = false;
        if (FState == TState::Connected && FSocket && FSocket->bytesAvailable() > 0 && !FReadPaused)
            RaiseData();
    });
}

void TTCPClient::SocketError(QAbstractSocket::SocketError Error)
{
    // Qt reports an orderly close by the peer as an error too; here it ends in OnClose, not
    // OnError.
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
    while (Generation == FGeneration && FSocket && FSocket->bytesAvailable() > 0 && !FReadPaused) {
        // A handler that reads nothing leaves the count as it was, and without this comparison the
        // loop would spin.
        const qint64 Before = FSocket->bytesAvailable();
        RaiseData();
        if (Generation == FGeneration && FSocket && FSocket->bytesAvailable() >= Before)
            break;
    }
    if (Generation != FGeneration)
        return;
    if (FReadPaused && FSocket && FSocket->bytesAvailable() > 0) {
        FClosePending = true; // reported once the data before it is read
        return;
    }
    // The release comes before the event, so that OnClose finds the client idle and can call Open.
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
    // Taken after ReleaseSocket has bumped the counter, so the error outlives its own release and
    // a later Open drops it.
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
    FReadPaused = false;
    FClosePending = false;
    // From here on, callbacks and posts that hold the old number do nothing.
    ++FGeneration;
    FState = TState::Idle;
    FEncrypted = false;
    FHandle = -1;
    if (QTcpSocket* Socket = FSocket) {
        // The pointer is cleared and the signals are cut before abort, which can emit them
        // synchronously. Deletion is deferred because this may run inside a signal of the same
        // socket.
        FSocket = nullptr;
        QObject::disconnect(Socket, nullptr, &FOwner, nullptr);
        Socket->abort();
        Socket->deleteLater();
    }
}
