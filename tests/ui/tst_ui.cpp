// The windows, driven as a user drives them, against a QTcpServer on
// loopback. What the window must send is computed by a second TVoxlin given
// the same operations, so these tests check the window's wiring; the texts
// themselves are the engine tests' concern.
#include "Identifiers.h"
#include "Loopback.h"
#include "ServerAddress.h"
#include "TApplication.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QAccessible>
#include <QClipboard>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QtTest>

#include <functional>
#include <limits>
#include <memory>

namespace {

// The text a logged-in component produces for Ops.
QByteArray Reference(const std::function<void(TVoxlin&)>& Ops, const std::function<void(TVoxlin&)>& Setup = {})
{
    TVoxlin Engine;
    // Setup runs before the callback is set and before the login, so its values shape the engine
    // without adding to the result.
    if (Setup)
        Setup(Engine);
    std::string Sent;
    Engine.SetOnSendData([&](TVoxlin*, AnsiString Data) { Sent += Data; });
    // The login comes first because a logged-out engine only stores a new status and sends
    // nothing; its own text is then cleared, leaving what Ops causes.
    Engine.Login();
    Sent.clear();
    Ops(Engine);
    return QByteArray::fromStdString(Sent);
}

// Same order as the window's Connect: the values are stored before Login, so they go out as part
// of it, and the group request follows. Setting priority or status afterwards would add
// announcements of their own to the text.
QByteArray LoginText(const std::string& User, const std::string& Password, const std::string& Nick, int Priority,
                     const std::string& Status)
{
    TVoxlin Engine;
    std::string Sent;
    Engine.SetOnSendData([&](TVoxlin*, AnsiString Data) { Sent += Data; });
    Engine.SetUserName(User);
    Engine.SetUserPassword(Password);
    Engine.SetUserNickName(Nick);
    Engine.SetClientPriority(Priority);
    Engine.SetClientStatus(Status);
    Engine.Login();
    Engine.RequestGroups();
    return QByteArray::fromStdString(Sent);
}

// The objectNames of Window's controls in tab order, starting at First.
QStringList TabSequence(QWidget* Window, QWidget* First)
{
    QStringList Order;
    QWidget* Widget = First;
    // The focus chain is a ring through all widgets of the window, inner ones such as a viewport
    // included, so only direct children that take Tab are listed. The loop ends on coming back to
    // First; the limit of 100 names stops it if First is not met again.
    do {
        if (Widget->parentWidget() == Window && (Widget->focusPolicy() & Qt::TabFocus))
            Order << Widget->objectName();
        Widget = Widget->nextInFocusChain();
    } while (Widget != First && Order.size() < 100);
    return Order;
}

// The roster lines as received, without their display marks.
QStringList Lines(const TRosterList* List)
{
    QStringList Result;
    for (int I = 0; I < List->count(); ++I)
        Result << List->model()->index(I, 0).data(TRosterModel::LineRole).toString();
    return Result;
}

// A listing names the groups without members. It makes the engine ask for each group's entries,
// and the window counts the connection as established once it has come, which many tests use as a
// switch.
const QByteArray Listing = "<j type='roster'><group name='online'/><group name='work'/></j>";
// Three lines in two groups, with alice in both, so a user can appear more than once in the list.
const QByteArray Entries = "<j type='roster'><group name='online'>alice</group><group name='online'>bob</group></j>"
                           "<j type='roster'><group name='work'>alice</group></j>";

// Whether Window's native window was made with the hint that tells the
// window manager not to give it the focus when it is mapped (read by the xcb
// platform as it shows the window; the offscreen platform activates every
// window regardless).
bool ShownWithoutActivating(QWidget* Window)
{
    // Three conditions, because the attribute alone says nothing about the native window: it has
    // to exist already, and it must have been made while the attribute was set, as the property is
    // handed over when the window is created.
    return Window->testAttribute(Qt::WA_ShowWithoutActivating) && Window->windowHandle() &&
           Window->windowHandle()->property("_q_showWithoutActivating").toBool();
}

// The Server field's text that reaches Server.
QString ServerText(const TLoopbackServer& Server)
{
    return QStringLiteral("127.0.0.1:%1").arg(Server.Port());
}

// Subject is a whole element or empty, while Say is the bare text. Neither is escaped here, so a
// caller who wants an ampersand in the message must pass it as an entity.
QByteArray MessageElement(const QByteArray& Subject, const QByteArray& Say)
{
    return "<j type='message'><from name='Alice'>alice@example</from>" + Subject +
           "<thread>t1</thread><say>" + Say + "</say><ext>e1</ext><priority>5</priority></j>";
}

} // namespace

// Each row runs with its own server, box watcher and form. Most tests log in through Connect, feed
// the window from the server's side and compare what the server receives with the text of a
// reference engine.
class TestUi : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void initialState();
    void mainLayout_data();
    void mainLayout();
    void tabOrder();
    void composerStartsAtTo();
    void captionsFit();

    void connectLogsIn();
    void rosterAndServerInfo();
    void largePiecesArriveWhole();
    void messageOpensViewer();
    void twoMessagesOpenTwoViewers();
    void messageWithoutSubject();
    void viewerLayout();
    void composerSends();
    void composerWithoutRecipient();
    void composerCloseBoxSendsNothing();
    void discardAsks_data();
    void discardAsks();
    void composerLayout();
    void resendStatus();
    void getGroupsAndAddToRoster();
    void delFromRoster();
    void priorityNotInteger_data();
    void priorityNotInteger();
    void disconnectSendsLogout_data();
    void disconnectSendsLogout();
    void disconnectBeforeConnect();
    void serverCloses();
    void connectionFails_data();
    void connectionFails();
    void loginEnds_data();
    void loginEnds();
    void linkChangeReplacesConnection();
    void disconnectKeepsLateMessages();

    void mends_data();
    void mends();
    void tooLargeDropped();
    void enterConnects_data();
    void enterConnects();
    void composerKeys_data();
    void composerKeys();
    void viewerKeys_data();
    void viewerKeys();
    void rosterLineOpensComposer_data();
    void rosterLineOpensComposer();
    void focusRingShows();
    void serverField_data();
    void serverField();
    void connectsOverIpv6();
    void accessibilityWalk();
    void viewerReading();
    void hostileValues_data();
    void smallMends();
    void hostileValues();
    void memoCuts_data();
    void memoCuts();
    void longLineViewer();

private:
    void Connect();
    QList<TMForm*> Viewers() const;
    QList<TNewNote*> Composers() const;

    std::unique_ptr<TLoopbackServer> FServer;
    std::unique_ptr<TBoxWatcher> FBoxes;
    std::unique_ptr<TForm1> FForm;
};

// The server listens before the form exists, so its port is known when a test fills in the Server
// field. The form's constructor sets the global Form1, and its destructor must clear it again, as
// cleanup checks.
void TestUi::init()
{
    FServer = std::make_unique<TLoopbackServer>();
    QVERIFY(FServer->Listen());
    FBoxes = std::make_unique<TBoxWatcher>();
    FForm = std::make_unique<TForm1>();
    QCOMPARE(Form1, FForm.get());
    FForm->show();
}

// The form goes while the server and the watcher still exist: a form that is connected when it is
// destroyed still has its peer, and a box raised then still has its answer.
void TestUi::cleanup()
{
    FForm.reset();
    QCOMPARE(Form1, nullptr);
    FBoxes.reset();
    FServer.reset();
}

// Logs in with fixed values and takes the login out of the server's buffer, so that a test finds
// Received empty and sees only what it causes itself. A failed check in here leaves only this
// helper; the test goes on, with the failure recorded.
void TestUi::Connect()
{
    FForm->UName->setText("alice");
    FForm->Password->setText("secret");
    FForm->NName->setText("Al");
    FForm->Server->setText(ServerText(*FServer));
    QTest::mouseClick(FForm->Button5, Qt::LeftButton);
    QVERIFY(FServer->WaitPeer());
    const QByteArray Expected = LoginText("alice", "secret", "Al", 10, "My status here");
    QCOMPARE(FServer->Take(Expected.size()), Expected);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Connected");
}

// A viewer that was closed is deleted later by the event loop and is still a child until then, so
// the visible ones alone count. They come in the order in which they became children, which lets
// tests index them by arrival.
QList<TMForm*> TestUi::Viewers() const
{
    QList<TMForm*> Open;
    for (TMForm* Viewer : FForm->findChildren<TMForm*>())
        if (Viewer->isVisible())
            Open << Viewer;
    return Open;
}

// The same rule as Viewers: a composer already sent or closed does not count, even if it is not
// deleted yet.
QList<TNewNote*> TestUi::Composers() const
{
    QList<TNewNote*> Open;
    for (TNewNote* Composer : FForm->findChildren<TNewNote*>())
        if (Composer->isVisible())
            Open << Composer;
    return Open;
}

void TestUi::initialState()
{
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
    QCOMPARE(QString::fromStdString(TApplication::Title()), "Voxlin - Not Connected");
    QCOMPARE(FForm->SText->text(), "<unknown>");
    QCOMPARE(FForm->PText->text(), "<unknown>");
    QCOMPARE(FForm->List->count(), 0);
    QCOMPARE(FForm->Password->text(), "");
    QCOMPARE(FForm->Password->echoMode(), QLineEdit::Password);
    QCOMPARE(FForm->Server->text(), "localhost");
    QCOMPARE(FForm->TCP1.Host, "localhost");
    QCOMPARE(TForm1().TCP1.Port, "5222");
    QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
    QCOMPARE(FForm->focusWidget(), FForm->UName);
    QCOMPARE(FForm->Voxlin1->ClientName(), "Windows Voxlin Client");
    QCOMPARE(FForm->Voxlin1->ClientPriority(), 10);
    QCOMPARE(FForm->Voxlin1->ClientStatus(), "I'm Online now");
    QVERIFY(!FForm->Voxlin1->LoggedIn());

    QCOMPARE(FForm->size(), QSize(240, 283));
    // Equal minimum and maximum make the window's size fixed, so the absolute positions checked in
    // mainLayout always hold.
    QCOMPARE(FForm->minimumSize(), FForm->maximumSize());
    QVERIFY(!(FForm->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(FForm->windowFlags() & Qt::WindowCloseButtonHint);
    QCOMPARE(FForm->palette().color(QPalette::Window), QColor(Qt::black));
    QCOMPARE(FForm->font().pixelSize(), 8);
    QCOMPARE(FForm->Label1->palette().color(QPalette::Window), QColor(Qt::black));
    QCOMPARE(FForm->Label1->palette().color(QPalette::WindowText), QColor(Qt::white));
    QCOMPARE(FForm->Label1->font().pixelSize(), 11);
    QCOMPARE(FForm->List->palette().color(QPalette::Base), QColor(Qt::white));
    QCOMPARE(FForm->List->frameShape(), QFrame::NoFrame);
    QCOMPARE(FForm->UName->palette().color(QPalette::Base), QColor(Qt::white));
    // Viewers and composers are children of the form too, but none is open yet, so the loop sees
    // the form's own controls only. Each must have a name for screen readers, checked one by one
    // in mainLayout.
    for (QWidget* Child : FForm->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        QVERIFY2(Child->isEnabled() && Child->isVisible(), qPrintable(Child->objectName()));
        QVERIFY2(!Child->accessibleName().isEmpty(), qPrintable(Child->objectName()));
    }
}

void TestUi::mainLayout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry"); // a width of -1 marks a label that sizes itself
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("accessible");

    // The name serves three times: as the row's title, as the objectName to look up and, through
    // the order of the arguments, as the key to the form's table of positions.
    auto Row = [](const char* Name, int X, int Y, int W, int H, const char* Text, const char* Accessible) {
        QTest::newRow(Name) << Name << QRect(X, Y, W, H) << Text << Accessible;
    };
    Row("List", 8, 8, 81, 137, "", "Roster");
    Row("UName", 96, 8, 73, 18, "Username", "Username");
    Row("Password", 96, 32, 73, 18, "", "Password");
    Row("NName", 96, 56, 73, 18, "Nickname", "Nickname");
    Row("Label1", 176, 8, -1, 13, "Username", "Username");
    Row("Label2", 176, 32, -1, 13, "Password", "Password");
    Row("Server", 96, 80, 73, 18, "localhost", "Server");
    Row("Label3", 176, 56, -1, 13, "Nickname", "Nickname");
    Row("Label4", 176, 80, -1, 13, "Server", "Server");
    Row("Priority", 96, 104, 73, 18, "10", "Priority");
    Row("Status", 96, 128, 73, 18, "My status here", "Status");
    Row("Label5", 176, 104, -1, 13, "Priority", "Priority");
    Row("Label6", 176, 128, -1, 13, "Status", "Status");
    Row("Button1", 8, 224, 65, 17, "Get Groups", "Get Groups");
    Row("Button2", 88, 152, 65, 17, "Re-Send Status", "Re-Send Status");
    Row("DButton", 168, 152, 65, 17, "Disconnect", "Disconnect");
    Row("Button4", 88, 224, 65, 17, "Add to Roster", "Add to Roster");
    // The roster's field is named Contact username, not Username like its caption, because the
    // login field already has that name and the two could not be told apart by ear.
    Row("RUsername", 8, 176, 73, 18, "Username", "Contact username");
    Row("RGroup", 8, 200, 73, 18, "online", "Roster Group");
    Row("Label7", 88, 176, -1, 13, "Username", "Contact username");
    Row("Label8", 88, 200, -1, 13, "Roster Group", "Roster Group");
    Row("Button5", 8, 152, 65, 17, "Connect", "Connect");
    Row("Button6", 168, 224, 65, 17, "Del from Roster", "Del from Roster");
    Row("Label9", 8, 248, -1, 13, "Server:", "Server:");
    Row("Label10", 8, 264, -1, 13, "Protocol:", "Protocol:");
    Row("SText", 56, 248, -1, 13, "<unknown>", "Server:");
    Row("PText", 56, 264, -1, 13, "<unknown>", "Protocol:");
    Row("Button3", 167, 176, 65, 17, "Send Message", "Send Message");
}

void TestUi::mainLayout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QString, accessible);
    auto* Control = FForm->findChild<QWidget*>(name);
    QVERIFY(Control);
    QCOMPARE(Control->parentWidget(), FForm.get());
    QCOMPARE(Control->pos(), geometry.topLeft());
    QCOMPARE(Control->accessibleName(), accessible);
    // Labels size themselves to their text, so their width in the table is not compared; instead
    // the size must be the hint and wide enough for the text. All other controls must have the
    // exact size of their row.
    if (auto* Label = qobject_cast<QLabel*>(Control)) {
        QCOMPARE(Label->text(), text);
        QCOMPARE(Label->textFormat(), Qt::PlainText);
        QCOMPARE(Label->size(), Label->sizeHint());
        QVERIFY(Label->width() >= Label->fontMetrics().horizontalAdvance(text));
        QVERIFY(Label->height() >= 13);
        return;
    }
    QCOMPARE(Control->size(), geometry.size());
    // The list is neither a button nor a line edit, so for it position, size and accessible name
    // are all that is checked.
    if (auto* Button = qobject_cast<QPushButton*>(Control))
        QCOMPARE(Button->text(), text);
    else if (auto* Edit = qobject_cast<QLineEdit*>(Control))
        QCOMPARE(Edit->text(), text);
}

