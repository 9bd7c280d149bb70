/*
 * Decides whether an unencrypted connection needs a question and builds the texts about
 * certificates. CertificateProblems sorts the verification errors into the kinds of TProblem,
 * words each one and joins the sentences kind by kind; UnknownCertificateText adds the fingerprint
 * to that result. The functions keep no state and show nothing themselves.
 */
#include "TlsPolicy.h"

#include "TTrustStore.h"

#include <QDateTime>
#include <QHostAddress>
#include <QStringList>

namespace {

// The order here is the order of the sentences in the text. Other must stay last, as it sets the
// size of the array in CertificateProblems.
enum TProblem { NotTrusted, OtherName, Expired, NotYetValid, Other };

TProblem Classify(QSslError::SslError Error)
{
    switch (Error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::UnableToDecryptCertificateSignature:
    case QSslError::UnableToDecodeIssuerPublicKey:
    case QSslError::CertificateSignatureFailed:
    case QSslError::InvalidCaCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::SubjectIssuerMismatch:
    case QSslError::AuthorityIssuerSerialNumberMismatch:
    case QSslError::PathLengthExceeded:
        return NotTrusted;
    case QSslError::HostNameMismatch:
        return OtherName;
    case QSslError::CertificateExpired:
        return Expired;
    case QSslError::CertificateNotYetValid:
        return NotYetValid;
    // Error codes not listed above end here and are worded with Qt's own error string.
    default:
        return Other;
    }
}

QString Names(const QSslCertificate& Certificate)
{
    QStringList Result;
    const auto Alternatives = Certificate.subjectAlternativeNames();
    for (auto It = Alternatives.cbegin(); It != Alternatives.cend(); ++It)
        if (It.key() == QSsl::DnsEntry || It.key() == QSsl::IpAddressEntry)
            Result << It.value();
    // The common name is used only when there is no DNS or IP entry; other kinds of alternative
    // names, such as e-mail addresses, do not count.
    if (Result.isEmpty())
        Result = Certificate.subjectInfo(QSslCertificate::CommonName);
    return Result.isEmpty() ? QStringLiteral("another name") : Result.join(QStringLiteral(", "));
}

QString Day(const QDateTime& Time)
{
    // The day is taken in UTC, so 00:30 on 2 May at UTC+2 gives 1 May.
    return Time.toUTC().date().toString(Qt::ISODate);
}

QString WithoutStop(QString Text)
{
    // The sentence around the text adds its own full stop, so "reason." must not end up as
    // "reason..".
    while (Text.endsWith(QLatin1Char('.')))
        Text.chop(1);
    return Text;
}

} // namespace

bool AsksBeforePlainText(const std::string& Host)
{
    const QString Name = QString::fromStdString(Host);
    if (Name.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return false;
    QHostAddress Address;
    // A host name is not looked up: any name but "localhost" asks, even one that would resolve to
    // a loopback address.
    if (!Address.setAddress(Name))
        return true;
    bool Mapped = false;
    const quint32 V4 = Address.toIPv4Address(&Mapped);
    if (Mapped)
        return !QHostAddress(V4).isLoopback();
    return !Address.isLoopback();
}

QString PlainTextQuestion(const QString& Host)
{
    return QStringLiteral("The connection to %1 is not encrypted: the password and the messages can be read on "
                          "the way. Connect anyway?")
        .arg(Host);
}

QString NoTlsAnswerText(const QString& Host)
{
    return QStringLiteral("The server %1 did not answer with TLS.").arg(Host);
}

QString CertificateProblems(const QString& Host, const QList<QSslCertificate>& Chain,
                            const QList<QSslError>& Errors)
{
    // An empty chain gives a null certificate here instead of failing.
    const QSslCertificate Leaf = Chain.value(0);
    const QString Of = QStringLiteral("The certificate of %1 ").arg(Host);
    QStringList Sentences[Other + 1];
    for (const QSslError& Error : Errors) {
        // The dates below come from the certificate the error names, which may be an issuer
        // further up the chain; the server's own is used when the error names none.
        const QSslCertificate Subject = Error.certificate().isNull() ? Leaf : Error.certificate();
        QString Sentence;
        switch (Classify(Error.error())) {
        case NotTrusted:
            Sentence = Of + QStringLiteral("is not signed by an authority this computer trusts.");
            break;
        case OtherName:
            // arg() works on this part alone, not on Of, so a percent sign in Host is not taken
            // for a place marker.
            Sentence = Of + QStringLiteral("was issued for %1.").arg(Names(Leaf));
            break;
        case Expired:
            Sentence = Of + QStringLiteral("expired on %1.").arg(Day(Subject.expiryDate()));
            break;
        case NotYetValid:
            Sentence = Of + QStringLiteral("is not valid before %1.").arg(Day(Subject.effectiveDate()));
            break;
        case Other:
            Sentence = Of + QStringLiteral("cannot be verified: %1.").arg(WithoutStop(Error.errorString()));
            break;
        }
        QStringList& Group = Sentences[Classify(Error.error())];
        // Several errors can lead to the same words: a self-signed certificate in the chain and an
        // untrusted one give one line. Two certificates that expired on different days give two.
        if (!Group.contains(Sentence))
            Group << Sentence;
    }
    QStringList All;
    for (const QStringList& Group : Sentences)
        All << Group;
    return All.join(QLatin1Char('\n'));
}

QString UnknownCertificateText(const QString& Host, const QList<QSslCertificate>& Chain,
                               const QList<QSslError>& Errors)
{
    return CertificateProblems(Host, Chain, Errors) + QStringLiteral("\n\nSHA-256 fingerprint:\n") +
           TTrustStore::Fingerprint(Chain.value(0)) +
           QStringLiteral("\n\nCompare this fingerprint with the one your server's administrator gives you.");
}

QString ChangedCertificateText(const QString& Host, const QString& Key, const QString& Pinned,
                               const QString& Presented, const QString& File)
{
    // The five values go in with a single arg() call, so a marker such as "%1" inside File or Key
    // is not replaced in turn. Key is the fifth value although its marker comes before that of
    // File.
    return QStringLiteral("The certificate of %1 has changed since it was trusted. Someone may be intercepting "
                          "the connection; nothing was sent.\n\n"
                          "Trusted fingerprint:\n%2\n\n"
                          "Fingerprint presented now:\n%3\n\n"
                          "If the server's administrator confirms the change, remove the line that starts with "
                          "\"%5\" from %4, then connect again.")
        .arg(Host, Pinned, Presented, File, Key);
}
