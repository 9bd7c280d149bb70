/*
 * Builds the window in which a note is written, sends it and guards unsent text. Button and key
 * shortcuts lead to Button1Click, which checks recipient and connection, passes the fields to the
 * engine of Form1, sets FSent and closes. Closing by whatever route passes through closeEvent,
 * which relies on FSent and HoldsText to decide whether to ask first. IsEmpty is the stricter
 * test, used for Escape alone: fields filled in by a reply count there, but not in HoldsText.
 */
#include "Unit3.h"

#include "Accessibility.h"
#include "Controls.h"
#include "MessageMemo.h"
#include "TApplication.h"
#include "Unit1.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QShortcut>

#include <limits>

namespace {
QLineEdit* NewEdit(QWidget* Parent, const char* Name, int Y, QLabel* Caption)
{
    auto* Edit = new QLineEdit(Parent);
    Edit->setObjectName(QString::fromLatin1(Name));
    // QLineEdit stops at 32767 characters by default; raising the limit keeps long values, such as
    // a subject taken over by a reply, from being cut.
    Edit->setMaxLength(std::numeric_limits<int>::max());
    Edit->setGeometry(80, Y, 193, 21);
    Edit->setAccessibleName(Caption->text());
    return Edit;
}
} // namespace

TNewNote::TNewNote(QWidget* Owner)
    : QWidget(Owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    InstallAccessibility();
    setObjectName(QStringLiteral("NewNote"));
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFont(SansFont());
    setWindowTitle(QStringLiteral("New Voxlin Note"));

    Label1 = NewLabel(this, "Label1", 1, 0, QStringLiteral("To:"), true);
    Label2 = NewLabel(this, "Label2", 1, 24, QStringLiteral("Nickname:"), true);
    Label3 = NewLabel(this, "Label3", 1, 97, QStringLiteral("Subject:"), true);
    Label4 = NewLabel(this, "Label4", 1, 72, QStringLiteral("Priority:"), true);
    Label5 = NewLabel(this, "Label5", 1, 48, QStringLiteral("Thread:"), true);
    for (QLabel* Caption : {Label1, Label2, Label3, Label4, Label5})
        Caption->setAccessibleName(Caption->text());

    Bevel1 = new TBevel(this, "Bevel1", QRect(65, 0, 7, 120));

    Message = new TComposerMemo(this);
    Message->setObjectName(QStringLiteral("Message"));
    Message->setGeometry(0, 121, 273, 193);
    Message->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Message->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Message->setTabChangesFocus(true);
    Message->setAccessibleName(QStringLiteral("Message"));

    Button1 = new QPushButton(QStringLiteral("Send"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(8, 320, 257, 25);
    Button1->setAccessibleName(QStringLiteral("Send"));
    connect(Button1, &QPushButton::clicked, this, [this] { TApplication::Run([this] { Button1Click(Button1); }); });

    // Each edit takes its accessible name from its caption, so the labels have to exist before
    // this point.
    To = NewEdit(this, "To", 0, Label1);
    Thread = NewEdit(this, "Thread", 48, Label5);
    Priority = NewEdit(this, "Priority", 72, Label4);
    NickName = NewEdit(this, "NickName", 24, Label2);
    Subject = NewEdit(this, "Subject", 96, Label3);

    Label1->setBuddy(To);
    Label2->setBuddy(NickName);
    Label3->setBuddy(Subject);
    Label4->setBuddy(Priority);
    Label5->setBuddy(Thread);

    // Shared by both key sequences: Key_Return is the main key and Key_Enter the one on the
    // keypad, which Qt reports separately.
    auto Send = [this] { TApplication::Run([this] { Button1Click(this); }); };
    for (const QKeySequence& Key : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)})
        connect(new QShortcut(Key, this), &QShortcut::activated, this, Send);
    // Escape does nothing once a field or the memo has content. An untouched reply therefore
    // ignores Escape, although its close box closes it without a question.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] {
        if (IsEmpty())
            close();
    });

    // The edits were created in another order and after the memo and button, so the order on
    // screen is chained here pair by pair.
    QWidget* TabOrder[] = {To, NickName, Thread, Priority, Subject, Message, Button1};
    for (std::size_t I = 1; I < std::size(TabOrder); ++I)
        setTabOrder(TabOrder[I - 1], TabOrder[I]);
    To->setFocus(); // the first of the tab order, not the first created
    PlaceCascaded(this, 274, 349, TCascade::Composers);
    TrackFocusRing(this);
    DetachFromOwner(this);
}

