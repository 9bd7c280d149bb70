// TTCPClient: one outgoing TCP connection that reports through events.
//
// States: idle, connecting (after Open), connected (after OnConnect). Every
// event is raised from the event loop on the thread that owns the client,
// never from inside Open, Close, Send or Read, and never after Close. A
// handler may call any operation, Close and Open included. An exception that
// escapes a handler is shown in the application's exception box.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <string>

class TTCPClient;

using TSocket = qintptr;
using TSocketNotifyEvent = std::function<void(TTCPClient* Sender, TSocket Socket)>;
using TSocketErrorEvent = std::function<void(TTCPClient* Sender, int Error, std::string Msg)>;

class TTCPClient {
public:
    enum class TState { Idle, Connecting, Connected };

    // A connection attempt that has not succeeded within this time fails with
    // QAbstractSocket::SocketTimeoutError.
    static constexpr int DefaultConnectTimeout = 30000; // milliseconds
    // The most that Read yields at once.
    static constexpr std::size_t ReadSize = 1024;
    // The most that Close waits for written text to leave.
    static constexpr int CloseFlushTimeout = 5000; // milliseconds
    // While every OnData handler reads and data remains, OnData is raised
    // again at once, up to this many events in a row or for this long;
    // then the event loop has a turn before the next event. A stream of
    // pieces thus costs one turn of the loop per burst, not per piece.
    static constexpr int MaxDataBurst = 64;
    static constexpr int MaxDataBurstTime = 4; // milliseconds
    // The most received data held unread on the client's side. When this
    // much waits, the client stops taking data from the connection until a
    // Read makes room, so TCP flow control holds the sender back and the
    // client's memory stays bounded however fast the server sends. Nothing
    // is lost: the data waits in the network until it is read.
    static constexpr qint64 MaxReadBuffer = 1024 * 1024; // bytes

    TTCPClient();
    // Closes a connection that is still open, as Close does.
    ~TTCPClient();
    TTCPClient(const TTCPClient&) = delete;
    TTCPClient& operator=(const TTCPClient&) = delete;

    // A dotted IPv4 address, an IPv6 address or a host name; read by Open.
    std::string Host;
    // A TCP service name or a decimal port number; read by Open.
    std::string Port;

    // Raised once when the connection stands; the client is then connected.
    TSocketNotifyEvent OnConnect;
    // Raised when received data can be read, and again as long as unread
    // data remains after a Read.
    TSocketNotifyEvent OnData;
    // Raised when the server has closed the connection, after every byte it
    // sent has been offered through OnData (however much it sent beyond
    // MaxReadBuffer); the client is then idle.
    TSocketNotifyEvent OnClose;
    // Raised when the connection cannot be made (bad port, name not found,
    // refused, unreachable, timed out) or fails later; the client is idle
    // before the event is raised, so Open works again at once. Error is a
    // QAbstractSocket::SocketError; Msg says what failed in a few words.
    TSocketErrorEvent OnError;

    // Starts a non-blocking connect to Host:Port when idle; otherwise does
    // nothing. The outcome arrives as OnConnect or OnError.
    void Open();
    // When connecting or connected: stops the events, lets the text already
    // sent leave (waiting at most CloseFlushTimeout), shuts down the sending
    // direction, discards unread input and closes the socket; the client is
    // idle. Does nothing while idle.
    void Close();
    // Writes Text, in order, behind what was sent before. Sends nothing when
    // Text is empty or the client is not connected; text the connection
    // cannot take is lost.
    void Send(const std::string& Text);
    // One receive: yields the next bytes received, at most ReadSize, exactly
    // as they came; the empty text when nothing is waiting.
    void Read(std::string& Text);

    TState State() const { return FState; }
    int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int Milliseconds) { FConnectTimeout = Milliseconds; }

private:
    void Connected();
    void ReadyRead();
    void SocketError(QAbstractSocket::SocketError Error);
    void RemoteClosed();
    void Fail(int Error, const std::string& Msg);
    void RaiseData();
    void RaiseError(int Error, const std::string& Msg);
    void PostData();
    void ReleaseSocket();

    QObject FOwner;
    QTimer FConnectTimer;
    QPointer<QTcpSocket> FSocket;
    TState FState = TState::Idle;
    int FConnectTimeout = DefaultConnectTimeout;
    TSocket FHandle = -1;
    // Bumped whenever the socket changes; notifications of an earlier socket
    // and posted events of an earlier generation are dropped.
    unsigned FGeneration = 0;
    bool FDataPosted = false;
    bool FInBurst = false;    // OnData runs from RaiseData
    bool FReadInBurst = false; // ... and a Read left data unread
    bool FInOpen = false;
};
