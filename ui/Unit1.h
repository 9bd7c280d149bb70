// TForm1: the main window. It owns the protocol component Voxlin1 and the
// TCP client TCP1 and is their only link: whatever Voxlin1 sends goes to
// TCP1, whatever TCP1 receives goes to Voxlin1.
#pragma once

#include "Controls.h"
#include "TRosterList.h"
#include "TTCPClient.h"
#include "TVoxlin.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <deque>
#include <memory>
#include <vector>

enum TCloseAction { caNone, caHide, caFree, caMinimize };

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // The default server: the initial text of Server and Host of TCP1.
    static constexpr const char* DefaultServer = "localhost";
    static constexpr const char* DefaultPort = "5222";
    // The most viewers open at once. A message that arrives while this many
    // are open waits, in order, and opens when one closes; the caption says
    // how many wait. No message is dropped.
    static constexpr std::size_t MaxViewers = 200;
    // Caption notes: after the connection state, in this order.
    static constexpr const char* TooLargeNote = " (a message too large was dropped)";

    // Builds the window with its controls and components and runs
    // FormCreate. Sets Form1 to this window when Form1 is null.
    explicit TForm1(QWidget* Parent = nullptr);
    // Destroys the viewers and composers still open, then the components
    // (which closes a connection still open, without logging out).
    ~TForm1() override;

    // Controls and components in the order of the window's description;
    // each widget's objectName is its member name.
    TRosterList* List;
    TTCPClient TCP1;
    std::unique_ptr<TVoxlin> Voxlin1;
    QLineEdit* UName;
    QLineEdit* Password;
    QLineEdit* NName;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* Server;
    QLabel* Label3;
    QLabel* Label4;
    QLineEdit* Priority;
    QLineEdit* Status;
    QLabel* Label5;
    QLabel* Label6;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* DButton;
    QPushButton* Button4;
    QLineEdit* RUsername;
    QLineEdit* RGroup;
    QLabel* Label7;
    QLabel* Label8;
    QPushButton* Button5;
    QPushButton* Button6;
    QLabel* Label9;
    QLabel* Label10;
    TValueLabel* SText;
    TValueLabel* PText;
    QPushButton* Button3;

    // Handlers. They may throw (a priority text that is no integer); a click
    // or any other event that runs one shows the exception in the exception
    // box instead.
    void FormCreate(QObject* Sender = nullptr);
    void FormClose(QObject* Sender, TCloseAction& Action);
    // Connect. Server is read as host, host:port, [ipv6]:port, [ipv6] or a
    // bare IPv6 address (ParseServer); the port defaults to DefaultPort.
    // "tls://" before these forms connects with TLS, by default to port
    // DefaultTlsPort. A plain-text connection to a host that is not the local
    // machine asks first (ConfirmPlainText); Cancel leaves everything as it
    // was, and nothing is sent.
    void Button5Click(QObject* Sender = nullptr);
    void DButtonClick(QObject* Sender = nullptr);  // Disconnect
    void Button2Click(QObject* Sender = nullptr);  // Re-Send Status
    void Button1Click(QObject* Sender = nullptr);  // Get Groups
    void Button4Click(QObject* Sender = nullptr);  // Add to Roster
    void Button6Click(QObject* Sender = nullptr);  // Del from Roster: the "Sorry" box
    void Button3Click(QObject* Sender = nullptr);  // Send Message: a new composer
    // The connection stands: the title reads "Voxlin - Connected" ("Voxlin -
    // Connected (encrypted)" over TLS), then the login leaves.
    void TCP1Connect(TTCPClient* Sender, TSocket Socket);
    void TCP1Data(TTCPClient* Sender, TSocket Socket);
    // The server closed the connection: the Disconnect steps, then a message
    // box (objectName "ConnectionClosedBox") "The server HOST closed the
    // connection.". A Disconnect of the user's raises no OnClose.
    void TCP1Close(TTCPClient* Sender, TSocket Socket);
    // The connection failed: the Disconnect steps, then a message box
    // (objectName "ConnectionErrorBox") naming the server and the failure.
    void TCP1Error(TTCPClient* Sender, int Error, std::string Msg);
    // TLS, in Unit1Tls.cpp. The question before a plain-text connection to
    // Host (AskPlainText) when AsksBeforePlainText(Host); true to connect.
    bool ConfirmPlainText(const std::string& Host);
    // TCP1's certificate check: the trust file's verdict (TTrustStore).
    bool TCP1Certificate(TTCPClient* Sender, const QList<QSslCertificate>& Chain, const QList<QSslError>& Errors);
    // For OnError's TLS codes: the Disconnect steps, then the certificate box
    // (and, when the user trusts the certificate, the trust file's new line
    // and a new connection) or the ConnectionErrorBox "The server HOST did
    // not answer with TLS.". Returns false, doing nothing, for other errors.
    bool TCP1TlsError(int Error);
    void Voxlin1SendData(TVoxlin* Sender, AnsiString Data);
    void Voxlin1ServerInfo(TVoxlin* Sender, AnsiString Version, AnsiString Protocol);
    void Voxlin1NewNote(TVoxlin* Sender, AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread,
                        AnsiString Priority, AnsiString Subject, AnsiString Message);
    void Voxlin1RosterUpdate(TVoxlin* Sender);

    // Titles the application and the window "Voxlin - " followed by Text,
    // then TooLargeNote while it applies (from a drop at the engine's receive
    // limit on this connection until the next Connect), then
    // " (N messages waiting)" (" (1 message waiting)") while messages wait
    // for a viewer.
    void ShowConnectionState(const AnsiString& Text);
    // Double-click or Enter on a roster line: a new composer addressed to
    // that line's contact, the keyboard in its memo.
    void ListActivated(const QModelIndex& Index);
    // Opens a message viewer (TMForm) owned by this window and brings it to
    // the front without taking the keyboard; when MaxViewers are open, the
    // message waits instead. Returns at once.
    void ShowNote(AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread, AnsiString Priority,
                  AnsiString Subject, AnsiString Message);
    // Messages waiting for a viewer.
    std::size_t WaitingNotes() const { return FWaitingNotes.size(); }

protected:
    // Closing the window runs FormClose, hence the Disconnect steps.
    void closeEvent(QCloseEvent* Event) override;
    // Draws a ring around the control that has the keyboard focus, in the
    // gap around it, so that the focus shows on the black background.
    void paintEvent(QPaintEvent* Event) override;

private:
    void CreateControls();
    void CreateComponents();
    void ConnectHandlers();

    // The values of one received message, in the order of OnNewNote.
    struct TNote {
        AnsiString From, FromNickName, Ext, Thread, Priority, Subject, Message;
    };
    void OpenViewer(const TNote& Note);
    void ViewerGone();
    void ShowCaption();

    AnsiString FConnectionState;
    std::deque<TNote> FWaitingNotes;
    std::size_t FOpenViewers = 0;
    bool FClosing = false; // the destructor runs: no viewer opens any more
    // Voxlin1's ReceiveOverflows at the last Connect that opened a connection.
    std::size_t FOverflowsAtConnect = 0;
    bool FTooLarge = false;

};

// The one main window.
extern TForm1* Form1;
