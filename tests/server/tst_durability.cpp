// The server as a process over loopback: what it keeps survives a kill, the
// name rules at login, the password throttle, mail to a user who has no
// account, and the database options.
#include "Peer.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {
bool LogIn(TPeer& Peer, quint16 Port)
{
    Peer.Open(Port);
    return WaitFor([&] { return Peer.Settled(); }) && Peer.HasEcho();
}

bool MakeAccount(const std::string& User, const std::string& Password, quint16 Port)
{
    TPeer P(User, Password);
    return LogIn(P, Port) && P.Voxlin.Logout() && WaitFor([&] { return P.Closed(); });
}
} // namespace

class TDurabilityTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void nothingAcceptedIsLost_data();
    void nothingAcceptedIsLost();
    void nameRulesAtLogin_data();
    void nameRulesAtLogin();
    void lookAlikesAfterRestart();
    void mailFindsTheAccountUnderAnyCase();
    void mailToUnknownUser();
    void wrongPasswordsThrottleOneAccount();
    void databaseOptions();

private:
    TServer FServer;
    QTemporaryDir FDir;
};

void TDurabilityTest::initTestCase()
{
    QVERIFY(FDir.isValid());
    QVERIFY(FServer.Start());
    QVERIFY(MakeAccount("Walter", "pw-walter", FServer.Port()));
    for (const char* User : {"alice", "bob", "paypal", "william"})
        QVERIFY(MakeAccount(User, std::string("pw-") + User, FServer.Port()));
}

void TDurabilityTest::nothingAcceptedIsLost_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGKILL") << int(SIGKILL);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TDurabilityTest::nothingAcceptedIsLost()
{
    QFETCH(int, signal);
    constexpr int K = 100; // one sender's share of a mailbox
    const QString File = FDir.path() + "/" + QTest::currentDataTag() + ".db";
    const QStringList Arguments{"--listen", "127.0.0.1", "--port", "0", "--database", File};
    {
        TServer Server;
        QVERIFY(Server.Start(Arguments));
        QVERIFY(MakeAccount("reader", "pw-r", Server.Port()));
        TPeer Sender("sender", "pw-s");
        QVERIFY(LogIn(Sender, Server.Port()));
        Sender.Voxlin.AddToRoster("work", "reader");
        for (int I = 1; I <= K; ++I)
            Sender.Voxlin.SendNote("reader", "", "t" + std::to_string(I), "", std::to_string(I), "text");
        // Once echo has answered, everything before it must be kept.
        QVERIFY(Sender.Sync());
        QCOMPARE(Server.Stop(signal), signal == SIGKILL ? -1 : 0);
    }
    TServer Server;
    QVERIFY(Server.Start(Arguments));
    {
        TPeer Reader("reader", "pw-r");
        QVERIFY(LogIn(Reader, Server.Port()));
        QVERIFY(WaitFor([&] { return Reader.Notes.size() >= std::size_t(K); }));
        QVERIFY(Reader.Sync());
        QCOMPARE(Reader.Notes.size(), std::size_t(K + 1));
        for (int I = 0; I < K; ++I) {
            QCOMPARE(Reader.Notes[I].Subject, std::to_string(I + 1));
            QCOMPARE(Reader.Notes[I].From, std::string("sender"));
        }
    }
    // Delivered once: nothing is waiting at the next login.
    TPeer Again("reader", "pw-r");
    QVERIFY(LogIn(Again, Server.Port()));
    QVERIFY(Again.Sync());
    QCOMPARE(Again.Notes.size(), std::size_t(1));
    // The accounts and the roster addition were kept, the password too.
    TPeer Wrong("sender", "pw-wrong");
    Wrong.Open(Server.Port());
    QVERIFY(WaitFor([&] { return Wrong.Closed(); }));
    TPeer Sender("sender", "pw-s");
    QVERIFY(LogIn(Sender, Server.Port()));
    QVERIFY(WaitFor([&] { return !Sender.Users("work").empty(); }));
    QCOMPARE(Sender.Users("work"), TStringList{"reader"});
}

