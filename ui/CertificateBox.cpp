#include "CertificateBox.h"

#include "Controls.h"
#include "TApplication.h"
#include "TlsPolicy.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

void Prepare(QMessageBox& Box, const char* Name, const QString& Text)
{
    Box.setObjectName(QString::fromLatin1(Name));
    Box.setWindowTitle(FromWire(TApplication::Title()));
    Box.setTextFormat(Qt::PlainText);
    Box.setText(Text);
}

// Asks with Yes, the accepting button, beside Cancel, the default and
// Escape's; true when Yes was chosen.
bool AskOrCancel(QMessageBox& Box, const QString& Yes)
{
    QPushButton* Accept = Box.addButton(Yes, QMessageBox::AcceptRole);
    QPushButton* Cancel = Box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    Accept->setAccessibleName(Yes);
    Cancel->setAccessibleName(QStringLiteral("Cancel"));
    Box.setDefaultButton(Cancel);
    Box.setEscapeButton(Cancel);
    Box.exec();
    return Box.clickedButton() == Accept;
}

} // namespace

bool AskTrustCertificate(QWidget* Parent, const QString& Host, const QList<QSslCertificate>& Chain,
                         const QList<QSslError>& Errors)
{
    QMessageBox Box(Parent);
    Box.setIcon(QMessageBox::Warning);
    Prepare(Box, "CertificateBox", UnknownCertificateText(Host, Chain, Errors));
    return AskOrCancel(Box, QStringLiteral("Trust this certificate"));
}

void ShowChangedCertificate(QWidget* Parent, const QString& Host, const QString& Key, const QString& Pinned,
                            const QString& Presented, const QString& File)
{
    QMessageBox Box(Parent);
    Box.setIcon(QMessageBox::Critical);
    Prepare(Box, "CertificateBox", ChangedCertificateText(Host, Key, Pinned, Presented, File));
    Box.setStandardButtons(QMessageBox::Ok);
    Box.exec();
}

bool AskPlainText(QWidget* Parent, const QString& Host)
{
    QMessageBox Box(Parent);
    Box.setIcon(QMessageBox::Question);
    Prepare(Box, "PlainTextBox", PlainTextQuestion(Host));
    return AskOrCancel(Box, QStringLiteral("Connect"));
}
