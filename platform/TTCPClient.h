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
#include <QSslCertificate>
#include <QSslError>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

class TTCPClient;

using TSocket = qintptr;
using TSocketNotifyEvent = std::function<void(TTCPClient* Sender, TSocket Socket)>;
using TSocketErrorEvent = std::function<void(TTCPClient* Sender, int Error, std::string Msg)>;
using TCertificateEvent =
    std::function<bool(TTCPClient* Sender, const QList<QSslCertificate>& Chain, const QList<QSslError>& Errors)>;
using TSocketDrainEvent = std::function<void(TTCPClient* Sender, TSocket Socket, const std::string& Text)>;

class TTCPClient {
public:
    enum class TState { Idle, Connecting, Connected };

    // A connection attempt that has not succeeded within this time fails with
    // QAbstractSocket::SocketTimeoutError.
    static constexpr int DefaultConnectTimeout = 30000; // milliseconds
    // The most that Read yields at once.
    static constexpr std::size_t ReadSize = 1024;
    // The longest a closed connection lingers (see Close): after this it is
    // aborted, whatever is still unsent or unread.
    static constexpr int CloseFlushTimeout = 5000; // milliseconds
    // TCP keep-alive on every connection: the first probe after this long
    // without traffic, then up to KeepAliveProbes probes this far apart; a
    // peer that answers none of them fails the connection (OnError).
    static constexpr int KeepAliveIdle = 60;     // seconds
    static constexpr int KeepAliveInterval = 10; // seconds
    static constexpr int KeepAliveProbes = 3;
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
    // Aborts the connection and every closed one that lingers, at once; text
    // still in the client's own buffer is not sent, no event is raised.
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
    // QAbstractSocket::SocketError or one of the TLS codes below; Msg says
    // what failed in a few words.
    TSocketErrorEvent OnError;
    // After Close: raised with each piece the server sent on the closed
    // connection (Socket is the handle OnConnect named), in order, until the
    // server closes it or CloseFlushTimeout has passed. Text is valid during
    // the call only.
    TSocketDrainEvent OnDrain;
    // Raised once when a closed connection has ended (the server closed it,
    // it failed, or CloseFlushTimeout passed); no OnDrain for Socket follows.
    TSocketNotifyEvent OnDrained;

    // TLS. When Tls is set, Open makes a TLS connection (TLS 1.2 at least,
    // the name Host sent as SNI) that starts with the handshake; Send, Read
    // and the events then carry the decrypted text, and OnConnect is raised
    // only once the handshake has succeeded and the certificate is accepted,
    // so nothing the client sends leaves before. The certificate is verified
    // against the authorities of QSslConfiguration::defaultConfiguration()
    // (the system's unless a program sets others) and Host.
    bool Tls = false;
    // Raised once per TLS connection, during the handshake, when the
    // server's certificate is known: Chain is what the server presented (its
    // own certificate first), Errors what verification found (empty when the
    // certificate verifies). Returns true to accept the certificate, the
    // Errors listed included. Without a handler a certificate is accepted
    // exactly when it verifies. A handler must not call Open or Close.
    TCertificateEvent OnCertificate;
    // OnError's Error when OnCertificate refused the certificate (or it did
    // not verify and no handler is set). PeerCertificateChain and
    // CertificateErrors then say what was refused.
    static constexpr int CertificateRefused = 1001;
    // OnError's Error when the TCP connection stood but the server did not
    // answer the handshake in TLS: it sent something else, closed, or said
    // nothing until the connect time-out. A server that answers with a TLS
    // alert gets QAbstractSocket::SslHandshakeFailedError instead.
    static constexpr int NoTlsAnswer = 1002;
    // Of the last TLS connection: the chain and the verification errors
    // given to OnCertificate (empty before); kept until the next Open with
    // Tls set.
    const QList<QSslCertificate>& PeerCertificateChain() const { return FPeerChain; }
    const QList<QSslError>& CertificateErrors() const { return FCertificateErrors; }
    // The port Open resolved Port to (0 before the first Open).
    quint16 PortNumber() const { return FPortNumber; }
    // Whether the client is connected over TLS.
    bool Encrypted() const { return FState == TState::Connected && FEncrypted; }

    // Starts a non-blocking connect to Host:Port when idle; otherwise does
    // nothing. The outcome arrives as OnConnect or OnError.
    void Open();
    // When connecting or connected: stops the events of the connection and
    // makes the client idle at once (Open works again at once, on a new
    // socket). Never waits. A connection that stood lingers in the
    // background: the text already sent leaves, then the sending direction is
    // shut down, and what the server sends until it closes (input unread at
    // the Close first) comes through OnDrain; it ends with OnDrained, at the
    // latest after CloseFlushTimeout. A connection still being made is
    // aborted. Does nothing while idle.
    void Close();
    // Whether a closed connection still lingers.
    bool Draining() const { return !FDrains.empty(); }
    // Writes Text, in order, behind what was sent before. Sends nothing when
    // Text is empty or the client is not connected; text the connection
    // cannot take is lost.
    void Send(const std::string& Text);
    // One receive: yields the next bytes received, at most ReadSize, exactly
    // as they came; the empty text when nothing is waiting.
    void Read(std::string& Text);

    // While paused, OnData is not raised and nothing more is taken from the
    // connection beyond MaxReadBuffer, so TCP flow control holds the server
    // back; a close of the server's waits, unreported, until the data before
    // it has been offered. Resuming offers what waits. A new connection
    // starts unpaused.
    void SetReadPaused(bool Paused);
    bool ReadPaused() const { return FReadPaused; }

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
    // TLS, in TTCPClientTls.cpp.
    QTcpSocket* NewTlsSocket();
    void ConnectTls(QTcpSocket* Socket, const QString& HostName, quint16 PortNumber);
    bool CheckCertificate(const QList<QSslError>& Errors);
    void TlsErrors(const QList<QSslError>& Errors);
    void TlsEncrypted();
    // Turns a failure during the handshake into NoTlsAnswer; true when it did.
    bool FailHandshake(int Error);
    void Linger(QTcpSocket* Socket, TSocket Handle);
    void DrainRead(QTcpSocket* Socket, TSocket Handle);
    void DrainEnd(QTcpSocket* Socket, TSocket Handle);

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
    // TLS state of the current connection.
    bool FEncrypted = false;    // the handshake succeeded
    bool FTcpConnected = false; // the TCP connection under the handshake stands
    bool FCertificateChecked = false;
    bool FCertificateAccepted = false;
    quint16 FPortNumber = 0;
    QList<QSslCertificate> FPeerChain;
    QList<QSslError> FCertificateErrors;
    bool FReadPaused = false;
    bool FClosePending = false; // the server closed while reading was paused
    std::vector<QPointer<QTcpSocket>> FDrains; // closed connections that linger
};
