// The TLS side of TTCPClient: the socket's configuration, the handshake and
// the certificate check. The policy (which certificate to accept) is the
// OnCertificate handler's.
#include "TTCPClient.h"

#include "TApplication.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace {

// Works as an allowlist: a value not named here, such as one that permits older versions, counts
// as too weak, and NewTlsSocket then replaces it.
bool AtLeastTls12(QSsl::SslProtocol Protocol)
{
    switch (Protocol) {
    case QSsl::TlsV1_2:
    case QSsl::TlsV1_2OrLater:
    case QSsl::TlsV1_3:
    case QSsl::TlsV1_3OrLater:
        return true;
    default:
        return false;
    }
}

// The cast gives null for a null or plain TCP socket, which FailHandshake uses to leave
// connections without TLS alone.
QSslSocket* TlsSocket(QTcpSocket* Socket)
{
    return qobject_cast<QSslSocket*>(Socket);
}

} // namespace

QTcpSocket* TTCPClient::NewTlsSocket()
{
    auto* Socket = new QSslSocket(&FOwner);
    QSslConfiguration Configuration = QSslConfiguration::defaultConfiguration();
    // A default that is already strict enough stays as it is, so one set to TLS 1.3 only is not
    // loosened to 1.2.
    if (!AtLeastTls12(Configuration.protocol()))
        Configuration.setProtocol(QSsl::TlsV1_2OrLater);
    Configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    Socket->setSslConfiguration(Configuration);
    // Each socket starts with no verdict. A leftover FCertificateChecked would make TlsErrors
    // return early and let TlsEncrypted reuse the previous connection's answer.
    FEncrypted = false;
    FTcpConnected = false;
    FCertificateChecked = false;
    FCertificateAccepted = false;
    FPeerChain.clear();
    FCertificateErrors.clear();
    return Socket;
}

void TTCPClient::ConnectTls(QTcpSocket* Plain, const QString& HostName, quint16 PortNumber)
{
    QSslSocket* Socket = TlsSocket(Plain);
    if (!QSslSocket::supportsSsl()) {
        Fail(QAbstractSocket::SslInternalError, "TLS is not available on this computer");
        return;
    }
    // Both handlers hold this number by value, so a signal still arriving after FGeneration has
    // moved on is ignored.
    const unsigned Generation = FGeneration;
    QObject::connect(Socket, &QSslSocket::sslErrors, &FOwner, [this, Generation](const QList<QSslError>& Errors) {
        if (Generation == FGeneration)
            TlsErrors(Errors);
    });
    QObject::connect(Socket, &QSslSocket::encrypted, &FOwner, [this, Generation] {
        if (Generation == FGeneration)
            TlsEncrypted();
    });
    // The name is sent as SNI and checked against the certificate.
    Socket->connectToHostEncrypted(HostName, PortNumber);
}

// Settles the verdict for one connection. Without a handler, only an error-free certificate
// passes; with one, its answer decides, even for an error-free certificate. An empty chain is
// refused without asking.
bool TTCPClient::CheckCertificate(const QList<QSslError>& Errors)
{
    FCertificateChecked = true;
    FPeerChain = FSocket ? TlsSocket(FSocket)->peerCertificateChain() : QList<QSslCertificate>{};
    FCertificateErrors = Errors;
    bool Accepted = Errors.isEmpty() && !FPeerChain.isEmpty();
    if (OnCertificate && !FPeerChain.isEmpty()) {
        // Refusal stands unless the handler runs and answers otherwise.
        Accepted = false;
        TApplication::Run([&] { Accepted = OnCertificate(this, FPeerChain, FCertificateErrors); });
    }
    FCertificateAccepted = Accepted;
    return Accepted;
}

void TTCPClient::TlsErrors(const QList<QSslError>& Errors)
{
    if (FState != TState::Connecting || !FSocket || FCertificateChecked)
        return;
    // Only the errors listed are set aside, for this certificate; when the
    // check refuses, the socket fails the handshake and SocketError reports
    // CertificateRefused.
    if (CheckCertificate(Errors))
        TlsSocket(FSocket)->ignoreSslErrors(Errors);
}

void TTCPClient::TlsEncrypted()
{
    if (FState != TState::Connecting || !FSocket)
        return;
    // A certificate without errors raises no sslErrors, so its check happens here; one already
    // judged in TlsErrors is not put to the handler twice.
    if (!FCertificateChecked)
        CheckCertificate({});
    if (!FCertificateAccepted) {
        Fail(CertificateRefused, "Certificate refused");
        return;
    }
    FEncrypted = true;
    Connected();
}

// Returns true when it has reported the failure itself, and false when the error is left to the
// caller.
bool TTCPClient::FailHandshake(int Error)
{
    if (FState != TState::Connecting || !FSocket || !TlsSocket(FSocket))
        return false;
    // Tested first, because a refused certificate also ends in a failed handshake and would
    // otherwise be classified by its socket error.
    if (FCertificateChecked && !FCertificateAccepted) {
        Fail(CertificateRefused, "Certificate refused");
        return true;
    }
    const bool NoAnswer = Error == QAbstractSocket::SslHandshakeFailedError ||
                          Error == QAbstractSocket::RemoteHostClosedError ||
                          Error == QAbstractSocket::SocketTimeoutError;
    // A TLS alert is an answer in TLS: the server refused the handshake.
    const bool Alert = Error == QAbstractSocket::SslHandshakeFailedError &&
                       FSocket->errorString().contains(QStringLiteral(" alert "));
    // FPeerChain is filled only by CheckCertificate. For example, a server that accepts TCP and
    // then closes without sending a certificate gives NoTlsAnswer, while a refused TCP connection
    // returns false here.
    if (!FTcpConnected || !FPeerChain.isEmpty() || !NoAnswer || Alert)
        return false;
    Fail(NoTlsAnswer, "No TLS answer");
    return true;
}
