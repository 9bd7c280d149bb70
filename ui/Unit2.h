// TMForm: the viewer of one received message. Filled by TForm1::ShowNote;
// it only displays. Its Close button or Escape closes it, and Ctrl+R opens a
// reply. A closed viewer is destroyed.
//
// A viewer is shown without being activated: it comes to the front, but the
// keyboard stays where the user left it (in a composer, for instance), also
// when many viewers open at once.
#pragma once

#include "Controls.h"
#include "MessageMemo.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

class TNewNote;

class TMForm : public QWidget {
    Q_OBJECT

public:
    // The widest a value label grows; a longer value ends in "…".
    static constexpr int ValueWidth = 274 - 75;
    // Put in front of the subject of a reply, unless the subject starts with it.
    static constexpr const char* ReplyPrefix = "Re: ";

    // Owner (the main window) destroys the viewer at the latest when it goes.
    explicit TMForm(QWidget* Owner = nullptr);

    QLabel* Label1;
    TValueLabel* From; // an identifier: shown with its marks
    QLabel* Label2;
    TValueLabel* Nick; // an identifier: shown with its marks
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    TValueLabel* Ext;
    TValueLabel* Priority;
    TValueLabel* Thread;
    TValueLabel* Subject; // shown with its marks, as an isolated run, like an identifier
    TMessageMemo* Message;
    QFrame* Bevel1;
    QPushButton* Button1;

    // Adds Text to the memo as one line; each CR LF, LF or lone CR inside it
    // starts a new line, and no empty line is added after it. The memo then
    // shows the start of the text.
    void AddLine(const QString& Text);

    void Button1Click(QObject* Sender = nullptr);
    // Ctrl+R: opens a composer (owned by this viewer's owner) addressed to
    // the sender: To, Nickname and Thread from this message, Subject with
    // ReplyPrefix, the keyboard in its memo. Returns the composer.
    TNewNote* Reply();

protected:
    // The focus ring of the main window's (PaintFocusRing).
    void paintEvent(QPaintEvent* Event) override;
};
