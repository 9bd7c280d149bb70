// TForm1: the life of the connection beyond Connect and Disconnect: the
// answer time-out of a login, a refused login, reconnect tries after a lost
// connection, a resume or a network change, and what a closed connection
// still brings.
#include "Unit1.h"

#include "Controls.h"
#include "TApplication.h"

#include <QMessageBox>

void TForm1::ConnectionEstablished()
{
    FEstablished = true;
    FLoginTimer.stop();
    FReconnect.Reset();
}

bool TForm1::ConnectionLost()
{
    if (!FRefusal.empty()) {
        const QString Reason = FromWire(FRefusal);
        DButtonClick(this);
        QMessageBox Box(QMessageBox::Information, FromWire(TApplication::Title()),
                        QStringLiteral("Login refused: ") + Reason, QMessageBox::Ok, this);
        Box.setObjectName(QStringLiteral("ConnectionClosedBox"));
        Box.setTextFormat(Qt::PlainText);
        Box.exec();
        return true;
    }
    if (!FEstablished && !FReconnect.Active())
        return false;
    EndConnection();
    FReconnect.Schedule();
    return true;
}

void TForm1::LoginTimedOut()
{
    if (TCP1.State() != TTCPClient::TState::Connected || FEstablished)
        return;
    if (FReconnect.Active()) {
        EndConnection();
        FReconnect.Schedule();
        return;
    }
    DButtonClick(this);
    const QString Text = QStringLiteral("The server %1 did not answer.").arg(FromWire(TCP1.Host));
    QMessageBox Box(QMessageBox::Warning, FromWire(TApplication::Title()), Text, QMessageBox::Ok, this);
    Box.setObjectName(QStringLiteral("ConnectionErrorBox"));
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
}

void TForm1::TryReconnect()
{
    if (TCP1.State() != TTCPClient::TState::Idle)
        return;
    ShowConnectionState("Reconnecting");
    TCP1.Open();
}

void TForm1::LinkChanged()
{
    if (TCP1.State() == TTCPClient::TState::Connected && FEstablished) {
        EndConnection();
        FReconnect.Restart();
        TryReconnect();
    } else if (FReconnect.Waiting()) {
        FReconnect.Restart();
        TryReconnect();
    }
}

void TForm1::KeepLateMessages()
{
    if (TCP1.State() != TTCPClient::TState::Connected)
        return;
    auto Late = std::make_unique<TVoxlin>();
    Late->SetOnNewNote([this](TVoxlin*, AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread,
                              AnsiString Priority, AnsiString Subject, AnsiString Message) {
        ShowNote(std::move(From), std::move(FromNickName), std::move(Ext), std::move(Thread), std::move(Priority),
                 std::move(Subject), std::move(Message));
    });
    // The element cut at the close goes on in the late engine.
    Late->ReceiveData(Voxlin1->ReceiveBuffer());
    FLate[FSocketHandle] = std::move(Late);
}
