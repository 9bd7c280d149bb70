// Notifications of unseen messages, the attention hint and the resume from
// suspend, on a real X display (Xvfb with openbox, which shows the attention
// state) and a private session bus
// (dbus-run-session) on which python3-dbusmock stands in for the desktop's
// notification service and for logind, recording every call in a log.
#include "Loopback.h"
#include "TNotifier.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The address is From in lower case, so two messages with the same From count as one sender:
// "Alice" gives alice@example. The arguments go into the XML as they are, without escaping.
QByteArray Message(const QByteArray& From, const QByteArray& Subject, const QByteArray& Say)
{
    return "<j type='message'><from name='" + From + "'>" + From.toLower() + "@example</from><subject>" + Subject +
           "</subject><say>" + Say + "</say></j>";
}

// Blocks for a round trip to the X server. The second argument 0 of the request creates the atom
// if it does not exist yet. XCB hands the reply over to the caller, hence the free; a failed
// request gives XCB_ATOM_NONE.
xcb_atom_t Atom(xcb_connection_t* Connection, const char* Name)
{
    xcb_intern_atom_reply_t* Reply =
        xcb_intern_atom_reply(Connection, xcb_intern_atom(Connection, 0, std::strlen(Name), Name), nullptr);
    const xcb_atom_t Value = Reply ? Reply->atom : XCB_ATOM_NONE;
    std::free(Reply);
    return Value;
}

// Qt's own X connection, which Qt keeps owning, so callers must not close it. The native interface
// exists only on the xcb platform, and only while the application object lives.
xcb_connection_t* Display()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// Whether the window manager shows Window as asking for attention.
bool Urgent(QWidget* Window)
{
    xcb_connection_t* Connection = Display();
    const xcb_atom_t Demands = Atom(Connection, "_NET_WM_STATE_DEMANDS_ATTENTION");
    // Reads up to 32 four-byte units, which means up to 32 atoms. A window without the property
    // still gets a reply, with length 0, so the loop does not run and the answer is false.
    xcb_get_property_reply_t* Reply = xcb_get_property_reply(
        Connection,
        xcb_get_property(Connection, 0, Window->winId(), Atom(Connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32),
        nullptr);
    bool Set = false;
    if (Reply) {
        const auto* Atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(Reply));
        // The value length is in bytes and an atom takes four: a reply of 8 bytes holds two atoms.
        for (int I = 0; I < xcb_get_property_value_length(Reply) / 4; ++I)
            Set = Set || Atoms[I] == Demands;
    }
    std::free(Reply);
    return Set;
}

// A window of another program's, made active through the window manager,
// so that no window of the client is.
class TOtherWindow {
public:
    // Creates the window with bare XCB calls, so Qt has no widget for it and
    // QApplication::activeWindow() becomes null once it is active. Activation is only requested
    // here; the caller has to wait for it.
    TOtherWindow()
    {
        xcb_connection_t* Connection = Display();
        const xcb_screen_t* Screen = xcb_setup_roots_iterator(xcb_get_setup(Connection)).data;
        FWindow = xcb_generate_id(Connection);
        xcb_create_window(Connection, XCB_COPY_FROM_PARENT, FWindow, Screen->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, Screen->root_visual, 0, nullptr);
        xcb_map_window(Connection, FWindow);
        xcb_client_message_event_t Event{};
        Event.response_type = XCB_CLIENT_MESSAGE;
        Event.format = 32;
        Event.window = FWindow;
        Event.type = Atom(Connection, "_NET_ACTIVE_WINDOW");
        Event.data.data32[0] = 2; // from a pager: always honoured
        // The event goes to the root window with the substructure masks because the window manager
        // listens there; sent to the window itself, the request would not reach it.
        xcb_send_event(Connection, 0, Screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&Event));
        // XCB buffers requests, so without the flush they could stay unsent while the test waits
        // for the focus to change.
        xcb_flush(Connection);
    }
    // Needs the application's X connection, so the object must be gone before the QApplication is.
    ~TOtherWindow()
    {
        xcb_destroy_window(Display(), FWindow);
        xcb_flush(Display());
    }

private:
    xcb_window_t FWindow;
};

