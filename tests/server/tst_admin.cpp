// The server as an admin runs it: registration, the account and backup
// commands, against real processes and database files.
#include "Peer.h"
#include "TStore.h"
#include "TVoxlinServer.h"

#include <QFileInfo>
#include <QProcess>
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

bool CanLogIn(const std::string& User, const std::string& Password, quint16 Port)
{
    TPeer P(User, Password);
    return LogIn(P, Port) && P.Voxlin.Logout() && WaitFor([&] { return P.Closed(); });
}

QStringList Listening(const QString& Database, const QString& Registration = {})
{
    QStringList A{"--listen", "127.0.0.1", "--port", "0", "--database", Database};
    if (!Registration.isEmpty())
        A << "--registration" << Registration;
    return A;
}

// The account names a stopped server's database holds.
std::vector<std::string> StoredNames(const QString& Database)
{
    TStore Store;
    std::vector<std::string> Names;
    if (!Store.Open(Database))
        return {"cannot open: " + Store.ErrorString().toStdString()};
    for (const TStore::TAccount& A : Store.Accounts())
        Names.push_back(A.Name);
    return Names;
}
} // namespace

class TAdminTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(FDir.isValid()); }
    void defaultRegistration_data();
    void defaultRegistration();
    void closedRegistration();
    void registrationOption();

private:
    QString File(const char* Name) const { return FDir.path() + "/" + Name; }
    QTemporaryDir FDir;
};

void TAdminTest::defaultRegistration_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<bool>("open");
    QTest::newRow("127.0.0.1") << QStringList{"127.0.0.1"} << true;
    QTest::newRow("127.9.8.7") << QStringList{"127.9.8.7"} << true;
    QTest::newRow("::1") << QStringList{"::1"} << true;
    QTest::newRow("loopback v4 and v6") << QStringList{"127.0.0.1", "::1"} << true;
    QTest::newRow("a LAN address") << QStringList{"192.168.1.10"} << false;
    QTest::newRow("every IPv4 address") << QStringList{"0.0.0.0"} << false;
    QTest::newRow("every IPv6 address") << QStringList{"::"} << false;
    QTest::newRow("loopback and a LAN address") << QStringList{"127.0.0.1", "10.0.0.2"} << false;
    QTest::newRow("a public IPv6 address") << QStringList{"2001:db8::1"} << false;
}

void TAdminTest::defaultRegistration()
{
    QFETCH(QStringList, addresses);
    QFETCH(bool, open);
    std::vector<QHostAddress> Addresses;
    for (const QString& A : addresses)
        Addresses.emplace_back(A);
    QCOMPARE(TVoxlinServer::DefaultRegistration(Addresses) == TDirectory::TRegistration::Open, open);
}

// Closed: an account made earlier logs in; a new name is refused and nothing
// about it is kept.
void TAdminTest::closedRegistration()
{
    const QString Db = File("closed.db");
    {
        TServer Server;
        QVERIFY(Server.Start(Listening(Db)));
        QVERIFY(CanLogIn("olga", "pw-olga", Server.Port()));
    }
    TServer Server;
    QVERIFY(Server.Start(Listening(Db, "closed")));
    QVERIFY(CanLogIn("olga", "pw-olga", Server.Port()));
    TPeer Stranger("stranger", "pw-stranger");
    Stranger.Open(Server.Port());
    QVERIFY(WaitFor([&] { return Stranger.Closed(); }));
    QVERIFY(!Stranger.HasEcho());
    QVERIFY(!CanLogIn("olga", "wrong", Server.Port()));
    QCOMPARE(Server.Stop(SIGTERM), 0);
    QCOMPARE(StoredNames(Db), std::vector<std::string>{"olga"});
}

void TAdminTest::registrationOption()
{
    // Loopback by default: open, as the local try-out needs.
    TServer Open;
    QVERIFY(Open.Start({"--listen", "127.0.0.1", "--port", "0", "--memory"}));
    QVERIFY(CanLogIn("newcomer", "pw-new", Open.Port()));

    QProcess P;
    P.start(VOXLIN_SERVER_PATH, {"--memory", "--port", "0", "--registration", "ajar"});
    QVERIFY(P.waitForFinished(20000));
    QCOMPARE(P.exitCode(), 2);
    QCOMPARE(P.readAllStandardError(),
             QByteArray("voxlin-server: invalid value 'ajar' for --registration (expected open or closed)\n"));

    P.start(VOXLIN_SERVER_PATH, {"--help"});
    QVERIFY(P.waitForFinished(20000));
    const QString Help = QString::fromUtf8(P.readAllStandardOutput()).simplified();
    for (const char* Part : {"--registration <open|closed>", "open when every listening address is a loopback address",
                             "voxlin-server account add NAME"})
        QVERIFY2(Help.contains(QLatin1String(Part)), Part);
}

QTEST_GUILESS_MAIN(TAdminTest)
#include "tst_admin.moc"
