// TForm1's part in TLS: the question before plain text, the certificate
// check against the trust file and the boxes of a TLS failure.
#include "Unit1.h"

#include "CertificateBox.h"
#include "TApplication.h"
#include "TTrustStore.h"
#include "TlsPolicy.h"

#include <QMessageBox>

// The policy is asked first, and only a host it flags brings up the box; for other hosts the
// result is true with no question.
bool TForm1::ConfirmPlainText(const std::string& Host)
{
    return !AsksBeforePlainText(Host) || AskPlainText(this, FromWire(Host));
}

bool TForm1::TCP1Certificate(TTCPClient* Sender, const QList<QSslCertificate>& Chain, const QList<QSslError>& Errors)
{
    const TTrustStore Store;
    // For an empty chain, value(0) yields a null certificate where an index would be out of range.
    // A single TLS error is enough to make the last argument false.
    return Store.Check(TTrustStore::Key(Sender->Host, Sender->PortNumber()), Chain.value(0), Errors.isEmpty()) ==
           TTrustStore::TVerdict::Accepted;
}

bool TForm1::TCP1TlsError(int Error)
{
    // Both lists are copied before DButtonClick, so the boxes below describe the failed attempt
    // whatever disconnecting does to TCP1.
    const QList<QSslCertificate> Chain = TCP1.PeerCertificateChain();
    const QList<QSslError> Errors = TCP1.CertificateErrors();
    // False means not handled here: no box is shown and the connection is left alone. A refusal
    // with an empty chain also leaves this way, which is why Chain.first() further down has an
    // element.
    if (Error != TTCPClient::NoTlsAnswer && (Error != TTCPClient::CertificateRefused || Chain.isEmpty()))
        return false;
    DButtonClick(this);
    const QString Host = FromWire(TCP1.Host);
    auto ErrorBox = [this](const QString& Text) {
        QMessageBox Box(QMessageBox::Warning, FromWire(TApplication::Title()), Text, QMessageBox::Ok, this);
        Box.setObjectName(QStringLiteral("ConnectionErrorBox"));
        Box.setTextFormat(Qt::PlainText);
        Box.exec();
    };
    if (Error == TTCPClient::NoTlsAnswer) {
        ErrorBox(NoTlsAnswerText(Host));
        return true;
    }
    const TTrustStore Store;
    const QString Key = TTrustStore::Key(TCP1.Host, TCP1.PortNumber());
    const QString Presented = TTrustStore::Fingerprint(Chain.first());
    // With a pin already stored for this key, the user is shown both fingerprints but gets no
    // offer to trust the new one, and the pin stays as it is.
    if (const std::optional<QString> Pinned = Store.Pinned(Key)) {
        ShowChangedCertificate(this, Host, Key, *Pinned, Presented, Store.Path());
        return true;
    }
    if (!AskTrustCertificate(this, Host, Chain, Errors))
        return true;
    QString Why;
    // If saving fails, Why goes into the box and no new connection is opened.
    if (!Store.Pin(Key, Presented, &Why)) {
        ErrorBox(QStringLiteral("Cannot save the certificate of %1 in %2: %3.").arg(Host, Store.Path(), Why));
        return true;
    }
    // The new connection is accepted only with the certificate now pinned.
    TCP1.Open();
    return true;
}
