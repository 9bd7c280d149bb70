#include "CertificateBox.h"

#include "Controls.h"
#include "TApplication.h"
#include "TTrustStore.h"
#include "TlsPolicy.h"

#include <algorithm>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace {

void Prepare(QMessageBox& Box, const char* Name, const QString& Text)
{
    Box.setObjectName(QString::fromLatin1(Name));
    Box.setWindowTitle(FromWire(TApplication::Title()));
    Box.setTextFormat(Qt::PlainText);
    Box.setText(Text);
}

// Widens the box's text so that each of Lines (fingerprints) stays on one
// line, as far as the screen allows: a fingerprint cut in
// two is harder to compare.
void KeepOnOneLine(QMessageBox& Box, const QStringList& Lines)
{
    auto* Label = Box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!Label)
        return;
    // A message box grows at most to the screen's width less 480 pixels and
    // to 1000 pixels; its icon and margins take about 120 of them.
    const QScreen* Screen = Box.screen();
    const int Room = std::min(Screen ? Screen->availableGeometry().width() - 480 : 0, 1000) - 120;
    int Widest = 0;
    for (const QString& Line : Lines)
        Widest = std::max(Widest, Label->fontMetrics().horizontalAdvance(Line) + 4);
    Label->setMinimumWidth(std::min(Widest, std::max(Room, 0)));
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
    KeepOnOneLine(Box, {TTrustStore::Fingerprint(Chain.value(0))});
    return AskOrCancel(Box, QStringLiteral("Trust this certificate"));
}

void ShowChangedCertificate(QWidget* Parent, const QString& Host, const QString& Key, const QString& Pinned,
                            const QString& Presented, const QString& File)
{
    QMessageBox Box(Parent);
    Box.setIcon(QMessageBox::Critical);
    Prepare(Box, "CertificateBox", ChangedCertificateText(Host, Key, Pinned, Presented, File));
    KeepOnOneLine(Box, {Pinned, Presented});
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