void TDurabilityTest::nameRulesAtLogin_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("new plain name") << QByteArray("newcomer") << QByteArray("pw") << true;
    QTest::newRow("new accented name") << QByteArray("ren\u00e9") << QByteArray("pw") << true;
    QTest::newRow("new Cyrillic name") << QByteArray("\u0431\u043e\u0440\u0438\u0441") << QByteArray("pw") << true;
    QTest::newRow("existing, other case") << QByteArray("WALTER") << QByteArray("pw-walter") << true;
    QTest::newRow("existing, other case, wrong password") << QByteArray("walter") << QByteArray("pw") << false;
    QTest::newRow("look-alike of an account") << QByteArray("Wa1ter") << QByteArray("pw-walter") << false;
    QTest::newRow("echo") << QByteArray("echo") << QByteArray("pw") << false;
    QTest::newRow("Echo") << QByteArray("Echo") << QByteArray("pw") << false;
    QTest::newRow("echo with a space") << QByteArray("echo ") << QByteArray("pw") << false;
    QTest::newRow("echo with a Cyrillic o") << QByteArray("ech\u043e") << QByteArray("pw") << false;
    QTest::newRow("the server's name") << QByteArray("voxlin-server") << QByteArray("pw") << false;
    QTest::newRow("zero-width space") << QByteArray("new\u200bname") << QByteArray("pw") << false;
    QTest::newRow("bidi override") << QByteArray("\u202emoc.knab") << QByteArray("pw") << false;
    QTest::newRow("not NFC") << QByteArray("rene\u0301") << QByteArray("pw") << false;
    QTest::newRow("not UTF-8") << QByteArray("name\xff") << QByteArray("pw") << false;
    QTest::newRow("65 bytes") << QByteArray(65, 'n') << QByteArray("pw") << false;
    QTest::newRow("1025-byte password") << QByteArray("longpass") << QByteArray(1025, 'p') << false;
    // Look-alikes of alice, bob, paypal, william and the reserved names.
    QTest::newRow("aIice") << QByteArray("aIice") << QByteArray("pw") << false;
    QTest::newRow("paypaI") << QByteArray("paypaI") << QByteArray("pw") << false;
    QTest::newRow("wiIIiam") << QByteArray("wiIIiam") << QByteArray("pw") << false;
    QTest::newRow("voxIin-server") << QByteArray("voxIin-server") << QByteArray("pw") << false;
    QTest::newRow("ech0") << QByteArray("ech0") << QByteArray("pw") << false;
    QTest::newRow("ECH0") << QByteArray("ECH0") << QByteArray("pw") << false;
    QTest::newRow("b0b") << QByteArray("b0b") << QByteArray("pw") << false;
    QTest::newRow("echo and a blank Braille pattern") << QByteArray("echo\u2800") << QByteArray("pw") << false;
    QTest::newRow("a blank Braille pattern") << QByteArray("\u2800") << QByteArray("pw") << false;
    QTest::newRow("voxlin_server") << QByteArray("voxlin_server") << QByteArray("pw") << false;
    QTest::newRow("echo.") << QByteArray("echo.") << QByteArray("pw") << false;
    // The real ones still log in, and names merely near them are still made.
    QTest::newRow("alice") << QByteArray("alice") << QByteArray("pw-alice") << true;
    QTest::newRow("Bob") << QByteArray("Bob") << QByteArray("pw-bob") << true;
    QTest::newRow("PAYPAL") << QByteArray("PAYPAL") << QByteArray("pw-paypal") << true;
    QTest::newRow("william") << QByteArray("william") << QByteArray("pw-william") << true;
    QTest::newRow("new alicia") << QByteArray("alicia") << QByteArray("pw") << true;
    QTest::newRow("new bob.smith") << QByteArray("bob.smith") << QByteArray("pw") << true;
    QTest::newRow("new echo2") << QByteArray("echo2") << QByteArray("pw") << true;
}

void TDurabilityTest::nameRulesAtLogin()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);
    TPeer Peer(name.toStdString(), password.toStdString());
    Peer.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Peer.Settled(); }));
    QCOMPARE(Peer.HasEcho(), accepted);
}

// The accounts' looks are made again from the kept names at start.
void TDurabilityTest::lookAlikesAfterRestart()
{
    const QStringList Arguments{"--listen", "127.0.0.1", "--port", "0", "--database", FDir.path() + "/looks.db"};
    {
        TServer Server;
        QVERIFY(Server.Start(Arguments));
        QVERIFY(MakeAccount("paypal", "pw-p", Server.Port()));
        QCOMPARE(Server.Stop(SIGTERM), 0);
    }
    TServer Server;
    QVERIFY(Server.Start(Arguments));
    TPeer LookAlike("paypaI", "pw-p");
    LookAlike.Open(Server.Port());
    QVERIFY(WaitFor([&] { return LookAlike.Settled(); }));
    QVERIFY(!LookAlike.HasEcho());
    TPeer Real("paypal", "pw-p");
    QVERIFY(LogIn(Real, Server.Port()));
}

