// TMForm: the viewer of one received message. Filled by TForm1::ShowNote;
// it only displays, and its Close button is the way to close it. A closed
// viewer is destroyed.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

class TMForm : public QWidget {
    Q_OBJECT

public:
    // Owner (the main window) destroys the viewer at the latest when it goes.
    explicit TMForm(QWidget* Owner = nullptr);

    QLabel* Label1;
    QLabel* From;
    QLabel* Label2;
    QLabel* Nick;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Ext;
    QLabel* Priority;
    QLabel* Thread;
    QLabel* Subject;
    QPlainTextEdit* Message;
    QFrame* Bevel1;
    QPushButton* Button1;

    // Adds Text to the memo as one line; each CR LF, LF or lone CR inside it
    // starts a new line, and no empty line is added after it.
    void AddLine(const QString& Text);

    void Button1Click(QObject* Sender = nullptr);
};