void TNewNote::paintEvent(QPaintEvent*)
{
    PaintFocusRing(this);
}

void TNewNote::Button1Click(QObject*)
{
    // The recipient first, as the message needs one whatever the connection.
    const bool NoRecipient = To->text().isEmpty();
    // Form1 is tested first, as it may be null. Being logged in is not enough by itself: the
    // socket must also still be connected.
    const bool Connected =
        Form1 && Form1->Voxlin1->LoggedIn() && Form1->TCP1.State() == TTCPClient::TState::Connected;
    if (NoRecipient || !Connected) {
        QMessageBox Box(QMessageBox::Warning, FromWire(TApplication::Title()),
                        QString::fromLatin1(NoRecipient ? NoRecipientText : NotConnectedText), QMessageBox::Ok, this);
        Box.setObjectName(NoRecipient ? QStringLiteral("NoRecipientBox") : QStringLiteral("NotConnectedBox"));
        Box.setTextFormat(Qt::PlainText);
        // Runs until the box is answered; only then is the focus moved to the place where the user
        // can go on.
        Box.exec();
        (NoRecipient ? static_cast<QWidget*>(To) : Message)->setFocus();
        return;
    }
    QString Text = Message->toPlainText();
    // The memo separates lines with a bare LF, while the note is sent with CR LF: "a\nb" goes out
    // as "a\r\nb".
    Text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    Form1->Voxlin1->SendNote(ToWire(To->text()), ToWire(NickName->text()), ToWire(Thread->text()),
                             ToWire(Priority->text()), ToWire(Subject->text()), ToWire(Text));
    // Must be set before close(), or closeEvent would ask whether to discard the message just
    // sent.
    FSent = true;
    close();
}

bool TNewNote::HoldsText() const
{
    // Memo text counts however it got there; the modified flag matters for the single-line fields
    // only.
    if (!Message->document()->isEmpty())
        return true;
    // isModified is set by the user's editing and cleared by setText. A field that was edited and
    // then emptied again holds nothing to lose, hence the second test.
    for (const QLineEdit* Edit : {To, NickName, Thread, Priority, Subject})
        if (Edit->isModified() && !Edit->text().isEmpty())
            return true;
    return false;
}

// Accepting lets the close go on and, through WA_DeleteOnClose, destroys the composer; ignoring
// keeps the window with its contents.
void TNewNote::closeEvent(QCloseEvent* Event)
{
    if (FSent || !HoldsText()) {
        Event->accept();
        return;
    }
    QMessageBox Box(QMessageBox::Question, FromWire(TApplication::Title()), QString::fromLatin1(DiscardText),
                    QMessageBox::Discard | QMessageBox::Cancel, this);
    Box.setObjectName(QStringLiteral("DiscardBox"));
    Box.setTextFormat(Qt::PlainText);
    // Enter and Escape both land on Cancel, so a stray key does not throw the text away.
    Box.setDefaultButton(QMessageBox::Cancel);
    Box.setEscapeButton(QMessageBox::Cancel);
    if (Box.exec() == QMessageBox::Discard)
        Event->accept();
    else
        Event->ignore();
}

bool TNewNote::IsEmpty() const
{
    // Looks at the content alone, whether typed or filled in by a reply.
    for (const QLineEdit* Edit : {To, NickName, Thread, Priority, Subject})
        if (!Edit->text().isEmpty())
            return false;
    return Message->document()->isEmpty();
}
