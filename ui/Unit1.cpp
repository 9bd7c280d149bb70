/*
 * Runs one chat session from the main window, from laying out and wiring the controls to showing
 * each received message. Connect copies the fields into Voxlin1 and TCP1 and opens the connection;
 * TCP1Connect then logs in and asks for the groups, and TCP1Data feeds each piece read to Voxlin1,
 * whose callbacks fill the roster, the server values and the notes. A note opens a viewer at once
 * or waits in FWaitingNotes, and each viewer destroyed lets the next one out. Controls must exist
 * before components and both before the handlers are connected, because connecting dereferences
 * them. Both ways of ending a connection pass through EndConnection.
 */
#include "Unit1.h"

#include "Accessibility.h"
#include "Controls.h"
#include "Identifiers.h"
#include "ServerAddress.h"
#include "SysUtils.h"
#include "TApplication.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QApplication>
#include <QCloseEvent>
#include <QAccessible>
#include <QPainter>
#include <QShortcut>
#include <limits>
#include <QMessageBox>
#include <QStyledItemDelegate>

TForm1* Form1 = nullptr;

namespace {

const QString NotConnected = QStringLiteral("Not Connected");
// Shown for the server's version and protocol until Voxlin1ServerInfo brings values, and again
// after each EndConnection.
const QString Unknown = QStringLiteral("<unknown>");

// Gives every line of a list the same height and the width of the list, so
// that a line too long for it ends in an ellipsis.
class TFixedHeightDelegate : public QStyledItemDelegate {
public:
    TFixedHeightDelegate(int Height, QObject* Parent) : QStyledItemDelegate(Parent), FHeight(Height) {}
    // The width of 1 is a deliberate minimum: the view stretches a row to its viewport, while a
    // hint as wide as the text would make the contents wider than the list.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {1, FHeight}; }

private:
    int FHeight;
};

// Selects an edit's text at its first focus, whatever brings it (the
// window's activation, Tab, a click), so that typing replaces the initial
// text; then it goes.
class TSelectOnFirstFocus : public QObject {
public:
    // The edit is the parent, so a filter whose edit never gets the focus is destroyed with it.
    explicit TSelectOnFirstFocus(QLineEdit* Edit) : QObject(Edit) { Edit->installEventFilter(this); }
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        if (Event->type() == QEvent::FocusIn) {
            auto* Edit = static_cast<QLineEdit*>(Watched);
            // Removed before the selection is queued, so a second FocusIn cannot queue another one
            // over text the user has begun to type.
            Edit->removeEventFilter(this);
            // After a click has placed the cursor.
            QTimer::singleShot(0, Edit, [Edit] { Edit->selectAll(); });
            // Deleted later because this object's own eventFilter is still running.
            deleteLater();
        }
        // False passes the event on, so the edit still handles its focus as usual.
        return false;
    }
};

QLineEdit* NewEdit(QWidget* Parent, const char* Name, int X, int Y, const QString& Text, const QString& Accessible)
{
    auto* Edit = new QLineEdit(Text, Parent);
    Edit->setObjectName(QString::fromLatin1(Name));
    // QLineEdit cuts text at 32,767 characters by default; the raised limit keeps a long paste
    // whole.
    Edit->setMaxLength(std::numeric_limits<int>::max());
    Edit->setGeometry(X, Y, 73, 18);
    Edit->setAccessibleName(Accessible);
    // Base and Text are set as a pair, so a dark desktop theme cannot leave light text on the
    // white field.
    QPalette Colours = Edit->palette();
    Colours.setColor(QPalette::Base, Qt::white);
    Colours.setColor(QPalette::Text, Qt::black);
    Edit->setPalette(Colours);
    return Edit;
}

QPushButton* NewButton(QWidget* Parent, const char* Name, int X, int Y, const QString& Caption)
{
    auto* Button = new QPushButton(Caption, Parent);
    Button->setObjectName(QString::fromLatin1(Name));
    Button->setGeometry(X, Y, 65, 17);
    Button->setAccessibleName(Caption);
    Button->setAutoDefault(false);
    return Button;
}

QLabel* NewWhiteLabel(QWidget* Parent, const char* Name, int X, int Y, const QString& Caption,
                      const QString& Accessible = {})
{
    QLabel* Label = NewLabel(Parent, Name, X, Y, Caption);
    QPalette Colours = Label->palette();
    Colours.setColor(QPalette::Window, Qt::black);
    Colours.setColor(QPalette::WindowText, Qt::white);
    Label->setPalette(Colours);
    // A label leaves its background unpainted by default; without this the black Window colour set
    // above would not be drawn by the label itself.
    Label->setAutoFillBackground(true);
    // Label1 and Label7 both read "Username"; the separate accessible text lets a screen reader
    // tell the contact's name from the user's own.
    Label->setAccessibleName(Accessible.isEmpty() ? Caption : Accessible);
    return Label;
}