// One python3-dbusmock service; its log holds one line per call.
class TMock {
public:
    // Returns true once Name is on the bus, not merely when the process runs: Python needs time to
    // start, and a call made before that would find no service. Gives up after 10 seconds.
    bool Start(const QStringList& Arguments, const QString& Name, bool System)
    {
        FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProcess.start(QStringLiteral("/usr/bin/python3"),
                       QStringList{"-m", "dbusmock", "-l", LogPath()} + Arguments);
        QDBusConnection Bus = System ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
        return FProcess.waitForStarted() &&
               QTest::qWaitFor([&] { return Bus.interface()->isServiceRegistered(Name).value(); }, 10000);
    }
    // Waits up to 3 seconds for the process to end, so that it can release its bus name before a
    // successor is started.
    ~TMock()
    {
        FProcess.terminate();
        FProcess.waitForFinished(3000);
    }
    QString LogPath() const { return FDir.filePath("log"); }
    // The logged calls of Method since the last Mark.
    QStringList Calls(const QString& Method) const
    {
        // A log that cannot be opened counts as no calls, so callers can poll before the service
        // has written anything.
        QFile Log(LogPath());
        QStringList Found;
        if (!Log.open(QIODevice::ReadOnly))
            return Found;
        Log.seek(FMark);
        for (const QByteArray& Line : Log.readAll().split('\n')) {
            const QString Text = QString::fromUtf8(Line);
            // A line is a time stamp, the method and its arguments. For "123.4 Notify 0" Space is
            // 5, the method starts at 6 and the arguments at 5 + 2 + 6 = 13. The blank required
            // after Method keeps longer names with the same beginning out.
            const int Space = Text.indexOf(' ');
            if (Space > 0 && Text.mid(Space + 1).startsWith(Method + ' '))
                Found << Text.mid(Space + 2 + Method.size());
        }
        return Found;
    }
    void Mark() { FMark = QFileInfo(LogPath()).size(); }

private:
    // Declared before the process, so it is destroyed after it and the log's directory outlasts
    // the program writing there.
    QTemporaryDir FDir;
    QProcess FProcess;
    qint64 FMark = 0;
};

// Makes a mock send a signal by calling EmitSignal on its control interface. Signature holds the
// D-Bus types of Arguments, for example "us" for an unsigned id and a string. The call blocks for
// the reply; an error reply or a missing service gives false.
bool EmitSignal(bool System, const QString& Path, const QString& Interface, const QString& Name,
                const QString& Signature, const QVariantList& Arguments)
{
    QDBusMessage Call = QDBusMessage::createMethodCall(
        System ? "org.freedesktop.login1" : "org.freedesktop.Notifications", Path, "org.freedesktop.DBus.Mock",
        "EmitSignal");
    QVariantList Wrapped;
    for (const QVariant& Argument : Arguments)
        Wrapped << QVariant::fromValue(QDBusVariant(Argument));
    Call << Interface << Name << Signature << Wrapped;
    return (System ? QDBusConnection::systemBus() : QDBusConnection::sessionBus()).call(Call).type() ==
           QDBusMessage::ReplyMessage;
}

} // namespace

// Selects the steps notifications() takes for a row; the metatype declaration below lets it be a
// column's type.
enum TCase { Inactive, Active, SameSenderTwice, AtLogin, ReadCloses, ClickActivates, SwitchedOff };
Q_DECLARE_METATYPE(TCase)

class TestNotify : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void notifications_data();
    void notifications();
    void resumeReplacesConnection();
    void noBus();

private:
    void Connect(bool Quiet = true);
    QList<TMForm*> Viewers() const;

    // Stays null when there is no session bus, which is how notifications() knows to skip.
    std::unique_ptr<TMock> FNotifications;
    // One instance serves the whole run, unlike the notification service, and it is null without a
    // session bus.
    std::unique_ptr<TMock> FLogind;
    std::unique_ptr<TLoopbackServer> FServer;
    std::unique_ptr<TForm1> FForm;
};

void TestNotify::initTestCase()
{
    // Returning early leaves FLogind null, so the tests that need it skip while noBus() can still
    // run.
    if (!QDBusConnection::sessionBus().isConnected())
        return;
    FLogind = std::make_unique<TMock>();
    QVERIFY(FLogind->Start({"-t", "logind", "--system"}, "org.freedesktop.login1", true));
}

void TestNotify::cleanupTestCase()
{
    FNotifications.reset();
    FLogind.reset();
}

