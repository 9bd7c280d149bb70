// What the client says and decides about the security of a connection: the
// question before plain text, and the words for a certificate that is not
// accepted. The boxes that show these texts are in CertificateBox.h.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <string>

// Whether a plain-text connection to Host asks first: every host but
// "localhost" (in any case) and the loopback addresses (127.0.0.0/8 and ::1,
// also written as an IPv4-mapped IPv6 address).
bool AsksBeforePlainText(const std::string& Host);

// "The connection to HOST is not encrypted: ... Connect anyway?"
QString PlainTextQuestion(const QString& Host);
// "The server HOST did not answer with TLS."
QString NoTlsAnswerText(const QString& Host);

// What is wrong with the certificate Chain (the server's own first) of Host,
// from the verification Errors: one sentence a line, in this order:
//   "The certificate of HOST is not signed by an authority this computer trusts."
//   "The certificate of HOST was issued for NAMES." (its DNS and IP names, or
//     its common name, joined with ", ")
//   "The certificate of HOST expired on YYYY-MM-DD." (in UTC)
//   "The certificate of HOST is not valid before YYYY-MM-DD."
//   "The certificate of HOST cannot be verified: REASON." for any other error.
QString CertificateProblems(const QString& Host, const QList<QSslCertificate>& Chain,
                            const QList<QSslError>& Errors);
// The text of the box for a certificate that is not pinned and does not
// verify: the problems, the SHA-256 fingerprint and "Compare this
// fingerprint with the one your server's administrator gives you.".
QString UnknownCertificateText(const QString& Host, const QList<QSslCertificate>& Chain,
                               const QList<QSslError>& Errors);
// The text of the box for a pinned server whose certificate has changed:
// both fingerprints, the trust file File and its line to remove when the
// change is expected (the one that starts with Key).
QString ChangedCertificateText(const QString& Host, const QString& Key, const QString& Pinned,
                               const QString& Presented, const QString& File);