void TestUi::tabOrder()
{
    // The order does not follow the positions in the window: Get Groups, in the bottom row, comes
    // before Re-Send Status, and Connect stands behind the roster fields. Moving a control must
    // therefore not change the order in which the controls take the focus.
    const QStringList Expected = {"List",    "UName",   "Password", "NName",   "Server",    "Priority",
                                  "Status",  "Button1", "Button2",  "DButton", "Button4",   "RUsername",
                                  "RGroup",  "Button5", "Button6",  "Button3"};
    QCOMPARE(TabSequence(FForm.get(), FForm->List), Expected);
}

void TestUi::composerStartsAtTo()
{
    FForm->Button3Click();
    const auto Composers = FForm->findChildren<TNewNote*>();
    QCOMPARE(Composers.size(), 1);
    TNewNote* Composer = Composers.first();
    // The offscreen platform has no user to activate a window, so the test does it. The focus then
    // arrives through events, hence the repeated comparison.
    QApplication::setActiveWindow(Composer);
    QTRY_COMPARE(QApplication::focusWidget(), Composer->To);
    // The order is that of the rows on the screen, and the memo comes before the Send button, so
    // one Tab from the text reaches it.
    const QStringList Expected = {"To", "NickName", "Thread", "Priority", "Subject", "Message", "Button1"};
    QCOMPARE(TabSequence(Composer, Composer->To), Expected);
}

void TestUi::captionsFit()
{
    TMForm Viewer;
    TNewNote Composer;
    // The viewer and the composer are built without a parent and are not shown; their captions are
    // measured from the fonts and sizes their constructors set.
    for (QWidget* Window : std::initializer_list<QWidget*>{FForm.get(), &Viewer, &Composer}) {
        for (QPushButton* Button : Window->findChildren<QPushButton*>()) {
            QStyleOptionButton Option;
            Option.initFrom(Button);
            Option.text = Button->text();
            // The style tells how much of the button is left for its caption once the frame is
            // taken off, so the check follows the style in use and not the button's outer width.
            const QRect Contents = Button->style()->subElementRect(QStyle::SE_PushButtonContents, &Option, Button);
            QVERIFY2(Button->fontMetrics().horizontalAdvance(Button->text()) <= Contents.width(),
                     qPrintable(Button->text()));
            // The font's height includes room above and below the letters, so two pixels more than
            // the contents rectangle are let through.
            QVERIFY2(Button->fontMetrics().height() <= Contents.height() + 2, qPrintable(Button->text()));
        }
        for (QLabel* Label : Window->findChildren<QLabel*>())
            QVERIFY2(Label->width() >= Label->fontMetrics().horizontalAdvance(Label->text()),
                     qPrintable(Label->text()));
    }
}

void TestUi::connectLogsIn()
{
    Connect();
    QCOMPARE(QString::fromStdString(TApplication::Title()), "Voxlin - Connected");
    QVERIFY(FForm->Voxlin1->LoggedIn());
    QCOMPARE(FForm->Voxlin1->UserName(), "alice");
    QCOMPARE(FForm->Voxlin1->UserNickName(), "Al");
    QCOMPARE(FForm->Voxlin1->UserPassword(), "secret");
    QCOMPARE(FForm->TCP1.Host, "127.0.0.1");

    // A second Connect while connected stores and announces, but opens nothing.
    FForm->Priority->setText("3");
    FForm->Button5->click();
    // Setting the priority and setting the status each announce themselves when logged in, so the
    // second click gives two announcements, in this order, and no login.
    const QByteArray Expected = Reference([](TVoxlin& Engine) {
        Engine.SetClientPriority(3);
        Engine.SetClientStatus("My status here");
    });
    QCOMPARE(FServer->Take(Expected.size()), Expected);
    QTest::qWait(50);
    QCOMPARE(FServer->Connections, 1);
    QVERIFY(FServer->Received.isEmpty());
}

void TestUi::rosterAndServerInfo()
{
    Connect();
    // The entity must be decoded on the way to the label, where it shows as a plain ampersand.
    FServer->Send("<j type='connection'><ver>0.9 &amp; more</ver><protocol>19981001</protocol></j>");
    QTRY_COMPARE(FForm->SText->text(), "0.9 & more");
    QCOMPARE(FForm->PText->text(), "19981001");
    // The label grows with its text, from the placeholder to the version; with its old size the
    // new text could be cut.
    QCOMPARE(FForm->SText->size(), FForm->SText->sizeHint());

    FServer->Send(Listing);
    // The reference engine is fed the same listing, and what it sends in answer is what the window
    // must send.
    const QByteArray Requests = Reference([](TVoxlin& Engine) { Engine.ReceiveData(Listing.toStdString()); });
    QCOMPARE(FServer->Take(Requests.size()), Requests);
    // A listing has groups but no members, so the list stays empty until the entries come.
    QCOMPARE(FForm->List->count(), 0);

    FServer->Send(Entries);
    const QStringList Expected = {"alice - [online]", "bob - [online]", "alice - [work]"};
    QTRY_COMPARE(Lines(FForm->List), Expected);

    // The next update rebuilds the list from nothing.
    FServer->Send("<j type='roster'><group name='online'>carol</group></j>");
    // The lines are ordered by group and not by arrival: carol came last but stands behind bob in
    // online, before the group work. The engine keeps the earlier entries, and the list is filled
    // again from all of them.
    QTRY_COMPARE(Lines(FForm->List),
                 (QStringList{"alice - [online]", "bob - [online]", "carol - [online]", "alice - [work]"}));
    for (int I = 0; I < FForm->List->count(); ++I)
        QCOMPARE(FForm->List->visualRect(FForm->List->model()->index(I, 0)).height(), 13);
}

void TestUi::largePiecesArriveWhole()
{
    Connect();
    QByteArray Roster = "<j type='roster'>";
    QStringList Expected;
    for (int I = 0; I < 300; ++I) {
        const QByteArray User = "user" + QByteArray::number(I) + "-\xc3\xa9";
        Roster += "<group name='g" + QByteArray::number(I % 3) + "'>" + User + "</group>";
    }
    Roster += "</j>";
    // The list shows the groups one after the other: user0, user3, user6 and so on to user297,
    // then user1, user4, and last the users of g2.
    for (int Group = 0; Group < 3; ++Group)
        for (int I = Group; I < 300; I += 3)
            Expected << QString("user%1-\u00e9 - [g%2]").arg(I).arg(Group);
    QVERIFY(Roster.size() > 4 * 1024);

    // Multi-byte characters lie across every 1024-byte boundary of the say.
    QByteArray Say;
    while (Say.size() < 5000)
        Say += "\xe2\x82\xac" "ab\n";
    // Both elements go out together and are handled in order, so once the viewer is open the
    // roster is complete and can be compared without another wait.
    FServer->Send(Roster + MessageElement("<subject>Big</subject>", Say));
    QTRY_COMPARE(Viewers().size(), 1);
    QCOMPARE(Lines(FForm->List), Expected);
    QCOMPARE(Viewers()[0]->Message->toPlainText(), QString::fromUtf8(Say));
}

void TestUi::messageOpensViewer()
{
    Connect();
    FServer->Send(MessageElement("<subject>Hi</subject>", "line one\nline two"));
    QTRY_COMPARE(Viewers().size(), 1);
    TMForm* Viewer = Viewers()[0];
    QCOMPARE(Viewer->windowTitle(), "Voxlin Note: Hi");
    // Value is the text as received and text is what the label displays; for a harmless short
    // value the two are equal. viewerReading has cases where they differ.
    QCOMPARE(Viewer->From->Value(), "alice@example");
    QCOMPARE(Viewer->From->text(), "alice@example");
    QCOMPARE(Viewer->Nick->Value(), "Alice");
    QCOMPARE(Viewer->Ext->text(), "e1");
    QCOMPARE(Viewer->Priority->text(), "5");
    QCOMPARE(Viewer->Thread->text(), "t1");
    QCOMPARE(Viewer->Subject->text(), "Hi");
    QCOMPARE(Viewer->From->size(), Viewer->From->sizeHint());
    QCOMPARE(Viewer->Message->toPlainText(), "line one\nline two");
    QCOMPARE(Viewer->Message->document()->toPlainText(), "line one\nline two"); // as the memo shows it
    QVERIFY(Viewer->isWindow());
    QCOMPARE(Viewer->parent(), FForm.get());
    // The form is the viewer's parent, so it is deleted with the form, but the native window is
    // tied to no other. With a transient parent the window manager would keep the viewer above the
    // main window.
    QCOMPARE(Viewer->windowHandle()->transientParent(), nullptr);
    // The title bar offers no close button; the ways out are the Close button and Escape.
    QVERIFY(!(Viewer->windowFlags() & Qt::WindowCloseButtonHint));

    // UTF-8 on the wire; a byte that is not UTF-8 shows as the replacement
    // character; CR LF, LF and a lone CR all end a line.
    FServer->Send("<j type='message'><from name='Zo\xc3\xab'>zoe</from><subject>\xc3\xa9t\xc3\xa9</subject>"
                  "<say>a\r\nb\rc\xff</say></j>");
    QTRY_COMPARE(Viewers().size(), 2);
    TMForm* Second = Viewers()[1];
    QCOMPARE(Second->windowTitle(), QString::fromUtf8("Voxlin Note: \xc3\xa9t\xc3\xa9"));
    QCOMPARE(Second->Nick->Value(), QString::fromUtf8("Zo\xc3\xab"));
    QCOMPARE(Second->Message->toPlainText(), QString("a\nb\nc") + QChar(QChar::ReplacementCharacter));

    // Only the viewer whose button was clicked goes, and closing a message sends nothing to the
    // server.
    QTest::mouseClick(Viewer->Button1, Qt::LeftButton);
    QTRY_COMPARE(Viewers(), QList<TMForm*>{Second});
    QVERIFY(FServer->Received.isEmpty());
}

