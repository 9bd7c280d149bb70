// TNewNote: the composer of one message. Send (the button or Ctrl+Enter)
// hands the message to the main window's Voxlin1 (through Form1) and closes;
// when it cannot send, the composer stays open with everything in it and a
// box says why. The close box closes without sending, and so does Escape
// when every field is empty. A composer that holds text (HoldsText) asks
// before it closes unsent (close box, Alt+F4, closing the main window):
// the box "Discard this message?" (objectName "DiscardBox") with Discard
// and Cancel, Cancel the default; Cancel keeps it open as it was. A closed
// composer is destroyed.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

class TNewNote : public QWidget {
    Q_OBJECT

public:
    // The texts of the boxes of a Send that cannot send (objectNames
    // "NotConnectedBox" and "NoRecipientBox"), captioned with the
    // application's title like the main window's connection boxes.
    static constexpr const char* NotConnectedText = "Not connected: the message was not sent.";
    static constexpr const char* NoRecipientText = "Type the recipient's address in To.";
    static constexpr const char* DiscardText = "Discard this message?";

    // Owner (the main window) destroys the composer at the latest when it goes.
    explicit TNewNote(QWidget* Owner = nullptr);

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QFrame* Bevel1;
    QPlainTextEdit* Message;
    QPushButton* Button1;
    QLineEdit* To;
    QLineEdit* Thread;
    QLineEdit* Priority;
    QLineEdit* NickName;
    QLineEdit* Subject;

    // Send: when To is not empty and Form1's component is logged in over a
    // standing connection, sends one message element and closes. Otherwise
    // it shows one box that says why (an empty To first, then the missing
    // connection), keeps everything as typed and puts the keyboard in To
    // (no recipient) or in the memo (not connected).
    void Button1Click(QObject* Sender = nullptr);
    // Whether every field and the memo are empty.
    bool IsEmpty() const;
    // Whether the memo holds text or the user has typed in a field (the
    // fields a reply fills in do not count until edited).
    bool HoldsText() const;

protected:
    void closeEvent(QCloseEvent* Event) override;
    // The focus ring of the main window's (PaintFocusRing).
    void paintEvent(QPaintEvent* Event) override;

private:
    bool FSent = false;
};