void TDurabilityTest::mailFindsTheAccountUnderAnyCase()
{
    TPeer Walter("WALTER", "pw-walter"), Other("other", "pw-o");
    QVERIFY(LogIn(Walter, FServer.Port()) && LogIn(Other, FServer.Port()));
    Other.Voxlin.SendNote("wAlTeR", "", "", "", "hello", "");
    QVERIFY(WaitFor([&] { return !Walter.Notes.empty(); }));
    QCOMPARE(Walter.Notes[0].Subject, std::string("hello"));
    Walter.Voxlin.SendNote("OTHER", "", "", "", "back", "");
    QVERIFY(WaitFor([&] { return !Other.Notes.empty(); }));
    // Known by the name the account was made with.
    QCOMPARE(Other.Notes[0].From, std::string("Walter"));
}

void TDurabilityTest::mailToUnknownUser()
{
    TPeer Sender("mailer", "pw-m");
    QVERIFY(LogIn(Sender, FServer.Port()));
    Sender.Voxlin.SendNote("nobody-yet", "", "thread & 42", "", "are you there?", "hello");
    QVERIFY(WaitFor([&] { return !Sender.Notes.empty(); }));
    const TNote& N = Sender.Notes[0];
    QCOMPARE(N.From, std::string("voxlin-server"));
    QCOMPARE(N.FromNickName, std::string("Voxlin server"));
    QCOMPARE(N.Subject, std::string("Not delivered"));
    QCOMPARE(N.Thread, std::string("thread & 42"));
    // The reason, a blank line, then the text that was not delivered.
    QCOMPARE(N.Message, std::string("There is no user nobody-yet on this server.\r\n\r\nhello"));

    // Nothing was kept for whoever makes the name later.
    TPeer Later("nobody-yet", "pw-n");
    QVERIFY(LogIn(Later, FServer.Port()));
    QVERIFY(Later.Sync());
    QCOMPARE(Later.Notes.size(), std::size_t(1));
}

void TDurabilityTest::wrongPasswordsThrottleOneAccount()
{
    QVERIFY(MakeAccount("victim", "pw-v", FServer.Port()));
    QVERIFY(MakeAccount("bystander", "pw-b", FServer.Port()));
    for (int I = 0; I < 5; ++I) {
        TPeer Wrong("victim", "guess");
        Wrong.Open(FServer.Port());
        QVERIFY(WaitFor([&] { return Wrong.Closed(); }));
    }
    // The sixth attempt waits about a second, even with the right password;
    // another account, asking after it, is answered first.
    QElapsedTimer Clock;
    Clock.start();
    TPeer Throttled("victim", "pw-v"), Bystander("bystander", "pw-b");
    Throttled.Open(FServer.Port());
    QTest::qWait(50);
    Bystander.Open(FServer.Port());
    QVERIFY(WaitFor([&] { return Bystander.Settled(); }));
    const qint64 BystanderMs = Clock.elapsed();
    QVERIFY(Bystander.HasEcho());
    QVERIFY2(!Throttled.Settled(), qPrintable(QString::number(BystanderMs)));
    QVERIFY(WaitFor([&] { return Throttled.Settled(); }));
    const qint64 ThrottledMs = Clock.elapsed();
    QVERIFY(Throttled.HasEcho());
    QVERIFY2(ThrottledMs >= 900, qPrintable(QString::number(ThrottledMs)));
}

void TDurabilityTest::databaseOptions()
{
    // The default file, under XDG_DATA_HOME, readable by its owner only.
    const QFileInfo Default(FServer.DefaultDatabase());
    QVERIFY(Default.exists());
    QCOMPARE(Default.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // In memory, no file is made.
    TServer Memory;
    QVERIFY(Memory.Start({"--listen", "127.0.0.1", "--port", "0", "--memory"}));
    QVERIFY(MakeAccount("ephemeral", "pw", Memory.Port()));
    QVERIFY(!QFileInfo::exists(Memory.DefaultDatabase()));

    struct TCase {
        QStringList Arguments;
        int Code;
        QString Message;
    };
    const std::vector<TCase> Cases = {
        {{"--memory", "--database", FDir.path() + "/x.db"}, 2, "--database and --memory exclude each other"},
        {{"--database", ""}, 2, "empty path for --database"},
        {{}, 1, "cannot open the database " + FServer.DefaultDatabase() + ": the database is in use by another process"},
    };
    for (const TCase& C : Cases) {
        QProcess P;
        P.setProcessEnvironment(FServer.Environment());
        P.start(VOXLIN_SERVER_PATH, C.Arguments + QStringList{"--port", "0"});
        QVERIFY(P.waitForFinished(20000));
        QCOMPARE(P.exitCode(), C.Code);
        const QString Err = QString::fromUtf8(P.readAllStandardError());
        QVERIFY2(Err.startsWith("voxlin-server: " + C.Message), qPrintable(Err));
    }
}

QTEST_GUILESS_MAIN(TDurabilityTest)
#include "tst_durability.moc"