void TestUi::twoMessagesOpenTwoViewers()
{
    Connect();
    // Both messages can arrive in one read, so the window must not stop after the first one, nor
    // let the second replace the text of the first.
    FServer->Send(MessageElement("<subject>one</subject>", "1") + MessageElement("<subject>two</subject>", "2"));
    QTRY_COMPARE(Viewers().size(), 2);
    QCOMPARE(Viewers()[0]->windowTitle(), "Voxlin Note: one");
    QCOMPARE(Viewers()[1]->windowTitle(), "Voxlin Note: two");
    for (TMForm* Viewer : Viewers())
        QVERIFY(ShownWithoutActivating(Viewer));
}

void TestUi::messageWithoutSubject()
{
    Connect();
    // The element lacks the sender as well. Missing parts show as empty values, and the viewer
    // opens all the same, with nothing after the title's fixed part.
    FServer->Send("<j type='message'><say>x</say></j>");
    QTRY_COMPARE(Viewers().size(), 1);
    QCOMPARE(Viewers()[0]->windowTitle(), "Voxlin Note: ");
    QCOMPARE(Viewers()[0]->Subject->text(), "");
    QCOMPARE(Viewers()[0]->From->Value(), "");
    QCOMPARE(Viewers()[0]->Nick->Value(), "");
}

void TestUi::viewerLayout()
{
    TMForm Viewer;
    QCOMPARE(Viewer.size(), QSize(274, 326));
    QCOMPARE(Viewer.minimumSize(), Viewer.maximumSize());
    // A table in place of data rows, since one viewer serves all checks. Ext and the labels next
    // to it stand one pixel off their captions in places, for instance 33 against 32, and the
    // table keeps that.
    const struct {
        QWidget* Control;
        QRect Geometry; // a width of -1 marks a label that sizes itself
        const char* Text;
    } Rows[] = {
        {Viewer.Label1, {1, 0, -1, 13}, "From:"},      {Viewer.From, {75, 0, -1, 13}, "Fromname"},
        {Viewer.Label2, {1, 16, -1, 13}, "Nickname:"}, {Viewer.Nick, {75, 16, -1, 13}, "Fromnick"},
        {Viewer.Label3, {1, 33, -1, 13}, "Ext:"},      {Viewer.Label4, {1, 48, -1, 13}, "Priority:"},
        {Viewer.Label5, {1, 64, -1, 13}, "Thread:"},   {Viewer.Label6, {1, 80, -1, 13}, "Subject:"},
        {Viewer.Ext, {75, 32, -1, 13}, "Ext"},         {Viewer.Priority, {75, 48, -1, 13}, "Priority"},
        {Viewer.Thread, {75, 64, -1, 13}, "Thread"},   {Viewer.Subject, {75, 80, -1, 13}, "Subject"},
        {Viewer.Message, {0, 96, 273, 193}, ""},       {Viewer.Bevel1, {65, 0, 7, 95}, ""},
        {Viewer.Button1, {8, 296, 257, 25}, "Close"},
    };
    for (const auto& Row : Rows) {
        QCOMPARE(Row.Control->pos(), Row.Geometry.topLeft());
        // The value labels are tried first, as their font must not be bold while that of the
        // captions must. What is neither, such as the memo, the bevel and the button, has a fixed
        // size to compare.
        if (auto* Value = qobject_cast<TValueLabel*>(Row.Control)) {
            QCOMPARE(Value->Value(), Row.Text);
            QVERIFY(!Value->font().bold());
        } else if (auto* Label = qobject_cast<QLabel*>(Row.Control)) {
            QCOMPARE(Label->text(), Row.Text);
            QVERIFY(Label->font().bold());
            QVERIFY(!Label->accessibleName().isEmpty());
        } else {
            QCOMPARE(Row.Control->size(), Row.Geometry.size());
        }
    }
    QCOMPARE(Viewer.Button1->text(), "Close");
    QVERIFY(Viewer.Message->isReadOnly());
    QCOMPARE(Viewer.Message->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(Viewer.Message->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // The value labels are not in the tab order; from the text one Tab leads to Close.
    QCOMPARE(TabSequence(&Viewer, Viewer.Message), (QStringList{"Message", "Button1"}));
    QVERIFY(!(Viewer.windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint)));
}

void TestUi::composerSends()
{
    Connect();
    // Two clicks open two composers, which are independent: the second is filled in and sent, and
    // the first must still be open afterwards.
    QTest::mouseClick(FForm->Button3, Qt::LeftButton);
    QTest::mouseClick(FForm->Button3, Qt::LeftButton);
    QCOMPARE(Composers().size(), 2);
    TNewNote* Composer = Composers()[1];
    QCOMPARE(Composer->windowTitle(), "New Voxlin Note");
    QCOMPARE(Composer->windowHandle()->transientParent(), nullptr);
    // A composer opened by the user takes the keyboard, in contrast to a viewer, which opens by
    // itself.
    QTRY_COMPARE(QApplication::activeWindow(), Composer);
    QCOMPARE(Composer->To->text(), "");
    QCOMPARE(Composer->Message->toPlainText(), "");
    Composer->To->setText(QString::fromUtf8("bob\xc3\xa9"));
    QTest::keyClicks(Composer->NickName, "Bob");
    QTest::keyClicks(Composer->Thread, "t1");
    QTest::keyClicks(Composer->Priority, "5");
    QTest::keyClicks(Composer->Subject, "Hi");
    QTest::keyClicks(Composer->Message, "line one");
    QTest::keyClick(Composer->Message, Qt::Key_Return);
    QTest::keyClicks(Composer->Message, "line two");
    QTest::mouseClick(Composer->Button1, Qt::LeftButton);

    // Return in the memo is a single line feed there but goes out as CR LF, so the reference
    // engine is given the text in that form.
    const QByteArray Expected = Reference([](TVoxlin& Engine) {
        Engine.SendNote("bob\xc3\xa9", "Bob", "t1", "5", "Hi", "line one\r\nline two");
    });
    QCOMPARE(FServer->Take(Expected.size()), Expected);
    // Sending closes the composer it came from and no other.
    QCOMPARE(Composers().size(), 1);
    QTest::qWait(50);
    QVERIFY(FServer->Received.isEmpty());
}

void TestUi::composerWithoutRecipient()
{
    Connect();
    FForm->Button3->click();
    TNewNote* Composer = Composers().value(0);
    QVERIFY(Composer);
    Composer->Subject->setText("Hi");
    Composer->Message->setPlainText("typed");
    Composer->Button1->click();
    // The box has been answered by the time click returns, and the composer is still open with its
    // text.
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    QCOMPARE(FBoxes->Boxes[0].ObjectName, "NoRecipientBox");
    QCOMPARE(Composers(), QList<TNewNote*>{Composer});
    // With the memo empty the composer closes without asking. The subject does not prevent it,
    // because it was set by code, and only what the user types into a field counts.
    Composer->Message->clear();
    Composer->close();
    // Whatever arrives next is the group request alone.
    FForm->Button1->click();
    const QByteArray Groups = Reference([](TVoxlin& Engine) { Engine.RequestGroups(); });
    QCOMPARE(FServer->Take(Groups.size()), Groups);
    QTest::qWait(50);
    QVERIFY(FServer->Received.isEmpty());

    // Blanks are a recipient.
    FForm->Button3->click();
    Composers()[0]->To->setText(" ");
    Composers()[0]->Button1->click();
    // A blank is passed on as the address, neither trimmed nor taken for an empty field; only a To
    // of no characters at all is stopped.
    const QByteArray Blank = Reference([](TVoxlin& Engine) { Engine.SendNote(" ", "", "", "", "", ""); });
    QCOMPARE(FServer->Take(Blank.size()), Blank);
}

void TestUi::composerCloseBoxSendsNothing()
{
    Connect();
    FForm->Button3->click();
    QPointer<TNewNote> Composer = Composers()[0];
    Composer->To->setText("bob");
    Composer->close();
    // The pointer turns null when the composer is deleted, so this shows that closing frees the
    // window and does not merely hide it. To was set by code, so no question comes in between.
    QTRY_VERIFY(Composer.isNull());
    FForm->Button1->click();
    const QByteArray Groups = Reference([](TVoxlin& Engine) { Engine.RequestGroups(); });
    QCOMPARE(FServer->Take(Groups.size()), Groups);
}

// The question depends on what the user typed, not on whether the fields are empty: a reply whose
// fields the program filled in closes without a word until something is typed into it.
void TestUi::discardAsks_data()
{
    QTest::addColumn<QString>("typed");  // into the memo
    QTest::addColumn<QString>("field");  // typed into this field
    QTest::addColumn<bool>("reply");     // a reply, its fields filled in
    QTest::addColumn<bool>("mainWindow"); // closed through the main window
    QTest::addColumn<bool>("asks");
    QTest::newRow("memo") << "half a sen" << "" << false << false << true;
    QTest::newRow("a typed subject") << "" << "Subject" << false << false << true;
    QTest::newRow("empty") << "" << "" << false << false << false;
    QTest::newRow("a reply not yet typed in") << "" << "" << true << false << false;
    QTest::newRow("a reply with text") << "ok" << "" << true << false << true;
    QTest::newRow("closing the main window") << "half a sen" << "" << false << true << true;
}

void TestUi::discardAsks()
{
    QFETCH(QString, typed);
    QFETCH(QString, field);
    QFETCH(bool, reply);
    QFETCH(bool, mainWindow);
    QFETCH(bool, asks);
    TNewNote* Composer = nullptr;
    // The reply is opened the way the user would get it, from a viewer, so its fields hold the
    // sender, the thread and the subject before the test types anything.
    if (reply) {
        FForm->ShowNote("bob", "Bob", "", "t1", "", "Hi", "x");
        Composer = Viewers().value(0)->Reply();
    } else {
        FForm->Button3->click();
        Composer = Composers().value(0);
    }
    QVERIFY(Composer);
    QApplication::setActiveWindow(Composer);
    // Typed by key events and not set by code, because only typed text makes HoldsText true.
    if (!typed.isEmpty())
        QTest::keyClicks(Composer->Message, typed);
    if (!field.isEmpty())
        QTest::keyClicks(Composer->findChild<QLineEdit*>(field), "x");
    QCOMPARE(Composer->HoldsText(), asks);
    // The first close: the watcher answers Cancel (Escape), which keeps it.
    QPointer<TNewNote> Kept = Composer;
    // Closing the main window has to ask on behalf of its open composers, so in that row the form
    // is closed and the composer is still the one examined.
    QWidget* Closed = mainWindow ? static_cast<QWidget*>(FForm.get()) : Composer;
    Closed->close();
    // Deletion is posted when the window closes. The test function does not return to an event
    // loop on its own, so the posted deletion is carried out here, before the pointer is looked
    // at.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!asks) {
        QVERIFY(FBoxes->Boxes.empty());
        QVERIFY(Kept.isNull());
        return;
    }
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    QCOMPARE(FBoxes->Boxes[0].ObjectName, "DiscardBox");
    QCOMPARE(FBoxes->Boxes[0].Text, "Discard this message?");
    QCOMPARE(FBoxes->Boxes[0].Buttons, QMessageBox::Discard | QMessageBox::Cancel);
    QVERIFY(!Kept.isNull());
    QVERIFY(Composer->isVisible());
    QCOMPARE(Composer->Message->toPlainText(), typed);
    QCOMPARE(FForm->isVisible(), true);
    // Cancel is the default: Enter keeps it too. Discard closes.
    FBoxes.reset();
    int Answered = 0;
    QTimer Answer;
    // The second answer comes from a timer, which also fires inside the box's own event loop.
    // Ticks before the box is up find no modal window and do nothing; the watcher had to go first,
    // as it would have answered with Escape.
    connect(&Answer, &QTimer::timeout, [&] {
        auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!Box)
            return;
        QCOMPARE(Box->defaultButton(), Box->button(QMessageBox::Cancel));
        ++Answered;
        Box->button(QMessageBox::Discard)->click();
    });
    Answer.start(10);
    Closed->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // One question and no more: closing the main window must not ask again for a composer the user
    // has already agreed to discard.
    QCOMPARE(Answered, 1);
    QTRY_VERIFY(Kept.isNull());
    // In the last row the discard lets the main window close as well; in the others only the
    // composer goes.
    QCOMPARE(FForm->isVisible(), !mainWindow);
}

