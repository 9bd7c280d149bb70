// TNewNote: the composer of one message. Send hands the message to the
// main window's Voxlin1 (through Form1) unless To is empty, then closes; the
// close box closes without sending. A closed composer is destroyed.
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

    void Button1Click(QObject* Sender = nullptr);
};