void TestNotify::init()
{
    // A fresh service for each case: its ids count from 1.
    FNotifications.reset();
    if (QDBusConnection::sessionBus().isConnected()) {
        // The old service's name must be gone first; otherwise Start could take it for the new
        // one's and return too early.
        QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"));
        FNotifications = std::make_unique<TMock>();
        // The capabilities parameter makes the mock announce support for body text and actions.
        QVERIFY(FNotifications->Start({"-t", "notification_daemon", "-p", R"({"capabilities": "body actions"})"},
                                      "org.freedesktop.Notifications", false));
    }
    FServer = std::make_unique<TLoopbackServer>();
    QVERIFY(FServer->Listen());
}

void TestNotify::cleanup()
{
    // The form goes before the server it is connected to. Removing the variable keeps the
    // switched-off row from affecting later tests.
    FForm.reset();
    FServer.reset();
    qunsetenv(TNotifier::SwitchVariable);
}

// Builds a fresh form and connects it through its own widgets. With Quiet it also waits until
// messages no longer count as mail kept from before the login; the kept-mail row passes false, so
// that its three messages fall within that time.
void TestNotify::Connect(bool Quiet)
{
    FForm = std::make_unique<TForm1>();
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    FForm->Server->setText(QStringLiteral("127.0.0.1:%1").arg(FServer->Port()));
    FForm->Button5->click();
    QVERIFY(FServer->WaitPeer());
    QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
    if (Quiet) // past the time of the mail kept for the user
        QTest::qWait(TForm1::QuietAfterConnect + 100);
}

// Closed viewers may still exist as children of the form, so only visible ones count. The tests
// take first() as the viewer of the earliest message.
QList<TMForm*> TestNotify::Viewers() const
{
    QList<TMForm*> Open;
    for (TMForm* Viewer : FForm->findChildren<TMForm*>())
        if (Viewer->isVisible())
            Open << Viewer;
    return Open;
}

void TestNotify::notifications_data()
{
    QTest::addColumn<TCase>("which");
    QTest::addColumn<QStringList>("notify"); // the logged Notify calls, in order
    QTest::addColumn<int>("closed");         // CloseNotification calls
    const QString Hints = R"({"category": "im.received", "desktop-entry": "voxlin"} -1)";
    // The logged arguments in order: application, id to replace, icon, summary, body, actions as
    // key and label, hints and timeout. Id 0 asks for a new notification; -1 leaves the timeout to
    // the service.
    const QString First = R"("Voxlin" 0 "voxlin" "Alice: Hi" "hello & bye" ["default", "Open"] )" + Hints;
    QTest::newRow("message while inactive") << Inactive << QStringList{First} << 0;
    QTest::newRow("message while a window is active") << Active << QStringList{} << 0;
    // The second call names id 1, which the fresh service gave to the first, so the new text takes
    // the old one's place.
    QTest::newRow("the same sender again replaces")
        << SameSenderTwice
        << QStringList{First, R"("Voxlin" 1 "voxlin" "Alice: Again" "more" ["default", "Open"] )" + Hints} << 0;
    // Three messages from two senders make a single call, with no body and no action.
    QTest::newRow("kept mail at login: one summary")
        << AtLogin << QStringList{R"("Voxlin" 0 "voxlin" "3 messages" "" [] )" + Hints} << 0;
    QTest::newRow("reading the viewer closes it") << ReadCloses << QStringList{First} << 1;
    QTest::newRow("a click activates the sender's oldest viewer") << ClickActivates << QStringList{First} << 1;
    QTest::newRow("switched off") << SwitchedOff << QStringList{} << 0;
}