void TestUi::composerLayout()
{
    TNewNote Composer;
    QCOMPARE(Composer.size(), QSize(274, 349));
    QCOMPARE(Composer.minimumSize(), Composer.maximumSize());
    QCOMPARE(Composer.windowTitle(), "New Voxlin Note");
    const struct {
        QWidget* Control;
        QRect Geometry;
        const char* Text;
    } Rows[] = {
        {Composer.Label1, {1, 0, -1, 13}, "To:"},        {Composer.Label2, {1, 24, -1, 13}, "Nickname:"},
        {Composer.Label3, {1, 97, -1, 13}, "Subject:"},  {Composer.Label4, {1, 72, -1, 13}, "Priority:"},
        {Composer.Label5, {1, 48, -1, 13}, "Thread:"},   {Composer.Bevel1, {65, 0, 7, 120}, ""},
        {Composer.Message, {0, 121, 273, 193}, ""},      {Composer.Button1, {8, 320, 257, 25}, "Send"},
        {Composer.To, {80, 0, 193, 21}, ""},             {Composer.Thread, {80, 48, 193, 21}, ""},
        {Composer.Priority, {80, 72, 193, 21}, ""},      {Composer.NickName, {80, 24, 193, 21}, ""},
        {Composer.Subject, {80, 96, 193, 21}, ""},
    };
    for (const auto& Row : Rows) {
        QCOMPARE(Row.Control->pos(), Row.Geometry.topLeft());
        // Captions are bold and size themselves; the fields, the memo, the bevel and the button
        // must have the size given in the table.
        if (auto* Label = qobject_cast<QLabel*>(Row.Control)) {
            QCOMPARE(Label->text(), Row.Text);
            QVERIFY(Label->font().bold());
        } else {
            QCOMPARE(Row.Control->size(), Row.Geometry.size());
        }
    }
    QCOMPARE(Composer.To->accessibleName(), "To:");
    // A QLineEdit holds 32767 characters unless told otherwise and would cut a longer text without
    // notice, for example a long subject taken over into a reply.
    for (QLineEdit* Edit : Composer.findChildren<QLineEdit*>())
        QCOMPARE(Edit->maxLength(), std::numeric_limits<int>::max());
    QVERIFY(!Composer.Message->isReadOnly());
    QCOMPARE(Composer.Message->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(Composer.windowFlags() & Qt::WindowCloseButtonHint);
    QCOMPARE(TabSequence(&Composer, Composer.To), (QStringList{"To", "NickName", "Thread", "Priority", "Subject", "Message", "Button1"}));
}

void TestUi::resendStatus()
{
    FForm->Button2->click(); // logged out: stores only
    QCOMPARE(FForm->Voxlin1->ClientStatus(), "My status here");
    Connect();
    FForm->Button2->click();
    FForm->Status->setText("away");
    // A dollar sign marks a hexadecimal number, so $1F is read as 1 * 16 + 15 = 31, the value the
    // reference engine is given below.
    FForm->Priority->setText("$1F");
    QTest::mouseClick(FForm->Button2, Qt::LeftButton);
    // Two clicks, and each sends the priority and then the status, even when, as on the first,
    // nothing has changed since the login. The click before the connection adds nothing.
    const QByteArray Expected = Reference([](TVoxlin& Engine) {
        Engine.SetClientPriority(10);
        Engine.SetClientStatus("My status here");
        Engine.SetClientPriority(31);
        Engine.SetClientStatus("away");
    });
    QCOMPARE(FServer->Take(Expected.size()), Expected);
}

void TestUi::getGroupsAndAddToRoster()
{
    Connect();
    FForm->RUsername->setText("bob");
    FForm->RGroup->setText("online");
    QTest::mouseClick(FForm->Button1, Qt::LeftButton);
    QTest::mouseClick(FForm->Button4, Qt::LeftButton);
    // AddToRoster takes the group before the user, the reverse of the order of the two fields in
    // the window.
    const QByteArray Expected = Reference([](TVoxlin& Engine) {
        Engine.RequestGroups();
        Engine.AddToRoster("online", "bob");
    });
    QCOMPARE(FServer->Take(Expected.size()), Expected);
}

void TestUi::delFromRoster()
{
    Connect();
    // The button only shows its box; the wait at the end makes sure that nothing goes to the
    // server either.
    QTest::mouseClick(FForm->Button6, Qt::LeftButton);
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    const TBoxRecord& Box = FBoxes->Boxes[0];
    QCOMPARE(Box.ObjectName, "SorryBox");
    QCOMPARE(Box.Text, "Not working yet..");
    QCOMPARE(Box.Title, "Sorry");
    QCOMPARE(Box.Icon, QMessageBox::NoIcon);
    QCOMPARE(Box.Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QTest::qWait(50);
    QVERIFY(FServer->Received.isEmpty());
}

void TestUi::priorityNotInteger_data()
{
    QTest::addColumn<QString>("priority");
    QTest::addColumn<QString>("message");
    // The message quotes the text as typed. The empty text and a blank between digits are errors
    // too, and are not read as 0 or as 1.
    QTest::newRow("letters") << "abc" << "'abc' is not a valid integer value.";
    QTest::newRow("empty") << "" << "'' is not a valid integer value.";
    QTest::newRow("blank inside") << "1 2" << "'1 2' is not a valid integer value.";
}

void TestUi::priorityNotInteger()
{
    QFETCH(QString, priority);
    QFETCH(QString, message);
    FForm->UName->setText("alice");
    FForm->Password->setText("pw");
    FForm->NName->setText("Al");
    FForm->Priority->setText(priority);
    FForm->Status->setText("busy");
    FForm->Server->setText(ServerText(*FServer));
    // The click stores the name, the password and the nickname, and then fails on the priority.
    // What comes after it, the status, the host and the opening of the connection, must not
    // happen, which the checks below show field by field.
    QTest::mouseClick(FForm->Button5, Qt::LeftButton);
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    QCOMPARE(FBoxes->Boxes[0].ObjectName, "ExceptionBox");
    QCOMPARE(FBoxes->Boxes[0].Text, message);
    QCOMPARE(FBoxes->Boxes[0].Title, "Voxlin - Not Connected");
    QCOMPARE(FBoxes->Boxes[0].Icon, QMessageBox::Critical);
    QCOMPARE(FForm->Voxlin1->UserName(), "alice");
    QCOMPARE(FForm->Voxlin1->UserPassword(), "pw");
    QCOMPARE(FForm->Voxlin1->UserNickName(), "Al");
    // Still the value from the start, not busy: the status is set after the priority and is never
    // reached.
    QCOMPARE(FForm->Voxlin1->ClientStatus(), "I'm Online now");
    QCOMPARE(FForm->TCP1.Host, "localhost");
    QTest::qWait(100);
    QCOMPARE(FServer->Connections, 0);

    // Re-Send Status reads the same field first, so it fails in the same way and leaves the status
    // alone.
    FForm->Button2->click();
    QCOMPARE(FBoxes->Boxes.size(), 2u);
    QCOMPARE(FBoxes->Boxes[1].Text, message);
    QCOMPARE(FForm->Voxlin1->ClientStatus(), "I'm Online now");
}

void TestUi::disconnectSendsLogout_data()
{
    QTest::addColumn<bool>("closeWindow");
    QTest::newRow("Disconnect") << false;
    QTest::newRow("closing the window") << true;
}

void TestUi::disconnectSendsLogout()
{
    QFETCH(bool, closeWindow);
    Connect();
    FServer->Send("<j type='connection'><ver>1</ver><protocol>2</protocol></j>" + Listing + Entries);
    QTRY_COMPARE(FForm->List->count(), 3);
    // Drops the group requests that the listing caused, so that the size checked at the end counts
    // only what follows.
    FServer->Received.clear();
    // Plenty of unsent text in front of the logout element.
    FForm->Status->setText(QString(200000, 'x'));
    FForm->Button2->click();
    if (closeWindow)
        QVERIFY(FForm->close());
    else
        QTest::mouseClick(FForm->DButton, Qt::LeftButton);
    // The window is free for a new connection at once, even though the 200000 bytes and the logout
    // may still be on their way to the server.
    QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
    QVERIFY(FServer->WaitClosed());
    const QByteArray Logout = Reference([](TVoxlin& Engine) { Engine.Logout(); });
    // Both halves matter: the size shows that the long status was not thrown away by the
    // disconnect, and the end shows that the logout came after all of it.
    QVERIFY(FServer->Received.size() > 200000);
    QVERIFY(FServer->Received.endsWith(Logout));
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
    QCOMPARE(QString::fromStdString(TApplication::Title()), "Voxlin - Not Connected");
    QCOMPARE(FForm->List->count(), 0);
    QCOMPARE(FForm->SText->text(), "<unknown>");
    QCOMPARE(FForm->PText->text(), "<unknown>");
    // The engine is logged out as well, so the next Connect starts with a login instead of taking
    // the user for connected.
    QVERIFY(!FForm->Voxlin1->LoggedIn());
    QCOMPARE(FForm->isVisible(), !closeWindow);
}

void TestUi::disconnectBeforeConnect()
{
    // Disconnect without a connection changes nothing and brings no box, so the user can press it
    // at any time.
    QTest::mouseClick(FForm->DButton, Qt::LeftButton);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
    QCOMPARE(FForm->List->count(), 0);
    QCOMPARE(FForm->SText->text(), "<unknown>");
    QCOMPARE(FForm->PText->text(), "<unknown>");
    QCOMPARE(FServer->Connections, 0);
    QVERIFY(FBoxes->Boxes.empty());
}

void TestUi::serverCloses()
{
    Connect();
    // Before the answer to the group request: the connection was never
    // established, and its close is explained in a box.
    FServer->Send("<j type='connection'><ver>1</ver><protocol>2</protocol></j>");
    // The server's version is shown, yet the connection does not count as established: the roster
    // listing decides that, not the first answer.
    QTRY_COMPARE(FForm->SText->text(), "1");
    QVERIFY(!FForm->Established());
    // What the server sent just before closing is still read.
    FServer->Send(MessageElement("<subject>last</subject>", "bye"));
    FServer->Peer->disconnectFromHost();
    QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
    // The message and the close may be noticed together. The text has to be read before the window
    // resets itself, or the last message would be lost.
    QCOMPARE(Viewers().size(), 1);
    QCOMPARE(Viewers()[0]->windowTitle(), "Voxlin Note: last");
    QCOMPARE(FForm->List->count(), 0);
    QCOMPARE(FForm->SText->text(), "<unknown>");
    QCOMPARE(FForm->PText->text(), "<unknown>");
    QVERIFY(!FForm->Voxlin1->LoggedIn());
    QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    QCOMPARE(FBoxes->Boxes[0].ObjectName, "ConnectionClosedBox");
    QCOMPARE(FBoxes->Boxes[0].Text, "The server 127.0.0.1 closed the connection.");
    QCOMPARE(FBoxes->Boxes[0].Title, "Voxlin - Not Connected");

    // The next Connect logs in anew.
    FServer->Received.clear();
    FForm->Button5->click();
    // The server counts connections over the whole test, so this waits for the second one in all
    // and not for two more.
    QVERIFY(FServer->WaitPeer(2));
    const QByteArray Expected = LoginText("alice", "secret", "Al", 10, "My status here");
    QCOMPARE(FServer->Take(Expected.size()), Expected);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Connected");

    // Established: a close of the server's brings no box but a try of the
    // client's own, within the first step of the backoff (0 to 2 s).
    FServer->Send(Listing + Entries);
    QTRY_COMPARE(FForm->List->count(), 3);
    QVERIFY(FForm->Established());
    FServer->Peer->disconnectFromHost();
    QTRY_VERIFY(FForm->windowTitle().startsWith("Voxlin - Reconnecting"));
    QCOMPARE(FForm->List->count(), 0);
    // The delay is chosen within the first step, so the check is for an upper bound and not for
    // one value.
    QVERIFY(FForm->Reconnect().CurrentDelay() <= TReconnect::FirstDelay);
    QVERIFY(FServer->WaitPeer(3));
    QCOMPARE(FServer->Take(Expected.size()), Expected);
    QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
    // Still the one box from the first close: a connection that was lost after being established
    // is mended without asking the user.
    QCOMPARE(FBoxes->Boxes.size(), 1u);
}

void TestUi::connectionFails_data()
{
    QTest::addColumn<bool>("timeout");
    QTest::addColumn<QString>("message");
    QTest::newRow("refused") << false << "Cannot connect to 127.0.0.1: Connection refused.";
    QTest::newRow("timed out") << true << "Cannot connect to 127.0.0.1: Connection timed out.";
}

void TestUi::connectionFails()
{
    QFETCH(bool, timeout);
    QFETCH(QString, message);
    // Held outside the branches so that it lives through both attempts; its port must stay in the
    // state that leaves a connection unanswered.
    std::unique_ptr<TFullListener> Full;
    if (timeout) {
        Full = std::make_unique<TFullListener>();
        FForm->Server->setText(QString::fromStdString("127.0.0.1:" + Full->PortText()));
    } else {
        // Listening and then going out of scope yields a port that was just free, so a connection
        // to it is refused at once.
        TLoopbackServer Closed;
        QVERIFY(Closed.Listen());
        FForm->Server->setText(ServerText(Closed));
    }
    // The default of 30 seconds is checked before it is shortened; at 300 ms the row with the
    // time-out can run twice in under a second.
    QCOMPARE(FForm->TCP1.ConnectTimeout(), 30000);
    FForm->TCP1.SetConnectTimeout(300);
    // Two rounds with the number of boxes rising by one each time: the error leaves the client in
    // Idle, from where the same button starts the next attempt.
    for (std::size_t Attempt = 1; Attempt <= 2; ++Attempt) {
        // Connect works again at once, without Disconnect.
        FForm->Button5->click();
        QVERIFY(FBoxes->Wait(Attempt));
        const TBoxRecord& Box = FBoxes->Boxes.back();
        QCOMPARE(Box.ObjectName, "ConnectionErrorBox");
        QCOMPARE(Box.Text, message);
        QCOMPARE(Box.Title, "Voxlin - Not Connected");
        QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
        QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
    }
    // After two failures the same form connects to a server that answers, so nothing of the failed
    // attempts is left behind.
    FForm->Server->setText(ServerText(*FServer));
    FForm->Button5->click();
    QVERIFY(FServer->WaitPeer());
    QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
}

namespace {
enum TLoginEnd { Refused, RefusedInASeries, NoAnswer, NoAnswerInASeries, AccountCreated, RefusalAfterEstablished };

// A notice is an ordinary message element from the server's own name; what it means for the login
// depends on its subject and on whether the connection is established yet.
QByteArray ServerNotice(const QByteArray& Subject, const QByteArray& Say)
{
    return "<j type='message'><from name='Voxlin server'>voxlin-server</from><subject>" + Subject +
           "</subject><say>" + Say + "</say></j>";
}
}
Q_DECLARE_METATYPE(TLoginEnd)

void TestUi::loginEnds_data()
{
    QTest::addColumn<TLoginEnd>("end");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("viewers");
    QTest::addColumn<bool>("retries");
    // The notice speaks of bob although the login was alice's: the box repeats the server's words
    // and does not make up a text from the window's fields.
    const QString Refusal = "ConnectionClosedBox: Login refused: The password for bob is not right.";
    const QString NoAnswerBox = "ConnectionErrorBox: The server 127.0.0.1 did not answer.";
    QTest::newRow("refused") << Refused << QStringList{Refusal} << QStringList{} << false;
    QTest::newRow("refused within a series of tries") << RefusedInASeries << QStringList{Refusal} << QStringList{}
                                                      << false;
    QTest::newRow("no answer") << NoAnswer << QStringList{NoAnswerBox} << QStringList{} << false;
    QTest::newRow("no answer within a series of tries") << NoAnswerInASeries << QStringList{} << QStringList{}
                                                        << true;
    QTest::newRow("account created") << AccountCreated << QStringList{}
                                     << QStringList{"Voxlin Note: Account created"} << false;
    QTest::newRow("a refusal notice once established is a message")
        << RefusalAfterEstablished << QStringList{} << QStringList{"Voxlin Note: Login refused"} << false;
}

void TestUi::loginEnds()
{
    QFETCH(TLoginEnd, end);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, viewers);
    QFETCH(bool, retries);
    // Set before Connect, so that it governs the first login already. It is the time the server
    // has to answer after the login, not the time for making the connection.
    FForm->SetLoginAnswerTimeout(300);
    Connect();
    int Peer = 1;
    // A try of the client's own differs from one the user asked for, so these rows first establish
    // a connection and lose it. The server then sees a second connection, and Active tells that
    // the series is running.
    if (end == RefusedInASeries || end == NoAnswerInASeries) {
        // Established, then lost: the next login is a try of a series.
        FServer->Send(Listing);
        QTRY_VERIFY(FForm->Established());
        FServer->Peer->disconnectFromHost();
        QVERIFY(FServer->WaitPeer(++Peer));
        QVERIFY(FForm->Reconnect().Active());
    }
    switch (end) {
    case Refused:
    case RefusedInASeries:
        // The notice comes right before the close. The window has to keep its text and show it in
        // the one box, without opening a viewer for it or calling it a plain close, and in a
        // series it must also stop trying.
        FServer->Send(ServerNotice("Login refused", "The password for bob is not right."));
        FServer->Peer->disconnectFromHost();
        QVERIFY(FBoxes->Wait(1));
        break;
    case NoAnswer:
        QVERIFY(FBoxes->Wait(1));
        break;
    // The user did not ask for this try, so its failure brings no box; the only sign is the next
    // connection, whose delay may have grown, hence the ten seconds.
    case NoAnswerInASeries:
        // The try ends after the answer time-out, and the next one follows.
        QVERIFY(QTest::qWaitFor([&] { return FServer->Connections > Peer; }, 10000));
        break;
    case AccountCreated:
        // The same kind of notice as a refusal, but with another subject, so it opens in a viewer;
        // the listing behind it establishes the connection.
        FServer->Send(ServerNotice("Account created", "The account alice was created on this server.") + Listing);
        QTRY_VERIFY(FForm->Established());
        break;
    case RefusalAfterEstablished:
        FServer->Send(Listing);
        QTRY_VERIFY(FForm->Established());
        // The subject is that of a refusal, but the login is already through, so the text is
        // treated as a message and the connection stays.
        FServer->Send(ServerNotice("Login refused", "a message like any other"));
        break;
    }
    QTRY_COMPARE(Viewers().size(), viewers.size());
    QStringList Shown, Opened;
    for (const TBoxRecord& Box : FBoxes->Boxes)
        Shown << Box.ObjectName + ": " + Box.Text;
    for (TMForm* Viewer : Viewers())
        Opened << Viewer->windowTitle();
    QCOMPARE(Shown, boxes);
    QCOMPARE(Opened, viewers);
    QCOMPARE(FForm->Reconnect().Active(), retries);
    // Where a box explained the end, the client must leave it at that. The wait is longer than the
    // first delay of the backoff, so a retry begun in spite of the box would have connected by
    // then.
    if (!boxes.isEmpty()) {
        QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
        QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
        const int Connections = FServer->Connections;
        QTest::qWait(TReconnect::FirstDelay + 200);
        QCOMPARE(FServer->Connections, Connections);
    }
}

void TestUi::linkChangeReplacesConnection()
{
    Connect();
    FForm->LinkChanged(); // not established yet: nothing to replace
    QTest::qWait(50);
    QCOMPARE(FServer->Connections, 1);
    FServer->Send(Listing);
    QTRY_VERIFY(FForm->Established());
    FServer->Received.clear();
    FForm->LinkChanged();
    // Replaced at once: the old connection logs out, a new one logs in.
    QVERIFY(QTest::qWaitFor([&] { return FServer->Connections == 2; }, 1000));
    // The new connection logs in with the values of the last Connect; the user does not have to
    // press anything.
    const QByteArray Expected = LoginText("alice", "secret", "Al", 10, "My status here");
    QCOMPARE(FServer->Take(Expected.size()), Expected);
    QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
    QVERIFY(FBoxes->Boxes.empty());
}

void TestUi::disconnectKeepsLateMessages()
{
    Connect();
    FServer->Send(Listing);
    QTRY_VERIFY(FForm->Established());
    // One message whole, one cut at the Disconnect; the rest arrives after
    // the logout, before the server closes.
    const QByteArray Second = MessageElement("<subject>two</subject>", "2");
    // The first 30 bytes of the second message end right after the opening quote of the sender's
    // name, 18 for the message tag and 12 for the start of the next. The parser is thus left in
    // the middle of an attribute when the user disconnects.
    FServer->Send(MessageElement("<subject>one</subject>", "1") + Second.left(30));
    QTRY_COMPARE(Viewers().size(), 1);
    // The server answers the logout with the rest and closes, as it reads
    // the logout: the client shuts its sending side, and this server's socket
    // closes itself once it has read that end.
    const QByteArray Logout = Reference([](TVoxlin& Engine) { Engine.Logout(); });
    const QByteArray Rest = Second.mid(30) + MessageElement("<subject>three</subject>", "3");
    QTcpSocket* Peer = FServer->Peer;
    const QMetaObject::Connection Answer = connect(Peer, &QTcpSocket::readyRead, Peer, [&, Peer] {
        // The answer waits until the whole logout is in, as it may arrive in pieces; isOpen keeps
        // a later signal from writing to a socket that is already closed.
        if (FServer->Received.endsWith(Logout) && Peer->isOpen()) {
            Peer->write(Rest);
            Peer->flush();
            Peer->disconnectFromHost();
        }
    });
    QElapsedTimer Clicked;
    Clicked.start();
    FForm->DButton->click();
    // The click must not wait for the server's last words; they are read afterwards while the
    // window already shows itself as not connected.
    QVERIFY(Clicked.elapsed() < 100);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
    QTRY_VERIFY(FServer->Received.endsWith(Logout));
    // One viewer from before and two from after the Disconnect: the cut message is completed by
    // the rest, and the one behind it is whole.
    QTRY_COMPARE(Viewers().size(), 3);
    // The handler refers to locals of this test and belongs to the first connection, so it is
    // taken away before the second one starts.
    disconnect(Answer);
    QCOMPARE(Viewers()[1]->windowTitle(), "Voxlin Note: two");
    QCOMPARE(Viewers()[2]->windowTitle(), "Voxlin Note: three");
    QTRY_VERIFY(!FForm->TCP1.Draining());
    QVERIFY(FBoxes->Boxes.empty());
    // A new connection's stream starts afresh.
    FServer->Received.clear();
    FForm->Button5->click();
    QVERIFY(FServer->WaitPeer(2));
    FServer->Send(MessageElement("<subject>four</subject>", "4"));
    QTRY_COMPARE(Viewers().size(), 4);
    QCOMPARE(Viewers()[3]->windowTitle(), "Voxlin Note: four");
}

namespace {
// The cases are told apart by what happens to a composer that holds text, except for the last
// three, which have none.
enum TMend { ViewerKeepsKeyboard, SendNotConnected, SendAfterServerClosed, SendWithoutTo,
             SendWithoutToNotConnected, RefusedLogin, UserDisconnect, Flood };
}
Q_DECLARE_METATYPE(TMend)

void TestUi::mends_data()
{
    QTest::addColumn<TMend>("mend");
    QTest::addColumn<QStringList>("boxes"); // objectName: text, in order
    QTest::newRow("a burst of viewers leaves the keyboard alone") << ViewerKeepsKeyboard << QStringList{};
    QTest::newRow("Send while not connected keeps the message")
        << SendNotConnected << QStringList{"NotConnectedBox: Not connected: the message was not sent."};
    QTest::newRow("Send after the server closed keeps the message")
        << SendAfterServerClosed
        << QStringList{"ConnectionClosedBox: The server 127.0.0.1 closed the connection.",
                       "NotConnectedBox: Not connected: the message was not sent."};
    QTest::newRow("Send without To keeps the message")
        << SendWithoutTo << QStringList{"NoRecipientBox: Type the recipient's address in To."};
    QTest::newRow("Send without To while not connected asks for To")
        << SendWithoutToNotConnected << QStringList{"NoRecipientBox: Type the recipient's address in To."};
    QTest::newRow("a refused login is explained")
        << RefusedLogin << QStringList{"ConnectionClosedBox: The server 127.0.0.1 closed the connection."};
    QTest::newRow("a Disconnect of the user's says nothing") << UserDisconnect << QStringList{};
    QTest::newRow("a flood waits for viewers, in order") << Flood << QStringList{};
}

void TestUi::mends()
{
    QFETCH(TMend, mend);
    QFETCH(QStringList, boxes);
    // The two cases named here test Send without a connection, so they skip the login.
    const bool Connected = mend != SendNotConnected && mend != SendWithoutToNotConnected;
    const bool WithoutTo = mend == SendWithoutTo || mend == SendWithoutToNotConnected;
    if (Connected)
        Connect();
    TNewNote* Composer = nullptr;
    // Each of these cases gets a half-written message, whose text, subject and recipient are
    // compared again at the end.
    if (mend != RefusedLogin && mend != UserDisconnect && mend != Flood) {
        FForm->Button3->click();
        Composer = Composers().value(0);
        QVERIFY(Composer);
        if (!WithoutTo)
            Composer->To->setText("bob");
        Composer->Subject->setText("Hi");
        QTest::keyClicks(Composer->Message, "half a sen");
    }
    switch (mend) {
    case ViewerKeepsKeyboard:
        FServer->Send(MessageElement("<subject>a</subject>", "1") + MessageElement("<subject>b</subject>", "2") +
                      MessageElement("<subject>c</subject>", "3"));
        QTRY_COMPARE(Viewers().size(), 3);
        for (TMForm* Viewer : Viewers())
            QVERIFY(ShownWithoutActivating(Viewer));
        // A viewer fresh from its constructor passes as well, so the hint is set before the native
        // window is made and does not depend on who shows the window. The form owns it and deletes
        // it.
        QVERIFY(ShownWithoutActivating(new TMForm(FForm.get())));
        break;
    case SendAfterServerClosed:
        FServer->Peer->disconnectFromHost();
        QVERIFY(FBoxes->Wait(1));
        // After the close this case goes on like SendNotConnected: the same click, and a second
        // box behind the one about the closed connection.
        Q_FALLTHROUGH();
    case SendNotConnected:
    case SendWithoutTo:
    case SendWithoutToNotConnected:
        Composer->Button1->click();
        break;
    case RefusedLogin:
        FServer->Peer->disconnectFromHost();
        QVERIFY(FBoxes->Wait(1));
        QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
        break;
    case UserDisconnect:
        FForm->DButton->click();
        QVERIFY(FServer->WaitClosed());
        QTest::qWait(50);
        break;
    case Flood: {
        // Fifty more than may be open at once. The limit keeps a flood from covering the screen
        // with windows, and the surplus waits in order instead of being dropped.
        constexpr int Count = TForm1::MaxViewers + 50;
        QByteArray Flood;
        for (int I = 0; I < Count; ++I)
            Flood += MessageElement("<subject>m" + QByteArray::number(I) + "</subject>", "x");
        FServer->Send(Flood);
        QTRY_COMPARE(FForm->WaitingNotes(), 50u);
        QCOMPARE(Viewers().size(), int(TForm1::MaxViewers));
        QTRY_COMPARE(FForm->windowTitle(), "(50) Voxlin - Connected");
        QStringList Seen, Expected;
        // Closing the oldest viewer lets the next waiting message in, so the loop can read all
        // titles from the first place in the list. At I = 48 the 49th viewer is closed, 50 - 49 =
        // 1 message waits, and the title says (1).
        for (int I = 0; I < Count; ++I) {
            Expected << QString("Voxlin Note: m%1").arg(I);
            const QList<TMForm*> Open = Viewers();
            QVERIFY(!Open.isEmpty());
            QVERIFY(Open.size() <= int(TForm1::MaxViewers));
            Seen << Open.first()->windowTitle();
            Open.first()->close();
            // Carries out the deletion of the closed viewer at once, so that its place is free
            // before the next round.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (I == 48)
                QTRY_COMPARE(FForm->windowTitle(), "(1) Voxlin - Connected");
        }
        QCOMPARE(Seen, Expected);
        QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
        break;
    }
    }
    QStringList Shown;
    for (const TBoxRecord& Box : FBoxes->Boxes) {
        Shown << Box.ObjectName + ": " + Box.Text;
        // Every box of the family is captioned with the application's title.
        QCOMPARE(Box.Title, QString::fromStdString(TApplication::Title()));
    }
    QCOMPARE(Shown, boxes);
    if (Composer) {
        // Nothing typed is lost.
        QCOMPARE(Composers(), QList<TNewNote*>{Composer});
        QCOMPARE(Composer->Message->toPlainText(), "half a sen");
        QCOMPARE(Composer->Subject->text(), "Hi");
        QCOMPARE(Composer->To->text(), WithoutTo ? "" : "bob");
        // The focus goes where the user has to act: to To when the recipient is missing, otherwise
        // back into the text.
        if (mend != ViewerKeepsKeyboard) // after the box: the keyboard where the user goes on
            QCOMPARE(Composer->focusWidget(),
                     WithoutTo ? static_cast<QWidget*>(Composer->To) : static_cast<QWidget*>(Composer->Message));
    }
    // In the remaining cases the connection is still up. The group request is the first thing the
    // server receives, so nothing was sent by the click on Send or by the viewers.
    if (Connected && mend != UserDisconnect && mend != RefusedLogin && mend != SendAfterServerClosed) {
        FForm->Button1->click(); // nothing else went out before the group request
        const QByteArray Groups = Reference([](TVoxlin& Engine) { Engine.RequestGroups(); });
        QCOMPARE(FServer->Take(Groups.size()), Groups);
    }
}

void TestUi::tooLargeDropped()
{
    Connect();
    // The message is 4096 bytes and its own tags beyond what the engine may hold, and its end tag
    // comes only with the next line. The engine must drop it while it arrives and find the start
    // of the element behind it.
    const QByteArray Big = "<j type='message'><say>" + QByteArray(TVoxlin::MaxReceiveBuffer + 4096, 'a');
    FServer->Send(Big + "</j>" + MessageElement("<subject>after</subject>", "x"));
    // The longer wait is for several pieces of a large text on a slow computer; the window is
    // expected to stay connected all the while.
    QTRY_COMPARE_WITH_TIMEOUT(Viewers().size(), 1, 20000);
    QCOMPARE(Viewers()[0]->windowTitle(), "Voxlin Note: after");
    QCOMPARE(FForm->windowTitle(), "Voxlin - Connected (a message too large was dropped)");
    QCOMPARE(QString::fromStdString(TApplication::Title()), FForm->windowTitle());
    QVERIFY(FBoxes->Boxes.empty());
    // Composed with the count of messages waiting for a viewer.
    for (std::size_t I = 0; I < TForm1::MaxViewers + 1; ++I)
        FForm->ShowNote("a", "A", "", "", "", "more", "x");
    // One viewer is open from before and MaxViewers + 1 notes are added, so MaxViewers + 2
    // messages share MaxViewers windows and two must wait. The count goes in front of the title
    // and the remark about the dropped message behind it.
    QTRY_COMPARE(FForm->windowTitle(), "(2) Voxlin - Connected (a message too large was dropped)");
    // Once per connection, kept after Disconnect, gone at the next Connect;
    // waiting messages outlive the connection.
    FForm->DButton->click();
    QCOMPARE(FForm->windowTitle(), "(2) Voxlin - Not Connected (a message too large was dropped)");
    FForm->Button5->click();
    QVERIFY(FServer->WaitPeer(2));
    QTRY_COMPARE(FForm->windowTitle(), "(2) Voxlin - Connected");
}

void TestUi::enterConnects_data()
{
    QTest::addColumn<QString>("field");
    // The six fields that belong to the login, and no others: the two roster fields are left out
    // on purpose of the table, and one of them is tried in the test itself.
    for (const char* Field : {"UName", "Password", "NName", "Server", "Priority", "Status"})
        QTest::newRow(Field) << Field;
}

void TestUi::enterConnects()
{
    QFETCH(QString, field);
    FForm->Server->setText(ServerText(*FServer));
    auto* Edit = FForm->findChild<QLineEdit*>(field);
    QVERIFY(Edit);
    QTest::keyClick(Edit, Qt::Key_Return);
    QVERIFY(FServer->WaitPeer());
    QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
    // Return in a roster field must not connect again; the count of connections stays at one.
    QTest::keyClick(FForm->RUsername, Qt::Key_Return); // not a login field
    QTest::qWait(50);
    QCOMPARE(FServer->Connections, 1);
}

void TestUi::composerKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("typed");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("inTo"); // the key goes to To instead of the memo
    // Columns after the modifiers, in order: a message was typed, it is sent, the composer is
    // closed, and the key goes to To.
    QTest::newRow("Ctrl+Return sends")
        << int(Qt::Key_Return) << int(Qt::ControlModifier) << true << true << true << false;
    // The Enter key of the number block has its own key code and brings a modifier of its own, so
    // a check for exactly Ctrl and Return would miss it.
    QTest::newRow("Ctrl+Enter sends")
        << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << true << true << true << false;
    QTest::newRow("Ctrl+Return in To sends")
        << int(Qt::Key_Return) << int(Qt::ControlModifier) << true << true << true << true;
    QTest::newRow("Return is a new line") << int(Qt::Key_Return) << 0 << true << false << false << false;
    // Escape is the close box by keyboard: it closes an empty composer at once and asks when text
    // was typed. In the last row the watcher answers the question with Cancel, so the composer
    // stays.
    QTest::newRow("Escape closes an empty composer") << int(Qt::Key_Escape) << 0 << false << false << true << false;
    QTest::newRow("Escape closes it from To too") << int(Qt::Key_Escape) << 0 << false << false << true << true;
    QTest::newRow("Escape keeps a typed composer") << int(Qt::Key_Escape) << 0 << true << false << false << false;
}

