// TForm1: the main window. It owns the protocol component Voxlin1 and the
// TCP client TCP1 and is their only link: whatever Voxlin1 sends goes to
// TCP1, whatever TCP1 receives goes to Voxlin1.
#pragma once

#include "Controls.h"
#include "TLinkWatch.h"
#include "TNotifier.h"
#include "TReconnect.h"
#include "TRosterList.h"
#include "TViewerStack.h"
#include "TTCPClient.h"
#include "TVoxlin.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <map>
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
    // The most messages, and bytes of their values, that wait for a viewer.
    // At either bound the window stops reading from the connection (TCP1's
    // read bound then holds the server back) until a viewer closes: nothing
    // is dropped. A piece read before the stop may carry a few messages
    // more (its 1,024 bytes), and what a closed connection still brings is
    // taken in whatever waits.
    static constexpr std::size_t MaxWaitingNotes = 10000;
    static constexpr std::size_t MaxWaitingBytes = 64 * 1024 * 1024;
    // The title shows a change of the waiting count at most once in this
    // time (a flood would otherwise retitle the window for every message);
    // every other change shows at once.
    static constexpr int CaptionInterval = 250; // milliseconds
    // Messages taken in this soon after a connection stands (the mail kept
    // for the user, as a rule) give one summary notification, "N messages",
    // at its end, rather than one each.
    static constexpr int QuietAfterConnect = 1000; // milliseconds
    // Caption notes: after the connection state, in this order.
    static constexpr const char* TooLargeNote = " (a message too large was dropped)";
    // A login whose connection has brought nothing from the server within
    // this time is ended as a failure: "The server HOST did not answer.".
    static constexpr int LoginAnswerTimeout = 30000; // milliseconds
    // The server's own name: a message from it with the subject
    // LoginRefusedSubject before the connection is established gives the
    // reason of the close that follows.
    static constexpr const char* ServerName = "voxlin-server";
    static constexpr const char* LoginRefusedSubject = "Login refused";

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
    // The server closed the connection. After a refused login: the
    // Disconnect steps and the box (objectName "ConnectionClosedBox")
    // "Login refused: " and the server's reason. After an established
    // connection, or within a series of reconnect tries: no box, the next try
    // is scheduled and the title counts down ("Reconnecting in N s").
    // Otherwise: the Disconnect steps, then that box with "The server HOST
    // closed the connection.". A Disconnect of the user's raises no OnClose.
    //
    // A connection counts as established once the server's answer to the
    // group request has arrived; a series of tries ends there, at the user's
    // Disconnect and at a refused login.
    void TCP1Close(TTCPClient* Sender, TSocket Socket);
    // The connection failed: as TCP1Close, except that the box (objectName
    // "ConnectionErrorBox") names the server and the failure.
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
    // A resume from suspend or the network's return: a connection that was
    // established is replaced at once (logged out, closed, opened anew); a
    // wait for a reconnect try ends in a try at once.
    void LinkChanged();
    const TReconnect& Reconnect() const { return FReconnect; }
    void SetLoginAnswerTimeout(int Milliseconds) { FLoginAnswerTimeout = Milliseconds; }
    // Whether the current connection has been established.
    bool Established() const { return FEstablished; }
    void Voxlin1SendData(TVoxlin* Sender, AnsiString Data);
    void Voxlin1ServerInfo(TVoxlin* Sender, AnsiString Version, AnsiString Protocol);
    void Voxlin1NewNote(TVoxlin* Sender, AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread,
                        AnsiString Priority, AnsiString Subject, AnsiString Message);
    void Voxlin1RosterUpdate(TVoxlin* Sender);

    // Titles the application and the window "Voxlin - " followed by Text,
    // then TooLargeNote while it applies (from a drop at the engine's receive
    // limit on this connection until the next Connect). While messages wait
    // for a viewer, their count comes first, where a cut title still shows
    // it: "(100) Voxlin - Connected".
    void ShowConnectionState(const AnsiString& Text);
    // Double-click or Enter on a roster line: a new composer addressed to
    // that line's contact, the keyboard in its memo.
    void ListActivated(const QModelIndex& Index);
    // Opens a message viewer (TMForm) owned by this window and brings it to
    // the front without taking the keyboard; when MaxViewers are open, the
    // message waits instead. Returns at once. Every new viewer raises an
    // accessibility alert, its description "Message from SENDER: SUBJECT".
    // When no window of the client is active as the message arrives, the
    // viewer (or, for a message that waits, the main window) asks for
    // attention until activated, and the sender's desktop notification
    // shows it (TNotifier), or the summary at the end of QuietAfterConnect.
    void ShowNote(AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread, AnsiString Priority,
                  AnsiString Subject, AnsiString Message);
    // Messages waiting for a viewer.
    std::size_t WaitingNotes() const { return FWaitingNotes.size(); }
    // The open viewers, oldest first. F6 or Ctrl+Tab in the main window
    // activates the oldest.
    TViewerStack* Viewers() const { return FViewers; }
    TNotifier* Notifier() const { return FNotifier; }