void TestNotify::notifications()
{
    QFETCH(TCase, which);
    QFETCH(QStringList, notify);
    QFETCH(int, closed);
    if (!FNotifications)
        QSKIP("no session bus");
    // Has to be set before Connect creates the form and with it the notifier.
    if (which == SwitchedOff)
        qputenv(TNotifier::SwitchVariable, "off");
    Connect(which != AtLogin);
    QCOMPARE(FForm->Notifier()->Enabled(), which != SwitchedOff);
    std::unique_ptr<TOtherWindow> Other;
    if (which == Active) {
        FForm->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), FForm.get());
    } else {
        // Takes the focus from the client and holds it until the end of the function, or until a
        // viewer is activated.
        Other = std::make_unique<TOtherWindow>();
        QTRY_COMPARE(QApplication::activeWindow(), nullptr);
    }
    if (which == AtLogin) {
        // Sent in one piece right after connecting, so that all three arrive within the quiet
        // time.
        FServer->Send(Message("Alice", "one", "1") + Message("Bob", "two", "2") + Message("Alice", "three", "3"));
        QTRY_COMPARE(Viewers().size(), 3);
    } else {
        FServer->Send(Message("Alice", "Hi", "hello & bye"));
        QTRY_COMPARE(Viewers().size(), 1);
    }
    TMForm* Viewer = Viewers().first();
    QCOMPARE(Viewer->accessibleDescription(), which == AtLogin ? "Message from Alice: one" : "Message from Alice: Hi");
    // The attention hint depends only on whether a window of the client is active: it is expected
    // in the switched-off row too.
    QTRY_COMPARE(Urgent(Viewer), which != Active);
    if (which == SameSenderTwice) {
        // Waits for the first notification, so that the second message finds one to replace and
        // the log order is fixed.
        QTRY_COMPARE(FNotifications->Calls("Notify").size(), 1);
        FServer->Send(Message("Alice", "Again", "more"));
        QTRY_COMPARE(Viewers().size(), 2);
    }
    // An empty log matches an empty expectation at once, so time must pass first for an unwanted
    // call to show up.
    if (notify.isEmpty())
        QTest::qWait(TForm1::QuietAfterConnect + 200);
    QTRY_COMPARE_WITH_TIMEOUT(FNotifications->Calls("Notify"), notify, 5000);
    if (which == ReadCloses) {
        Viewer->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), Viewer);
        QVERIFY(!Urgent(Viewer)); // the hint ends when the viewer is activated
    }
    if (which == ClickActivates) {
        // Plays the user's click: id 1 is this row's only notification, and "default" is the
        // action key it was sent with.
        QVERIFY(EmitSignal(false, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "ActionInvoked", "us", {1u, QStringLiteral("default")}));
        QTRY_COMPARE(QApplication::activeWindow(), Viewer);
    }
    // Compares the count first and then the argument: the one notification closed must be id 1.
    QTRY_COMPARE(FNotifications->Calls("CloseNotification").size(), closed);
    if (closed)
        QCOMPARE(FNotifications->Calls("CloseNotification"), QStringList{"1"});
}

void TestNotify::resumeReplacesConnection()
{
    if (!FLogind)
        QSKIP("no session bus");
    // No notification is tested here, so there is no need to sit out the quiet time.
    Connect(false);
    // The roster answer is what brings the form to Established(), which the test requires before
    // it sends the sleep signals.
    FServer->Send("<j type='roster'><group name='online'/></j>");
    QTRY_VERIFY(FForm->Established());
    QVERIFY(EmitSignal(true, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       {true}));
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong
    // reconnect time to appear.
    QTest::qWait(100);
    QCOMPARE(FServer->Connections, 1); // going to sleep changes nothing
    QVERIFY(EmitSignal(true, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       {false}));
    // PrepareForSleep carries true before the suspend and false after it; only the latter must
    // lead to a second connection.
    QVERIFY(FServer->WaitPeer(2));
    QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
}

void TestNotify::noBus()
{
    // The counterpart of the tests above: it needs a run without a session bus, where those skip.
    if (QDBusConnection::sessionBus().isConnected())
        QSKIP("run with no session bus");
    Connect(true);
    QVERIFY(!FForm->Notifier()->Enabled());
    FServer->Send(Message("Alice", "Hi", "hello"));
    QTRY_COMPARE(Viewers().size(), 1);
    // Two messages from one sender still open two viewers, though there is no notifier to tell.
    FServer->Send(Message("Alice", "Again", "more"));
    QTRY_COMPARE(Viewers().size(), 2);
    Viewers().first()->close();
    QTRY_COMPARE(Viewers().size(), 1);
    // A missing bus must not bring up a modal dialog, which would block the user.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// The application is created by hand because the bus address has to be in the environment before
// the system bus is first used; QDBusConnection opens that connection once and keeps it.
int main(int argc, char** argv)
{
    // logind's stand-in lives on the private session bus too.
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", qgetenv("DBUS_SESSION_BUS_ADDRESS"));
    QApplication App(argc, argv);
    TestNotify Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "tst_notify.moc"