void TestUi::composerKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, typed);
    QFETCH(bool, sent);
    QFETCH(bool, closed);
    QFETCH(bool, inTo);
    Connect();
    FForm->Button3->click();
    // The composer may be deleted by the key under test, so the pointer has to notice that; a
    // plain one would dangle in the checks below.
    QPointer<TNewNote> Composer = Composers().value(0);
    QVERIFY(Composer);
    QApplication::setActiveWindow(Composer);
    Composer->Message->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), Composer->Message);
    if (typed) {
        Composer->To->setText("bob");
        QTest::keyClicks(Composer->Message, "hi");
    }
    QWidget* Target = inTo ? static_cast<QWidget*>(Composer->To) : Composer->Message;
    Target->setFocus();
    QTest::keyClick(Target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Without this the closed composer would still exist, since its deletion is only posted, and
    // the pointer would not be null yet.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(Composer.isNull(), closed);
    if (!closed)
        QCOMPARE(Composer->Message->toPlainText(), key == Qt::Key_Return ? "hi\n" : "hi");
    // What a sent row must put on the wire: the address and the text, with the other fields empty.
    // In the other rows the buffer has to stay empty.
    const QByteArray Note = Reference([](TVoxlin& Engine) { Engine.SendNote("bob", "", "", "", "", "hi"); });
    if (sent)
        QCOMPARE(FServer->Take(Note.size()), Note);
    QTest::qWait(50);
    QVERIFY(FServer->Received.isEmpty());
}

