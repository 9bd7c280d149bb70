/*
 * Builds the window that shows a received note and lets the user close or answer it. The
 * constructor creates the labels, memo, button and shortcuts with placeholder texts; the real
 * values are set from outside, and AddLine brings the body to plain line feeds before it reaches
 * the memo. Reply reads the value labels back to fill a composer, so what they hold is what gets
 * answered. Closing the window also destroys it, so a pointer to a viewer must not be kept past
 * that.
 */
#include "Unit2.h"

#include "Accessibility.h"
#include "TApplication.h"
#include "Unit3.h"

#include <QScrollBar>
#include <QShortcut>

TMForm::TMForm(QWidget* Owner)
    : QWidget(Owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    InstallAccessibility();
    setObjectName(QStringLiteral("MForm"));
    setAttribute(Qt::WA_DeleteOnClose);
    // Closing this window does not count towards Qt's quit on the last closed window.
    setAttribute(Qt::WA_QuitOnClose, false);
    // Before the native window exists (DetachFromOwner creates it), so that
    // the window manager is told not to give it the focus.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFont(SansFont());

    Label1 = NewLabel(this, "Label1", 1, 0, QStringLiteral("From:"), true);
    From = new TValueLabel(this, "From", 75, 0, ValueWidth, QStringLiteral("Fromname"), true);
    Label2 = NewLabel(this, "Label2", 1, 16, QStringLiteral("Nickname:"), true);
    Nick = new TValueLabel(this, "Nick", 75, 16, ValueWidth, QStringLiteral("Fromnick"), true);
    Label3 = NewLabel(this, "Label3", 1, 33, QStringLiteral("Ext:"), true);
    Label4 = NewLabel(this, "Label4", 1, 48, QStringLiteral("Priority:"), true);
    Label5 = NewLabel(this, "Label5", 1, 64, QStringLiteral("Thread:"), true);
    Label6 = NewLabel(this, "Label6", 1, 80, QStringLiteral("Subject:"), true);
    Ext = new TValueLabel(this, "Ext", 75, 32, ValueWidth, QStringLiteral("Ext"));
    Priority = new TValueLabel(this, "Priority", 75, 48, ValueWidth, QStringLiteral("Priority"));
    Thread = new TValueLabel(this, "Thread", 75, 64, ValueWidth, QStringLiteral("Thread"));
    Subject = new TValueLabel(this, "Subject", 75, 80, ValueWidth, QStringLiteral("Subject"), true);
    // Pairs each caption with its value, so that both carry the same accessible name and the
    // caption names the value it belongs to.
    const std::pair<QLabel*, QLabel*> Captions[] = {{Label1, From},    {Label2, Nick},   {Label3, Ext},
                                                    {Label4, Priority}, {Label5, Thread}, {Label6, Subject}};
    for (const auto& [Caption, Value] : Captions) {
        Caption->setAccessibleName(Caption->text());
        Caption->setBuddy(Value);
        Value->setAccessibleName(Caption->text());
    }

    Message = new TMessageMemo(this);
    Message->setObjectName(QStringLiteral("Message"));
    Message->setGeometry(0, 96, 273, 193);
    Message->setReadOnly(true);
    // With the bar permanently shown, the wrap width does not change when a text outgrows the
    // memo.
    Message->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Message->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab leaves the memo for the button, so the keyboard is not caught in the text.
    Message->setTabChangesFocus(true);
    Message->setAccessibleName(QStringLiteral("Message"));

    Bevel1 = new TBevel(this, "Bevel1", QRect(65, 0, 7, 95));

    Button1 = new QPushButton(QStringLiteral("Close"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(8, 296, 257, 25);
    Button1->setAccessibleName(QStringLiteral("Close"));
    connect(Button1, &QPushButton::clicked, this, [this] { TApplication::Run([this] { Button1Click(Button1); }); });

    auto* Escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(Escape, &QShortcut::activated, this, [this] { TApplication::Run([this] { Button1Click(this); }); });
    auto* ReplyKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    connect(ReplyKey, &QShortcut::activated, this, [this] { TApplication::Run([this] { Reply(); }); });

    setTabOrder(Message, Button1);
    PlaceCascaded(this, 274, 326, TCascade::Viewers);
    TrackFocusRing(this);
    // Last, because it creates the native window: flags, attributes and geometry are all set by
    // then.
    DetachFromOwner(this);
}

void TMForm::paintEvent(QPaintEvent*)
{
    PaintFocusRing(this);
}

void TMForm::AddLine(const QString& Text)
{
    // One pass: QString::replace moves the rest of the text at every CR LF.
    QString Lines(Text.size(), Qt::Uninitialized);
    // The result is never longer than Text, so writing through a raw pointer into a buffer of the
    // same size stays in bounds.
    QChar* Out = Lines.data();
    for (qsizetype I = 0; I < Text.size(); ++I) {
        const QChar C = Text[I];
        *Out++ = C == QLatin1Char('\r') ? QChar(u'\n') : C;
        // The LF of a CR LF pair is skipped, as its CR has already been written as a line feed.
        // The bound check comes first, for a CR that ends the text. "a\r\nb\rc" has 6 characters
        // and becomes "a\nb\nc" with 5.
        if (C == QLatin1Char('\r') && I + 1 < Text.size() && Text[I + 1] == QLatin1Char('\n'))
            ++I;
    }
    // Cuts off the uninitialised tail, one character for each CR LF pair met.
    Lines.truncate(Out - Lines.constData());
    Message->AppendLines(Lines);
    // The cursor goes to the start as well as the scroll bars, so that keyboard movement begins at
    // the top of the text too.
    Message->moveCursor(QTextCursor::Start);
    Message->verticalScrollBar()->setValue(0);
    Message->horizontalScrollBar()->setValue(0);
}

void TMForm::Button1Click(QObject*)
{
    // Qt defers the deletion that follows, so the click or shortcut handler still returns into a
    // living object.
    close();
}

TNewNote* TMForm::Reply()
{
    // The parent is the viewer's owner and not the viewer, so the composer outlives the viewer
    // when that is closed.
    auto* Note = new TNewNote(parentWidget());
    // setText leaves a field unmodified, so these values alone do not make the composer ask before
    // closing.
    Note->To->setText(From->Value());
    Note->NickName->setText(Nick->Value());
    Note->Thread->setText(Thread->Value());
    const QString Prefix = QString::fromLatin1(ReplyPrefix);
    const QString Original = Subject->Value();
    // The test is case-sensitive: "Lunch" becomes "Re: Lunch" and "Re: Lunch" stays, but "RE:
    // Lunch" becomes "Re: RE: Lunch".
    Note->Subject->setText(Original.startsWith(Prefix) ? Original : Prefix + Original);
    Note->show();
    Note->raise();
    Note->activateWindow();
    // Overrides the constructor's choice of To, since the address is already filled in.
    Note->Message->setFocus();
    return Note;
}
