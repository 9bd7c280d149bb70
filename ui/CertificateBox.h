// The boxes about the security of a connection. Each is modal, owned by
// Parent, titled with the application title, shows its text as plain text,
// and returns when the user has answered.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

class QWidget;

// The certificate box (objectName "CertificateBox") for a certificate that
// is not pinned and does not verify (UnknownCertificateText), with the
// buttons "Trust this certificate" and "Cancel"; Cancel is the default
// button and Escape's. Returns true when the user chose to trust it.
bool AskTrustCertificate(QWidget* Parent, const QString& Host, const QList<QSslCertificate>& Chain,
                         const QList<QSslError>& Errors);
// The certificate box for a pinned server whose certificate has changed
// (ChangedCertificateText): a hard error with the critical icon and only an
// OK button.
void ShowChangedCertificate(QWidget* Parent, const QString& Host, const QString& Key, const QString& Pinned,
                            const QString& Presented, const QString& File);
// The question before a plain-text connection to another machine
// (objectName "PlainTextBox", PlainTextQuestion), with the buttons "Connect"
// and "Cancel"; Cancel is the default button and Escape's. Returns true for
// Connect.
bool AskPlainText(QWidget* Parent, const QString& Host);
