#include "Unit2.h"

#include "Controls.h"
#include "TApplication.h"

TMForm::TMForm(QWidget* Owner)
    : QWidget(Owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("MForm"));
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFont(SansFont());

    Label1 = NewLabel(this, "Label1", 1, 0, QStringLiteral("From:"), true);
    From = NewLabel(this, "From", 75, 0, QStringLiteral("Fromname"));
    Label2 = NewLabel(this, "Label2", 1, 16, QStringLiteral("Nickname:"), true);
    Nick = NewLabel(this, "Nick", 75, 16, QStringLiteral("Fromnick"));
    Label3 = NewLabel(this, "Label3", 1, 33, QStringLiteral("Ext:"), true);
    Label4 = NewLabel(this, "Label4", 1, 48, QStringLiteral("Priority:"), true);
    Label5 = NewLabel(this, "Label5", 1, 64, QStringLiteral("Thread:"), true);
    Label6 = NewLabel(this, "Label6", 1, 80, QStringLiteral("Subject:"), true);
    Ext = NewLabel(this, "Ext", 75, 32, QStringLiteral("Ext"));
    Priority = NewLabel(this, "Priority", 75, 48, QStringLiteral("Priority"));
    Thread = NewLabel(this, "Thread", 75, 64, QStringLiteral("Thread"));
    Subject = NewLabel(this, "Subject", 75, 80, QStringLiteral("Subject"));
    const std::pair<QLabel*, QLabel*> Captions[] = {{Label1, From},    {Label2, Nick},   {Label3, Ext},
                                                    {Label4, Priority}, {Label5, Thread}, {Label6, Subject}};
    for (const auto& [Caption, Value] : Captions) {
        Caption->setAccessibleName(Caption->text());
        Value->setAccessibleName(Caption->text());
    }

    Message = new QPlainTextEdit(this);
    Message->setObjectName(QStringLiteral("Message"));
    Message->setGeometry(0, 96, 273, 193);
    Message->setReadOnly(true);
    Message->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Message->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Message->setTabChangesFocus(true);
    Message->setAccessibleName(QStringLiteral("Message"));

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setGeometry(65, 0, 7, 95);
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Bevel1->setAccessibleName(QStringLiteral("Divider"));

    Button1 = new QPushButton(QStringLiteral("Close"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(8, 296, 257, 25);
    Button1->setAccessibleName(QStringLiteral("Close"));
    connect(Button1, &QPushButton::clicked, this, [this] { TApplication::Run([this] { Button1Click(Button1); }); });

    setTabOrder(Message, Button1);
    PlaceCentred(this, 274, 326);
    DetachFromOwner(this);
}

void TMForm::AddLine(const QString& Text)
{
    QString Lines = Text;
    Lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Message->appendPlainText(Lines);
}

void TMForm::Button1Click(QObject*)
{
    close();
}