void TestUi::viewerKeys_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("reply");
    QTest::newRow("plain") << "Hi" << "Re: Hi";
    // The prefix is added once only, so a long exchange does not pile it up; the comparison minds
    // the case, and an empty subject still gets it.
    QTest::newRow("already a reply") << "Re: Hi" << "Re: Hi";
    QTest::newRow("empty") << "" << "Re: ";
    QTest::newRow("other case is not a reply") << "re: Hi" << "Re: re: Hi";
}

void TestUi::viewerKeys()
{
    QFETCH(QString, subject);
    QFETCH(QString, reply);
    // The arguments are sender, nickname, ext, thread, priority, subject and text, all in the
    // encoding of the wire. Note that the thread stands before the priority here.
    FForm->ShowNote("alice@example", "Alice", "e1", "t1", "5", ToWire(subject), "text");
    QPointer<TMForm> Viewer = Viewers().value(0);
    QVERIFY(Viewer);
    QApplication::setActiveWindow(Viewer);
    Viewer->Message->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), Viewer->Message);

    QTest::keyClick(Viewer->Message, Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(Composers().size(), 1);
    TNewNote* Composer = Composers()[0];
    // The reply belongs to the form and not to the viewer it came from, so it survives when that
    // viewer is closed.
    QCOMPARE(Composer->parent(), FForm.get());
    QCOMPARE(Composer->To->text(), "alice@example");
    QCOMPARE(Composer->NickName->text(), "Alice");
    QCOMPARE(Composer->Thread->text(), "t1");
    // The thread is taken over so that the answer joins the exchange, but the priority of the
    // message received is not.
    QCOMPARE(Composer->Priority->text(), "");
    QCOMPARE(Composer->Subject->text(), reply);
    QApplication::setActiveWindow(Composer);
    // In a reply the address is already there, so the keyboard starts in the text and not in To as
    // in a new message.
    QTRY_COMPARE(QApplication::focusWidget(), Composer->Message);

    QApplication::setActiveWindow(Viewer);
    QTRY_COMPARE(QApplication::activeWindow(), Viewer.data());
    QTest::keyClick(Viewer->Message, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(Viewer.isNull());
}

void TestUi::rosterLineOpensComposer_data()
{
    QTest::addColumn<bool>("doubleClick");
    QTest::newRow("double-click") << true;
    QTest::newRow("Enter") << false;
}

void TestUi::rosterLineOpensComposer()
{
    QFETCH(bool, doubleClick);
    Connect();
    FServer->Send(Listing + Entries);
    QTRY_COMPARE(FForm->List->count(), 3);
    // The second line, bob in online: neither the first nor the last, so opening the wrong line
    // would show in the address.
    const QModelIndex Bob = FForm->List->model()->index(1, 0);
    if (doubleClick) {
        const QPoint At = FForm->List->visualRect(Bob).center();
        // A real double-click begins with a single click on the same spot, which makes the line
        // current; the event for the second click follows.
        QTest::mouseClick(FForm->List->viewport(), Qt::LeftButton, {}, At);
        QTest::mouseDClick(FForm->List->viewport(), Qt::LeftButton, {}, At);
    } else {
        FForm->List->setFocus();
        FForm->List->setCurrentIndex(Bob);
        QTest::keyClick(FForm->List, Qt::Key_Return);
    }
    QTRY_COMPARE(Composers().size(), 1);
    // The address is the bare name, without the group that the line shows behind it, and the
    // subject stays empty, as this is a new message and no reply.
    QCOMPARE(Composers()[0]->To->text(), "bob");
    QCOMPARE(Composers()[0]->Subject->text(), "");
}

void TestUi::focusRingShows()
{
    // The viewer's and the composer's ring is the main window's.
    FForm->ShowNote("a", "A", "", "", "", "s", "x");
    FForm->Button3->click();
    TMForm* Viewer = Viewers().value(0);
    TNewNote* Composer = Composers().value(0);
    QVERIFY(Viewer && Composer);
    // One button and one text field, in two windows, stand for the controls there; the ring must
    // have the very colour that the main window uses.
    for (auto [Window, Control] : {std::pair<QWidget*, QWidget*>{Viewer, Viewer->Button1},
                                   std::pair<QWidget*, QWidget*>{Composer, Composer->Subject}}) {
        QApplication::setActiveWindow(Window);
        Control->setFocus();
        QTRY_VERIFY(Control->hasFocus());
        const QImage Image = Window->grab().toImage();
        // The ring is drawn by the window outside the control, so the sample points lie on the
        // edge of a rectangle two pixels larger. The pixels of the picture match the window's
        // coordinates only at a scale of one.
        const QRect Around = Control->geometry().adjusted(-2, -2, 2, 2);
        QCOMPARE(Image.pixelColor(Around.bottomLeft()), FocusRingColour);
        QCOMPARE(Image.pixelColor(Around.left(), Around.center().y()), FocusRingColour);
    }

    QApplication::setActiveWindow(FForm.get());
    for (QWidget* Control : std::initializer_list<QWidget*>{FForm->UName, FForm->Button5, FForm->List}) {
        Control->setFocus();
        QTRY_VERIFY(Control->hasFocus());
        const QImage Image = FForm->grab().toImage();
        const QRect Around = Control->geometry().adjusted(-2, -2, 2, 2);
        // Black is the window's background, so any other colour at these points is the ring. Two
        // corners and the middle of one side show that it goes round the control.
        for (const QPoint& At : {Around.topLeft(), Around.bottomRight(), QPoint(Around.left(), Around.center().y())})
            QVERIFY2(Image.pixelColor(At) != QColor(Qt::black), qPrintable(Control->objectName()));
    }
    FForm->UName->setFocus();
    const QImage Image = FForm->grab().toImage();
    const QRect Around = FForm->Button5->geometry().adjusted(-2, -2, 2, 2);
    // The counter-check to the loop above: the same corner of the same button, now without the
    // focus, must be background again.
    QCOMPARE(Image.pixelColor(Around.topLeft()), QColor(Qt::black)); // no ring without the focus
}

void TestUi::serverField_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::newRow("host") << "localhost" << "localhost" << "5222";
    QTest::newRow("IPv4") << "127.0.0.1" << "127.0.0.1" << "5222";
    QTest::newRow("host:port") << "example.org:6000" << "example.org" << "6000";
    // The port is kept as text, so the name of a service is as good as a number; it is looked up
    // later, when the connection is opened.
    QTest::newRow("host:service") << "localhost:xmpp" << "localhost" << "xmpp";
    QTest::newRow("host and an empty port") << "localhost:" << "localhost" << "5222";
    QTest::newRow("[ipv6]:port") << "[::1]:6000" << "::1" << "6000";
    QTest::newRow("[ipv6]") << "[fe80::1%lo]" << "fe80::1%lo" << "5222";
    QTest::newRow("bare IPv6") << "::1" << "::1" << "5222";
    // Several colons without brackets can only be an address, so the last group is not split off
    // as a port: 2001:db8::1:5222 is all host, and the port is the default.
    QTest::newRow("bare IPv6, long") << "2001:db8::1:5222" << "2001:db8::1:5222" << "5222";
    // Brackets count only when they close and nothing but a port follows. Otherwise the text is
    // taken as a host just as it is, and the failure to connect tells the user.
    QTest::newRow("unclosed bracket is a host") << "[::1" << "[::1" << "5222";
    QTest::newRow("text after the bracket is a host") << "[::1]x" << "[::1]x" << "5222";
    QTest::newRow("empty") << "" << "" << "5222";
}