// The widest the server's version and protocol grow in the window.
constexpr int ValueWidth = 240 - 56 - 4;

void MakeWhite(QWidget* Widget)
{
    QPalette Colours = Widget->palette();
    Colours.setColor(QPalette::Window, Qt::black);
    Colours.setColor(QPalette::WindowText, Qt::white);
    Widget->setPalette(Colours);
    Widget->setAutoFillBackground(true);
}

TValueLabel* NewWhiteValue(QWidget* Parent, const char* Name, int X, int Y, const QString& Caption,
                           const QString& Accessible)
{
    // ValueWidth is 180: the window's 240 less the values' left edge at 56, with 4 pixels kept
    // free at the right. A change of the window's width or of that column must be carried into it.
    auto* Label = new TValueLabel(Parent, Name, X, Y, ValueWidth, Caption);
    MakeWhite(Label);
    Label->setAccessibleName(Accessible);
    return Label;
}

} // namespace

TForm1::TForm1(QWidget* Parent) : QWidget(Parent, Qt::Window)
{
    if (!Form1)
        Form1 = this;
    InstallAccessibility();
    CreateControls();
    CreateComponents();
    ConnectHandlers();
    // Run through TApplication::Run like the other handlers, so an exception from FormCreate is
    // reported the same way. It comes last because FormCreate sets the title through state built
    // above.
    TApplication::Run([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // The viewers and composers go first, while every member they reach
    // through this window still stands.
    FClosing = true;
    // Destroying a viewer calls ViewerGone, which would otherwise take the next waiting note and
    // open a new viewer in the middle of the destruction. FClosing and the empty queue each stop
    // that.
    FWaitingNotes.clear();
    // findChildren returns a list of its own, so deleting children does not disturb the loop.
    // Controls are not windows and stay for the QWidget destructor.
    for (QWidget* Child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (Child->isWindow())
            delete Child;
    // The list reads Voxlin1's records, and Voxlin1 goes before the controls.
    List->Clear();
    // A second window leaves Form1 pointing at the first, so only the window it names may clear
    // it.
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::CreateControls()
{
    setObjectName(QStringLiteral("Form1"));
    // CustomizeWindowHint drops the default title bar buttons and the other hints put back only
    // the title and the close button. The window offers no maximize button, as its controls stand
    // at fixed coordinates.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    QPalette Colours = palette();
    Colours.setColor(QPalette::Window, Qt::black);
    setPalette(Colours);
    setAutoFillBackground(true);
    setFont(SmallFont());
    PlaceCentred(this, 240, 283);

    List = new TRosterList(this);
    List->setObjectName(QStringLiteral("List"));
    List->setGeometry(8, 8, 81, 137);
    List->setFrameShape(QFrame::NoFrame);
    List->setFont(SansFont());
    // Lets the view measure one row and use that size for the rest, which holds because the
    // delegate below gives every row the same height.
    List->setUniformItemSizes(true);
    // Laid out in batches, visible rows first: a list that grows by every
    // roster answer is not laid out whole for each of them.
    List->setLayoutMode(QListView::Batched);
    // setItemDelegate does not take ownership, so the list is passed as the parent to destroy the
    // delegate.
    List->setItemDelegate(new TFixedHeightDelegate(13, List));
    List->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    List->setAccessibleName(QStringLiteral("Roster"));
    QPalette ListColours = List->palette();
    ListColours.setColor(QPalette::Base, Qt::white);
    ListColours.setColor(QPalette::Text, Qt::black);
    List->setPalette(ListColours);

    UName = NewEdit(this, "UName", 96, 8, QStringLiteral("Username"), QStringLiteral("Username"));
    Password = NewEdit(this, "Password", 96, 32, QString(), QStringLiteral("Password"));
    Password->setEchoMode(QLineEdit::Password);
    NName = NewEdit(this, "NName", 96, 56, QStringLiteral("Nickname"), QStringLiteral("Nickname"));
    Label1 = NewWhiteLabel(this, "Label1", 176, 8, QStringLiteral("Username"));
    Label2 = NewWhiteLabel(this, "Label2", 176, 32, QStringLiteral("Password"));
    Server = NewEdit(this, "Server", 96, 80, QString::fromLatin1(DefaultServer), QStringLiteral("Server"));
    Label3 = NewWhiteLabel(this, "Label3", 176, 56, QStringLiteral("Nickname"));
    Label4 = NewWhiteLabel(this, "Label4", 176, 80, QStringLiteral("Server"));
    Priority = NewEdit(this, "Priority", 96, 104, QStringLiteral("10"), QStringLiteral("Priority"));
    Status = NewEdit(this, "Status", 96, 128, QStringLiteral("My status here"), QStringLiteral("Status"));
    Label5 = NewWhiteLabel(this, "Label5", 176, 104, QStringLiteral("Priority"));
    Label6 = NewWhiteLabel(this, "Label6", 176, 128, QStringLiteral("Status"));
    Button1 = NewButton(this, "Button1", 8, 224, QStringLiteral("Get Groups"));
    Button2 = NewButton(this, "Button2", 88, 152, QStringLiteral("Re-Send Status"));
    DButton = NewButton(this, "DButton", 168, 152, QStringLiteral("Disconnect"));
    Button4 = NewButton(this, "Button4", 88, 224, QStringLiteral("Add to Roster"));
    RUsername = NewEdit(this, "RUsername", 8, 176, QStringLiteral("Username"), QStringLiteral("Contact username"));
    RGroup = NewEdit(this, "RGroup", 8, 200, QStringLiteral("online"), QStringLiteral("Roster Group"));
    Label7 = NewWhiteLabel(this, "Label7", 88, 176, QStringLiteral("Username"), QStringLiteral("Contact username"));
    Label8 = NewWhiteLabel(this, "Label8", 88, 200, QStringLiteral("Roster Group"));
    Button5 = NewButton(this, "Button5", 8, 152, QStringLiteral("Connect"));
    Button6 = NewButton(this, "Button6", 168, 224, QStringLiteral("Del from Roster"));
    Label9 = NewWhiteLabel(this, "Label9", 8, 248, QStringLiteral("Server:"));
    Label10 = NewWhiteLabel(this, "Label10", 8, 264, QStringLiteral("Protocol:"));
    SText = NewWhiteValue(this, "SText", 56, 248, Unknown, QStringLiteral("Server:"));
    PText = NewWhiteValue(this, "PText", 56, 264, Unknown, QStringLiteral("Protocol:"));
    Button3 = NewButton(this, "Button3", 167, 176, QStringLiteral("Send Message"));

    // setTabOrder links one pair at a time, so the pairs must run in sequence: List to UName, then
    // UName to Password, and so on. A new control that takes the keyboard needs its place in this
    // array.
    QWidget* TabOrder[] = {List,    UName,     Password, NName,   Server,  Priority, Status,  Button1,
                           Button2, DButton,   Button4,  RUsername, RGroup, Button5,  Button6, Button3};
    for (std::size_t I = 1; I < std::size(TabOrder); ++I)
        setTabOrder(TabOrder[I - 1], TabOrder[I]);
    // The buddy ties each caption to its control for assistive tools, including the two value
    // labels that take no typing.
    const std::pair<QLabel*, QWidget*> Captions[] = {{Label1, UName},     {Label2, Password}, {Label3, NName},
                                                     {Label4, Server},    {Label5, Priority}, {Label6, Status},
                                                     {Label7, RUsername}, {Label8, RGroup},   {Label9, SText},
                                                     {Label10, PText}};
    for (const auto& [Caption, Control] : Captions)
        Caption->setBuddy(Control);
    // The window is not shown yet, so this only chooses which control gets the keyboard later. The
    // filter selects the text again when the focus really arrives, since a click would have
    // cleared the selection.
    UName->setFocus();
    UName->selectAll();
    new TSelectOnFirstFocus(UName);
}

void TForm1::CreateComponents()
{
    // Starting values only: Button5Click overwrites the address, priority and status from the
    // fields at each Connect. The client name is not touched again here.
    TCP1.Host = DefaultServer;
    TCP1.Port = DefaultPort;
    Voxlin1 = std::make_unique<TVoxlin>();
    Voxlin1->SetClientName("Windows Voxlin Client");
    Voxlin1->SetClientPriority(10);
    Voxlin1->SetClientStatus("I'm Online now");
}

void TForm1::ConnectHandlers()
{
    // Wraps each click so that an exception, such as the one for a priority that is no integer,
    // ends in TApplication::Run and does not unwind through Qt's event loop. The button is handed
    // on as the Sender.
    auto OnClick = [this](QPushButton* Button, void (TForm1::*Handler)(QObject*)) {
        connect(Button, &QPushButton::clicked, this,
                [this, Button, Handler] { TApplication::Run([&] { (this->*Handler)(Button); }); });
    };
    OnClick(Button5, &TForm1::Button5Click);
    OnClick(DButton, &TForm1::DButtonClick);
    OnClick(Button2, &TForm1::Button2Click);
    OnClick(Button1, &TForm1::Button1Click);
    OnClick(Button4, &TForm1::Button4Click);
    OnClick(Button6, &TForm1::Button6Click);
    OnClick(Button3, &TForm1::Button3Click);

    TCP1.OnConnect = [this](TTCPClient* Sender, TSocket Socket) { TCP1Connect(Sender, Socket); };
    TCP1.OnData = [this](TTCPClient* Sender, TSocket Socket) { TCP1Data(Sender, Socket); };
    TCP1.OnClose = [this](TTCPClient* Sender, TSocket Socket) { TCP1Close(Sender, Socket); };
    TCP1.OnCertificate = [this](TTCPClient* Sender, const QList<QSslCertificate>& Chain,
                                const QList<QSslError>& Errors) { return TCP1Certificate(Sender, Chain, Errors); };
    // Return in a field that matters for connecting acts as a click on Connect. RUsername and
    // RGroup are left out, as they belong to the roster buttons.
    for (QLineEdit* Field : {UName, Password, NName, Server, Priority, Status})
        connect(Field, &QLineEdit::returnPressed, Button5, &QPushButton::click);
    connect(List, &QAbstractItemView::activated, this,
            [this](const QModelIndex& Index) { TApplication::Run([&] { ListActivated(Index); }); });
    TrackFocusRing(this);
    TCP1.OnError = [this](TTCPClient* Sender, int Error, std::string Msg) { TCP1Error(Sender, Error, Msg); };
    // Data that a closed connection still brings goes to the engine kept for its socket, not to
    // Voxlin1, which may already serve a new connection. A socket without an entry is ignored.
    TCP1.OnDrain = [this](TTCPClient*, TSocket Socket, const std::string& Text) {
        if (const auto Late = FLate.find(Socket); Late != FLate.end())
            Late->second->ReceiveData(Text);
    };
    // The closed connection has nothing more to bring, so its engine is freed.
    TCP1.OnDrained = [this](TTCPClient*, TSocket Socket) { FLate.erase(Socket); };
    FReconnect.OnCountdown = [this](int Seconds) {
        ShowConnectionState("Reconnecting in " + std::to_string(Seconds) + " s");
    };
    FReconnect.OnTry = [this] { TryReconnect(); };
    FLoginTimer.setSingleShot(true);
    connect(&FLoginTimer, &QTimer::timeout, this, [this] { TApplication::Run([this] { LoginTimedOut(); }); });
    FViewers = new TViewerStack(this);
    for (const QKeySequence& Key : {QKeySequence(Qt::Key_F6), QKeySequence(Qt::CTRL | Qt::Key_Tab)})
        connect(new QShortcut(Key, this), &QShortcut::activated, this, [this] { FViewers->ActivateOldest(); });
    FNotifier = new TNotifier(this);
    // The sender's note may still wait in the queue or its viewer may be closed; then OldestFrom
    // gives null and the activation does nothing.
    FNotifier->OnActivate = [this](const QString& From) {
        if (TMForm* Viewer = FViewers->OldestFrom(From))
            TViewerStack::Activate(Viewer);
    };
    FViewers->OnRead = [this](TMForm* Viewer) { FNotifier->Read(Viewer->From->Value()); };
    FQuietTimer.setSingleShot(true);
    connect(&FQuietTimer, &QTimer::timeout, this, [this] {
        // Checked again when the time is up: a user who came to a window in the meantime gets no
        // summary. The count is reset in either case, so it cannot leak into the next connection's
        // summary.
        if (!QApplication::activeWindow())
            FNotifier->NotifyCount(FQuietNotes);
        FQuietNotes = 0;
    });
    FCaptionTimer.setSingleShot(true);
    connect(&FCaptionTimer, &QTimer::timeout, this, [this] { ShowCaption(); });
    FLinkWatch = new TLinkWatch(this);
    FLinkWatch->OnLinkChanged = [this] { LinkChanged(); };

    using namespace std::placeholders;
    Voxlin1->SetOnNewNote(std::bind(&TForm1::Voxlin1NewNote, this, _1, _2, _3, _4, _5, _6, _7, _8));
    Voxlin1->SetOnServerInfo(std::bind(&TForm1::Voxlin1ServerInfo, this, _1, _2, _3));
    Voxlin1->SetOnSendData(std::bind(&TForm1::Voxlin1SendData, this, _1, _2));
    Voxlin1->SetOnRosterUpdate(std::bind(&TForm1::Voxlin1RosterUpdate, this, _1));
}

void TForm1::FormCreate(QObject*)
{
    ShowConnectionState("Not Connected");
}

void TForm1::FormClose(QObject*, TCloseAction&)
{
    // Goes through the button's click, so closing the window takes the same guarded path as the
    // user's own Disconnect. Action is left as the caller set it.
    DButton->click();
}

void TForm1::closeEvent(QCloseEvent* Event)
{
    // A composer that holds text asks first; one the user keeps keeps the
    // window open.
    for (TNewNote* Composer : findChildren<TNewNote*>(Qt::FindDirectChildrenOnly))
        if (Composer->isVisible() && !Composer->close()) {
            // Returns before FormClose, so the connection stays up when a composer is kept.
            // Composers closed earlier in this loop stay closed.
            Event->ignore();
            return;
        }
    // caHide means the close is accepted; a handler would have to set caNone to keep the window
    // open.
    TCloseAction Action = caHide;
    TApplication::Run([&] { FormClose(this, Action); });
    if (Action == caNone)
        Event->ignore();
    else
        Event->accept();
}

void TForm1::ShowConnectionState(const AnsiString& Text)
{
    FConnectionState = Text;
    ShowCaption();
}

// Builds the whole title from current state, for example "(3) Voxlin - Connected (a message too
// large was dropped)". A pending count update is cancelled because this title already shows the
// latest count, and FCaptionShown restarts so that ShowCountSoon measures its interval from here.
void TForm1::ShowCaption()
{
    FCaptionTimer.stop();
    FCaptionShown.start();
    AnsiString Title;
    if (const std::size_t Waiting = FWaitingNotes.size(); Waiting > 0)
        Title = "(" + std::to_string(Waiting) + ") ";
    Title += "Voxlin - " + FConnectionState;
    if (FTooLarge)
        Title += TooLargeNote;
    TApplication::SetTitle(Title);
    setWindowTitle(FromWire(Title));
}

// Limits how often the waiting count retitles the window. If the last title is 100 ms old, the
// timer is set for the remaining 150 ms; calls until then return at once, and ShowCaption reads
// the count when it runs, so the last change is not lost. With no title shown yet, the interval
// counts as passed.
void TForm1::ShowCountSoon()
{
    if (FCaptionTimer.isActive())
        return;
    const qint64 Since = FCaptionShown.isValid() ? FCaptionShown.elapsed() : CaptionInterval;
    if (Since >= CaptionInterval)
        ShowCaption();
    else
        FCaptionTimer.start(static_cast<int>(CaptionInterval - Since));
}

// Pauses or resumes reading to match the queue, and calls TCP1 only when that changes. The
// 10,000th waiting note pauses it; one viewer closed brings 9,999, and reading resumes if the
// bytes are below their bound too. Call it after every change of the queue or its byte total, or a
// pause could outlast its cause.
void TForm1::FollowQueueBound()
{
    const bool Full = FWaitingNotes.size() >= MaxWaitingNotes || FWaitingBytes >= MaxWaitingBytes;
    if (Full != TCP1.ReadPaused())
        TCP1.SetReadPaused(Full);
}

void TForm1::paintEvent(QPaintEvent*)
{
    PaintFocusRing(this);
}

void TForm1::Button5Click(QObject*)
{
    Voxlin1->SetUserName(ToWire(UName->text()));
    Voxlin1->SetUserPassword(ToWire(Password->text()));
    Voxlin1->SetUserNickName(ToWire(NName->text()));
    // StrToInt throws on text such as "abc". The names and password above are set by then, but the
    // address is unchanged and no connection is opened.
    Voxlin1->SetClientPriority(StrToInt(ToWire(Priority->text())));
    Voxlin1->SetClientStatus(ToWire(Status->text()));
    TServerAddress Address = ParseServer(ToWire(Server->text()), DefaultPort);
    TCP1.Host = std::move(Address.Host);
    TCP1.Port = std::move(Address.Port);
    TCP1.Tls = Address.Tls;
    // These steps belong to a new connection only; a click while one is open or being made must
    // not clear its too-large note or restart the retry series.
    if (TCP1.State() == TTCPClient::TState::Idle) {
        if (!TCP1.Tls && !ConfirmPlainText(TCP1.Host))
            return;
        // The overflow count is compared, not reset: with 2 recorded here, a later 3 means that
        // this connection dropped a message.
        FOverflowsAtConnect = Voxlin1->ReceiveOverflows();
        FTooLarge = false;
        if (FReconnect.Active()) {
            // Within a series: this try is made at once, and the backoff
            // starts again.
            FReconnect.Restart();
            ShowConnectionState("Reconnecting");
        }
        // Redrawn even when the state text is unchanged, so that the old too-large note leaves the
        // title.
        ShowCaption();
    }
    TCP1.Open();
}

// Besides the button, TCP1Close and TCP1Error come here when a failure is not to be retried.
// Stopping the series is what this adds to EndConnection, which by itself leaves the retries
// running.
void TForm1::DButtonClick(QObject*)
{
    FReconnect.Stop();
    EndConnection();
    ShowConnectionState("Not Connected");
}

void TForm1::EndConnection()
{
    FLoginTimer.stop();
    FEstablished = false;
    FRefusal.clear();
    // Logout has to come before Close, because what it sends leaves through Voxlin1SendData on
    // TCP1. KeepLateMessages also runs while the socket is still the current one.
    Voxlin1->Logout();
    KeepLateMessages();
    TCP1.Close();
    // Drops a partly received message, so its bytes are not joined to the first ones of the next
    // connection. Notes already waiting for a viewer are kept.
    Voxlin1->DiscardReceived();
    List->Clear();
    SText->SetValue(Unknown);
    PText->SetValue(Unknown);
}

void TForm1::Button2Click(QObject*)
{
    // A priority that is no integer throws here, before anything is set, so the old priority and
    // status both stay.
    Voxlin1->SetClientPriority(StrToInt(ToWire(Priority->text())));
    Voxlin1->SetClientStatus(ToWire(Status->text()));
}

void TForm1::Button1Click(QObject*)
{
    Voxlin1->RequestGroups();
    // Follows the request here as it does at login, so the list knows that a new listing replaces
    // its groups.
    List->GroupsReset();
}

void TForm1::Button4Click(QObject*)
{
    Voxlin1->AddToRoster(ToWire(RGroup->text()), ToWire(RUsername->text()));
}

void TForm1::Button6Click(QObject*)
{
    QMessageBox Box(QMessageBox::NoIcon, QStringLiteral("Sorry"), QStringLiteral("Not working yet.."),
                    QMessageBox::Ok, this);
    Box.setObjectName(QStringLiteral("SorryBox"));
    Box.exec();
}

void TForm1::Button3Click(QObject*)
{
    // The window as parent lets closeEvent and the destructor find the composer. Each click makes
    // another one, so several can be open together.
    auto* Note = new TNewNote(this);
    Note->show();
    Note->raise();
    Note->activateWindow();
}

void TForm1::TCP1Connect(TTCPClient*, TSocket Socket)
{
    FSocketHandle = Socket;
    // Cleared before Login, so that an earlier connection's refusal or success cannot decide how
    // this one's end is treated.
    FEstablished = false;
    FRefusal.clear();
    ShowConnectionState(TCP1.Encrypted() ? "Connected (encrypted)" : "Connected");
    Voxlin1->Login();
    Voxlin1->RequestGroups();
    List->GroupsReset();
    // Recorded after the request, so a change made by asking is not taken for the server's answer.
    // TCP1Data compares against it.
    FRosterGenerationAtLogin = Voxlin1->RosterGeneration();
    FConnectedAt.start();
    FQuietNotes = 0;
    FQuietTimer.start(QuietAfterConnect);
    // Stopped by the first bytes from the server in TCP1Data, not by a completed login.
    FLoginTimer.start(FLoginAnswerTimeout);
    // Waiting notes survive a disconnect, so the queue may already be full when a new connection
    // starts.
    FollowQueueBound();
}

void TForm1::TCP1Data(TTCPClient*, TSocket)
{
    AnsiString Text;
    TCP1.Read(Text);
    // The server answers: what follows may wait behind a queue that is full.
    if (!Text.empty())
        FLoginTimer.stop();
    // Dispatches whole messages through the callbacks before it returns, so a note may have opened
    // or a handler may have ended the connection by the next line.
    Voxlin1->ReceiveData(Text);
    // FTooLarge latches, so further drops on the same connection do not redraw the title.
    if (!FTooLarge && Voxlin1->ReceiveOverflows() != FOverflowsAtConnect) {
        FTooLarge = true;
        ShowCaption();
    }
    // A group listing resets the roster without a roster update.
    List->Follow(*Voxlin1);
    // The second way to count as established, for a listing that changes the generation without a
    // roster update: 4 at login and 5 now is enough. The state is tested because a callback above
    // may have closed the connection.
    if (!FEstablished && TCP1.State() == TTCPClient::TState::Connected &&
        Voxlin1->RosterGeneration() != FRosterGenerationAtLogin)
        ConnectionEstablished();
}

void TForm1::TCP1Close(TTCPClient*, TSocket)
{
    if (ConnectionLost())
        return;
    // Done before the box, whose exec runs an event loop of its own: timers and clicks handled
    // there must find the connection already ended.
    DButtonClick(this);
    const QString Text = QStringLiteral("The server %1 closed the connection.").arg(FromWire(TCP1.Host));
    QMessageBox Box(QMessageBox::Information, FromWire(TApplication::Title()), Text, QMessageBox::Ok, this);
    Box.setObjectName(QStringLiteral("ConnectionClosedBox"));
    // The host is text the user typed; plain text keeps Qt from reading it as markup.
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
}

void TForm1::TCP1Error(TTCPClient*, int Error, std::string Msg)
{
    // The TLS test comes first, so a TLS failure gets its own box and is not scheduled for another
    // try by ConnectionLost.
    if (TCP1TlsError(Error) || ConnectionLost())
        return;
    // Read before DButtonClick, which logs out; afterwards every failure would read as "Cannot
    // connect".
    const bool WasConnected = Voxlin1->LoggedIn();
    DButtonClick(this);
    const QString Host = FromWire(TCP1.Host);
    const QString Text = WasConnected ? QStringLiteral("The connection to %1 failed: %2.").arg(Host, FromWire(Msg))
                                      : QStringLiteral("Cannot connect to %1: %2.").arg(Host, FromWire(Msg));
    QMessageBox Box(QMessageBox::Warning, FromWire(TApplication::Title()), Text, QMessageBox::Ok, this);
    Box.setObjectName(QStringLiteral("ConnectionErrorBox"));
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
}

void TForm1::Voxlin1SendData(TVoxlin*, AnsiString Data)
{
    TCP1.Send(Data);
}

void TForm1::Voxlin1ServerInfo(TVoxlin*, AnsiString Version, AnsiString Protocol)
{
    SText->SetValue(FromWire(Version));
    PText->SetValue(FromWire(Protocol));
}

void TForm1::Voxlin1NewNote(TVoxlin*, AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread,
                            AnsiString Priority, AnsiString Subject, AnsiString Message)
{
    // Only the server speaks before the connection is established.
    if (!FEstablished && TCP1.State() == TTCPClient::TState::Connected && From == ServerName &&
        Subject == LoginRefusedSubject) {
        // A refusal without text gets a stand-by reason, so an empty FRefusal keeps the single
        // meaning that no refusal came. The note opens no viewer.
        FRefusal = Message.empty() ? AnsiString("no reason given") : std::move(Message);
        return;
    }
    ShowNote(std::move(From), std::move(FromNickName), std::move(Ext), std::move(Thread), std::move(Priority),
             std::move(Subject), std::move(Message));
}

void TForm1::Voxlin1RosterUpdate(TVoxlin*)
{
    List->Follow(*Voxlin1);
    // A roster update is an answer to the group request. TCP1Data covers listings that bring none.
    if (!FEstablished && TCP1.State() == TTCPClient::TState::Connected)
        ConnectionEstablished();
}

void TForm1::ShowNote(AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread,
                      AnsiString Priority, AnsiString Subject, AnsiString Message)
{
    TNote Note{std::move(From),    std::move(FromNickName), std::move(Ext),    std::move(Thread),
               std::move(Priority), std::move(Subject),     std::move(Message)};
    // Judged once, at arrival: a note that waits is not announced again when its viewer opens.
    const bool Unseen = !FClosing && !QApplication::activeWindow();
    if (Unseen)
        NoteUnseen(Note);
    // A note also waits when a viewer is free but others are queued, so that it does not overtake
    // them.
    if (FOpenViewers >= MaxViewers || !FWaitingNotes.empty()) {
        // Summed before the move below empties the strings. ViewerGone subtracts the same seven
        // values; a field added to one sum and not the other would make the total drift, and it is
        // unsigned, so it could wrap to a huge value and stop reading.
        for (const AnsiString* Value : {&Note.From, &Note.FromNickName, &Note.Ext, &Note.Thread, &Note.Priority,
                                        &Note.Subject, &Note.Message})
            FWaitingBytes += Value->size();
        FWaitingNotes.push_back(std::move(Note));
        if (Unseen)
            QApplication::alert(this);
        ShowCountSoon();
        FollowQueueBound();
        return;
    }
    OpenViewer(Note, Unseen);
}

void TForm1::NoteUnseen(const TNote& Note)
{
    // With the limit of 1,000 ms, a note 400 ms after the connection is only counted for the
    // summary, and one at 1,200 ms is notified by itself. Before a first connection the clock is
    // invalid and notes are notified at once.
    if (FConnectedAt.isValid() && FConnectedAt.elapsed() < QuietAfterConnect) {
        ++FQuietNotes;
        return;
    }
    FNotifier->Notify(FromWire(Note.From), FromWire(Note.FromNickName), FromWire(Note.Subject),
                      FromWire(Note.Message));
}

void TForm1::OpenViewer(const TNote& Values, bool Unseen)
{
    auto* Note = new TMForm(this);
    ++FOpenViewers;
    // destroyed is emitted from the viewer's QObject destructor, so the handler gets no pointer to
    // it and only adjusts the count. It balances the increment above, however the viewer goes.
    connect(Note, &QObject::destroyed, this, [this] { ViewerGone(); });
    Note->From->SetValue(FromWire(Values.From));
    Note->Nick->SetValue(FromWire(Values.FromNickName));
    Note->Ext->SetValue(FromWire(Values.Ext));
    Note->Priority->SetValue(FromWire(Values.Priority));
    Note->Thread->SetValue(FromWire(Values.Thread));
    Note->Subject->SetValue(FromWire(Values.Subject));
    Note->AddLine(FromWire(Values.Message));
    // A title is one line: the subject shows as its label does, with marks
    // for its controls and as an isolated run, and only its start.
    const QString Subject = FromWire(Values.Subject);
    Note->setWindowTitle(QStringLiteral("Voxlin Note: ") +
                         ShownIdentifier(LeftOf(Subject, TValueLabel::MaxShownChars)) +
                         (Subject.size() > TValueLabel::MaxShownChars ? QStringLiteral("\u2026") : QString()));
    Note->show();
    FViewers->Add(Note);
    // Without a nickname the sender's user name stands in, so the description is not left without
    // a sender.
    const QString Sender = FromWire(Values.FromNickName.empty() ? Values.From : Values.FromNickName);
    Note->setAccessibleDescription(QStringLiteral("Message from %1: %2")
                                       .arg(ShownIdentifier(Sender.left(TNotifier::LabelChars)),
                                            ShownIdentifier(FromWire(Values.Subject).left(TNotifier::LabelChars))));
    // Raised after the description is set and the viewer shown, so that a screen reader reacting
    // to the alert finds the text in place.
    QAccessibleEvent Alert(Note, QAccessible::Alert);
    QAccessible::updateAccessibility(&Alert);
    if (Unseen)
        QApplication::alert(Note);
}

void TForm1::ViewerGone()
{
    --FOpenViewers;
    if (FClosing || FWaitingNotes.empty())
        return;
    // Moved out before pop_front destroys the element; the byte sum below therefore reads Next and
    // not the queue.
    const TNote Next = std::move(FWaitingNotes.front());
    FWaitingNotes.pop_front();
    for (const AnsiString* Value : {&Next.From, &Next.FromNickName, &Next.Ext, &Next.Thread, &Next.Priority,
                                    &Next.Subject, &Next.Message})
        FWaitingBytes -= Value->size();
    ShowCountSoon();
    FollowQueueBound();
    // Fills the place just freed, so the count returns to its former value, 200 when the limit was
    // reached. Unseen stays false because ShowNote handled the notification at arrival.
    OpenViewer(Next);
}

void TForm1::ListActivated(const QModelIndex& Index)
{
    const TVoxlin::roster* Entry = List->Roster()->EntryAt(Index.row());
    // A row without a contact entry, or one no longer there, opens no composer.
    if (!Entry)
        return;
    auto* Note = new TNewNote(this);
    Note->To->setText(FromWire(Entry->username));
    Note->show();
    Note->raise();
    Note->activateWindow();
    // The recipient is already filled in, so typing starts in the message.
    Note->Message->setFocus();
}