protected:
    // Closing the window first closes the composers (each that holds text
    // asks, and one kept open keeps the window open), then runs FormClose,
    // hence the Disconnect steps.
    void closeEvent(QCloseEvent* Event) override;
    // Draws a ring around the control that has the keyboard focus, in the
    // gap around it, so that the focus shows on the black background.
    void paintEvent(QPaintEvent* Event) override;

private:
    void CreateControls();
    void CreateComponents();
    void ConnectHandlers();
    // The connection's end, for the user's Disconnect and for a reconnect:
    // logs out, closes TCP1 (what the server still sends on it is
    // dispatched by a late engine of its own) and resets the display.
    void EndConnection();
    void KeepLateMessages();
    // For TCP1Close and TCP1Error: true when the end was handled here (a
    // refused login's box, or the next reconnect try scheduled).
    bool ConnectionLost();
    void ConnectionEstablished();
    void LoginTimedOut();
    void TryReconnect();

    // The values of one received message, in the order of OnNewNote.
    struct TNote {
        AnsiString From, FromNickName, Ext, Thread, Priority, Subject, Message;
    };
    void OpenViewer(const TNote& Note, bool Unseen = false);
    void NoteUnseen(const TNote& Note);
    void ViewerGone();
    void ShowCaption();
    void ShowCountSoon();
    void FollowQueueBound();

    AnsiString FConnectionState;
    std::deque<TNote> FWaitingNotes;
    std::size_t FWaitingBytes = 0;
    TViewerStack* FViewers = nullptr;
    TNotifier* FNotifier = nullptr;
    QElapsedTimer FConnectedAt;
    QTimer FQuietTimer;
    std::size_t FQuietNotes = 0; // unseen messages of the quiet time
    QTimer FCaptionTimer;
    QElapsedTimer FCaptionShown;
    std::size_t FOpenViewers = 0;
    bool FClosing = false; // the destructor runs: no viewer opens any more
    // Voxlin1's ReceiveOverflows at the last Connect that opened a connection.
    std::size_t FOverflowsAtConnect = 0;
    bool FTooLarge = false;

    TReconnect FReconnect;
    TLinkWatch* FLinkWatch = nullptr;
    QTimer FLoginTimer;
    int FLoginAnswerTimeout = LoginAnswerTimeout;
    bool FEstablished = false;
    std::size_t FRosterGenerationAtLogin = 0;
    AnsiString FRefusal; // the reason of a refused login, until the close
    TSocket FSocketHandle = -1;
    // One engine per closed connection that lingers, fed what it still brings.
    std::map<TSocket, std::unique_ptr<TVoxlin>> FLate;
};

// The one main window.
extern TForm1* Form1;