void TestUi::serverField()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(QString, port);
    const TServerAddress Address = ParseServer(ToWire(text), TForm1::DefaultPort);
    QCOMPARE(QString::fromStdString(Address.Host), host);
    QCOMPARE(QString::fromStdString(Address.Port), port);
}

void TestUi::connectsOverIpv6()
{
    TLoopbackServer Six;
    if (!Six.Listen(QHostAddress(QHostAddress::LocalHostIPv6)))
        QSKIP("no IPv6 loopback on this machine");
    for (const QString& Text : {QString("[::1]:%1").arg(Six.Port()), QString("::1")}) {
        FForm->Server->setText(Text);
        FForm->TCP1.SetConnectTimeout(2000);
        FForm->Button5->click();
        // Without a port the address is tried at 5222, where a foreign server might be running, so
        // the row ends with the parsed values and a Disconnect and does not wait for a result.
        if (Text == "::1") { // port 5222: nothing of ours listens there on ::1
            QCOMPARE(FForm->TCP1.Port, "5222");
            QCOMPARE(FForm->TCP1.Host, "::1");
            FForm->DButton->click();
            break;
        }
        QVERIFY(Six.WaitPeer());
        QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
        FForm->DButton->click();
    }
    FBoxes->Boxes.clear();
}

void TestUi::accessibilityWalk()
{
    FForm->ShowNote("alice@example", "Alice", "e1", "t1", "5", "Hi", "text");
    FForm->Button3->click();
    TMForm* Viewer = Viewers().value(0);
    TNewNote* Composer = Composers().value(0);
    QVERIFY(Viewer && Composer);
    // The role tells a screen reader which window is the main one: viewers and composers present
    // themselves as dialogs.
    const struct {
        QWidget* Window;
        QAccessible::Role Role;
    } Windows[] = {{FForm.get(), QAccessible::Window}, {Viewer, QAccessible::Dialog}, {Composer, QAccessible::Dialog}};
    for (const auto& [Window, Role] : Windows) {
        QAccessibleInterface* Top = QAccessible::queryAccessibleInterface(Window);
        QVERIFY(Top);
        QCOMPARE(Top->role(), Role);
        // The window's accessible name is its title as it stands, so a screen reader says whether
        // the client is connected.
        QCOMPARE(Top->text(QAccessible::Name), Window->windowTitle());
        QSet<QObject*> Walked;
        QHash<QString, QList<QAccessibleInterface*>> ByName;
        for (int I = 0; I < Top->childCount(); ++I) {
            QAccessibleInterface* Child = Top->child(I);
            const QString Name = Child->text(QAccessible::Name);
            const QString Control = Child->object()->objectName();
            QVERIFY2(!Name.isEmpty(), qPrintable(Control));
            // Client is the role Qt gives to a widget it knows nothing about; a control with that
            // role would be announced without saying what it is.
            QVERIFY2(Child->role() != QAccessible::Client, qPrintable(Control));
            if (qobject_cast<TBevel*>(Child->object()))
                QCOMPARE(Child->role(), QAccessible::Separator);
            if (auto* Value = qobject_cast<TValueLabel*>(Child->object())) {
                QCOMPARE(Child->role(), QAccessible::StaticText);
                QCOMPARE(Child->text(QAccessible::Value), Value->Value());
                // A value label is read as caption and value in one, for example From:
                // alice@example, and as the caption alone when it is empty, without a blank at the
                // end.
                QCOMPARE(Child->text(QAccessible::Name), Value->Value().isEmpty()
                                                             ? Value->accessibleName()
                                                             : Value->accessibleName() + " " + Value->Value());
            }
            Walked << Child->object();
            ByName[Name] << Child;
        }
        // The walk must reach every control the window really has. Windows are left out, since the
        // viewer and the composer are children of the form but have their own place in the tree.
        for (QWidget* Control : Window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!Control->isWindow())
                QVERIFY2(Walked.contains(Control), qPrintable(Control->objectName()));
        // A name is shared only by a caption and the one control it labels.
        for (auto Group = ByName.cbegin(); Group != ByName.cend(); ++Group) {
            if (Group->size() == 1)
                continue;
            QVERIFY2(Group->size() == 2, qPrintable(Group.key()));
            auto* Caption = qobject_cast<QLabel*>((*Group)[0]->object());
            auto* Other = qobject_cast<QLabel*>((*Group)[1]->object());
            // Either of the two may be the caption, as the order of the children is not fixed; one
            // has to name the other as its buddy.
            const bool Labels = (Caption && Caption->buddy() == (*Group)[1]->object()) ||
                                (Other && Other->buddy() == (*Group)[0]->object());
            QVERIFY2(Labels, qPrintable(Group.key()));
            // The one that is not the caption: it must carry a label relation, which is how
            // assistive tools learn that the two belong together.
            QAccessibleInterface* Labelled = Caption && Caption->buddy() ? (*Group)[1] : (*Group)[0];
            QVERIFY2(!Labelled->relations(QAccessible::Label).isEmpty(), qPrintable(Group.key()));
        }
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(FForm->SText)->text(QAccessible::Value), "<unknown>");
}

void TestUi::viewerReading()
{
    // U+202E turns the direction of what follows, so that the text would read as an address of a
    // bank when shown as it is. The marks make the character visible instead of letting it act.
    const QString Spoof = QString::fromUtf8("moc.knab\xe2\x80\xae" "echo"); // U+202E inside
    const QString LongSubject = QString("subject ").repeated(40).trimmed();
    QString Text;
    for (int I = 0; I < 400; ++I)
        Text += QString("line %1\n").arg(I);
    FForm->ShowNote(ToWire(Spoof), "Al\r\nice", "e1", "t1", "5", ToWire(LongSubject), ToWire(Text));
    TMForm* Viewer = Viewers().value(0);
    QVERIFY(Viewer);
    QApplication::processEvents();

    // Identifiers show their marks on one line; copying gives the original.
    QCOMPARE(Viewer->From->text(), ShownIdentifier(Spoof));
    QVERIFY(Viewer->From->text().contains("<U+202E>"));
    // The line break in the nickname becomes two marks; the height below two lines confirms that
    // the label did not break.
    QCOMPARE(Viewer->Nick->text(), "Al<U+000D><U+000A>ice");
    QVERIFY(Viewer->Nick->height() < 2 * Viewer->Nick->fontMetrics().height());
    QVERIFY(Viewer->From->textInteractionFlags() & Qt::TextSelectableByMouse);
    Viewer->From->setSelection(0, int(Viewer->From->text().size()));
    Viewer->From->CopySelection();
    QCOMPARE(QGuiApplication::clipboard()->text(), Spoof);
    // The shown text begins with an invisible isolating character, so the first letter stands at
    // position 1, and eight characters from there are moc.knab. A selection is translated back to
    // the part of the value it stands for.
    Viewer->From->setSelection(1, 8);
    QCOMPARE(Viewer->From->SelectedValue(), "moc.knab");

    // A value too long for its label ends in "…" and shows in full as a tooltip.
    QVERIFY(Viewer->Subject->text().endsWith(QChar(0x2026)));
    QVERIFY(Viewer->Subject->width() <= TMForm::ValueWidth);
    QVERIFY(Viewer->Subject->x() + Viewer->Subject->width() <= Viewer->width());
    QCOMPARE(Viewer->Subject->toolTip(), LongSubject);
    Viewer->Subject->setSelection(0, int(Viewer->Subject->text().size()));
    // The selection runs through the ellipsis and so to the end of the value; what is copied is
    // the whole subject of 319 characters, not the shortened text.
    QCOMPARE(Viewer->Subject->SelectedValue(), LongSubject);
    // A value that fits has no tooltip, as it would only repeat the label.
    QCOMPARE(Viewer->Ext->toolTip(), "");

    // The viewer opens at the start of the message, which is kept whole.
    QCOMPARE(Viewer->Message->verticalScrollBar()->value(), 0);
    QVERIFY(Viewer->Message->verticalScrollBar()->maximum() > 0);
    QCOMPARE(Viewer->Message->textCursor().position(), 0);
    QCOMPARE(Viewer->Message->Text(), Text);

    // Any other value, and the title, keep to one line as well.
    FForm->ShowNote("a", "A", "", "t\x1b", "", "one\r\ntwo", "x");
    TMForm* Second = Viewers().value(1);
    QVERIFY(Second);
    QCOMPARE(Second->windowTitle(), "Voxlin Note: one<U+000D><U+000A>two");
    QCOMPARE(Second->Subject->text(), "one<U+000D><U+000A>two");
    // The marks belong to the display only; the value keeps its two characters of line break.
    QCOMPARE(Second->Subject->Value(), "one\r\ntwo");
    QCOMPARE(Second->Thread->text(), "t<U+001B>");
}

void TestUi::smallMends()
{
    // The first focus in Username selects its text: typing replaces it.
    QApplication::setActiveWindow(FForm.get());
    QTRY_COMPARE(QApplication::focusWidget(), FForm->UName);
    // No click and no selection by the test: if the preset text were not selected, the name would
    // be typed into or behind it.
    QTest::keyClicks(FForm->UName, "alice");
    QCOMPARE(FForm->UName->text(), "alice");

    // Right-to-left paragraphs align right in the viewer's and the composer's memo.
    const QString Hebrew = QString::fromUtf8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d");
    FForm->ShowNote("a", "A", "", "", "", "s", ToWire("left\n" + Hebrew));
    FForm->Button3->click();
    TNewNote* Composer = Composers().value(0);
    QVERIFY(Composer);
    Composer->Message->setPlainText("left\n" + Hebrew);
    for (QPlainTextEdit* Memo : {static_cast<QPlainTextEdit*>(Viewers().value(0)->Message), Composer->Message}) {
        // Painting makes the document lay out its lines; without it the positions asked for below
        // might not exist yet.
        Memo->window()->grab(); // painted
        const QTextBlock Left = Memo->document()->firstBlock();
        const QTextBlock Right = Memo->document()->lastBlock();
        QVERIFY(Left != Right);
        QCOMPARE(Right.textDirection(), Qt::RightToLeft);
        const QTextLine Line = Right.layout()->lineAt(0);
        // The line starts at x and is as wide as its text, so x plus the width is its right end,
        // which must lie within two pixels of the full width. The message gives the three numbers
        // if it does not.
        QVERIFY2(Line.x() + Line.naturalTextWidth() > Line.width() - 2,
                 qPrintable(QString("%1 + %2 of %3").arg(Line.x()).arg(Line.naturalTextWidth()).arg(Line.width())));
        QVERIFY(Left.layout()->lineAt(0).x() < 10);
        // The cursor at the start of the paragraph stands at its right end.
        Memo->setTextCursor(QTextCursor(Right));
        // In a right-to-left paragraph the first position is on the right, so the cursor must
        // stand in the right half although it is at the start of the text.
        QVERIFY(Memo->cursorRect().left() > Memo->viewport()->width() / 2);
    }
}

void TestUi::hostileValues_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("shown"); // the subject label's text, and the title's after "Voxlin Note: "
    const QString Long = QString("x").repeated(500000);
    // The expected text is wrapped in U+2068 and U+2069, which isolate it, so that its direction
    // cannot spill over into the title around it. The override and the CR show as marks.
    QTest::newRow("an override reverses nothing")
        << QString::fromUtf8("\xe2\x80\xae" "gnp.exe\r")
        << QString::fromUtf8("\xe2\x81\xa8<U+202E>gnp.exe<U+000D>\xe2\x81\xa9");
    QTest::newRow("right-to-left letters are isolated")
        << QString::fromUtf8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 1")
        << QString::fromUtf8("\xe2\x81\xa8\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 1\xe2\x81\xa9");
    QTest::newRow("a plain subject shows as it is") << "Hello" << "Hello";
    // An empty second column tells the test that the text is too long to be compared in full and
    // that only the limits count.
    QTest::newRow("500 kB") << Long << QString();
}

void TestUi::hostileValues()
{
    QFETCH(QString, subject);
    QFETCH(QString, shown);
    // Every label of a hostile server's message at once, each as long as the subject.
    const std::string Value = ToWire(subject);
    QElapsedTimer Opening;
    Opening.start();
    FForm->ShowNote(Value, Value, Value, Value, Value, Value, "x");
    TMForm* Viewer = Viewers().value(0);
    QVERIFY(Viewer);
    QApplication::processEvents();
    for (TValueLabel* Label : {Viewer->From, Viewer->Nick, Viewer->Ext, Viewer->Thread, Viewer->Priority,
                               Viewer->Subject}) {
        QCOMPARE(Label->Value(), subject); // kept whole, to copy
        // The limit is on the value's characters; the three on top leave room for the ellipsis and
        // the two isolating characters.
        QVERIFY(Label->text().size() <= TValueLabel::MaxShownChars + 3);
        QVERIFY(Label->toolTip().size() <= TValueLabel::MaxTipChars + 3);
        QVERIFY(Label->width() <= TMForm::ValueWidth);
    }
    if (shown.isEmpty()) {
        // Measuring or marking all 500000 characters for each label would make the window slow to
        // open; half a second for everything holds only if the work stops at the limits.
        QVERIFY2(Opening.elapsed() < 500, qPrintable(QString::number(Opening.elapsed())));
        QVERIFY(Viewer->Subject->text().endsWith(QChar(0x2026)));
        // The fixed part of the title has 13 characters, and with the ellipsis and the isolating
        // characters it stays below the 20 allowed here.
        QVERIFY(Viewer->windowTitle().size() < TValueLabel::MaxShownChars + 20);
        Viewer->Subject->setSelection(0, int(Viewer->Subject->text().size()));
        // Selecting through the ellipsis stands for the rest of the value, so all 500000
        // characters can be copied although only the first part is shown.
        QCOMPARE(Viewer->Subject->SelectedValue(), subject); // through the end of the value
        return;
    }
    QCOMPARE(Viewer->Subject->text(), shown);
    QCOMPARE(Viewer->windowTitle(), "Voxlin Note: " + shown);
    Viewer->Subject->setSelection(0, int(shown.size()));
    QCOMPARE(Viewer->Subject->SelectedValue(), subject);
}

void TestUi::memoCuts_data()
{
    QTest::addColumn<QString>("line");
    constexpr qsizetype Max = TMessageMemo::MaxBlockChars;
    // Twelve characters a round, with five rounds on top of the three full blocks, so no block
    // ends at the limit by chance and the last is a short one.
    QTest::newRow("words: cut after a blank") << QString("lorem ipsum ").repeated(3 * Max / 12 + 5);
    // Each round is three UTF-16 units, a letter and a surrogate pair, so the limit can fall
    // between the halves of a pair, where the memo must cut earlier.
    QTest::newRow("no blank, pairs: never inside a pair")
        << QString::fromUtf8("a\xf0\x9f\x98\x80").repeated(Max); // a U+1F600 a U+1F600 ...
    QTest::newRow("no blank, clusters: never inside a cluster")
        << QString::fromUtf8("e\xcc\x81\xcc\xa3").repeated(Max); // e with two combining marks
    // No cut outside the cluster is possible here, so the memo has to give up that rule and fall
    // back on the next one, or it would have a block without a limit.
    QTest::newRow("one endless cluster: between code points")
        << QString("e") + QString::fromUtf8("\xcc\x81").repeated(3 * Max);
    QTest::newRow("right to left") << QString::fromUtf8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d ").repeated(Max);
    // The edge of the rule: a line that just fits must stay in one block and gain no empty one
    // behind it.
    QTest::newRow("exactly one block") << QString("x").repeated(Max);
}

void TestUi::memoCuts()
{
    QFETCH(QString, line);
    TMessageMemo Memo;
    const QString Text = "first\n" + line + "\nlast";
    // The line stands between two short ones, so that a cut made for length can be told apart from
    // a line end of the text itself.
    Memo.AppendLines(Text);
    QCOMPARE(Memo.Text(), Text);
    QString Joined;
    int Cuts = 0;
    for (QTextBlock Block = Memo.document()->begin(); Block.isValid(); Block = Block.next()) {
        const QString Part = Block.text();
        QVERIFY(Part.size() <= TMessageMemo::MaxBlockChars);
        // A block that begins with a low surrogate would mean that the character before it was
        // torn in two; an empty block would mean a cut that gained nothing.
        QVERIFY(!Part.isEmpty() && !Part.front().isLowSurrogate());
        // Only blocks that end in a cut are looked at. The last piece of the line has the line
        // last behind it, and the first line is no piece at all.
        if (line.contains(' ') && Block.next().isValid() && Block.next().text() != "last" && Part != "first")
            QCOMPARE(Part.back(), QChar(' '));
        // Each cluster begins with e, so a piece that starts with anything else was cut inside
        // one.
        if (line.startsWith(QString::fromUtf8("e\xcc\x81\xcc\xa3")) && Part != "first" && Part != "last")
            QCOMPARE(Part.front(), QChar('e'));
        Joined += Part;
        Joined += '\n';
        ++Cuts;
    }
    // Blocks of at most MaxBlockChars, as few as the cuts allow.
    const qsizetype Fewest = (line.size() + TMessageMemo::MaxBlockChars - 1) / TMessageMemo::MaxBlockChars;
    QVERIFY(Cuts - 2 >= Fewest && Cuts - 2 <= 2 * Fewest);
    // The pieces are joined with a line feed after each, so both sides lose their line feeds and
    // the rest must be equal, character for character.
    QCOMPARE(QString(Joined).remove('\n'), QString(Text).remove('\n'));
    Memo.selectAll();
    Memo.copy();
    // The clipboard must have the line in one piece again, with only the line ends that the text
    // itself has.
    QCOMPARE(QGuiApplication::clipboard()->text(), Text);
    QCOMPARE(Memo.TextBetween(0, 5), "first");
}

void TestUi::longLineViewer()
{
    Connect();
    QByteArray Line;
    // A round is 20 bytes on the wire, among them one three-byte character and one entity. The
    // loop stops at 52429 rounds or 1048580 bytes, just over a megabyte in a single line.
    while (Line.size() < 1024 * 1024)
        Line += "word\xe2\x82\xac" "and&amp;more ";
    FServer->Send(MessageElement("<subject>long</subject>", Line));
    QTRY_COMPARE_WITH_TIMEOUT(Viewers().size(), 1, 20000);
    TMForm* Viewer = Viewers()[0];
    // From here on the text is what the viewer should hold after parsing, with the entity replaced
    // by its character.
    Line.replace("&amp;", "&");
    const QString Expected = QString::fromUtf8(Line);
    QCOMPARE(Viewer->Message->Text(), Expected);
    QCOMPARE(Viewer->Message->toPlainText(), Expected); // the cuts are not part of the text
    // More blocks than the length divided by the limit: proof that the line was really cut, as
    // without cuts there would be a single block.
    QVERIFY(Viewer->Message->document()->blockCount() > Expected.size() / TMessageMemo::MaxBlockChars);
    // Painting a megabyte as one line would lay out all of it; with the blocks, the visible ones
    // are enough.
    QVERIFY(Viewer->grab().width() > 0); // lays out and paints what shows
    Viewer->Message->selectAll();
    Viewer->Message->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), Expected);
    QCOMPARE(Viewer->Message->verticalScrollBar()->value(), 0);
}

// The windows need the application object, and TApplication also keeps the title the tests
// compare, so it takes the place of the main that Qt Test would supply. It is made before the test
// object and goes after it, as widgets must not outlive the application.
int main(int argc, char** argv)
{
    TApplication App(argc, argv);
    TestUi Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "tst_ui.moc"
