// The server as an admin runs it: registration, the account and backup
// commands, against real processes and database files.
#include "Command.h"
#include "Peer.h"
#include "TStore.h"
#include "TVoxlinServer.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <vector>

namespace {
// Both have to hold: the peer settles within WaitFor's time, and it has echo, which
// closedRegistration expects a refused peer not to have.
bool LogIn(TPeer& Peer, quint16 Port)
{
    Peer.Open(Port);
    return WaitFor([&] { return Peer.Settled(); }) && Peer.HasEcho();
}

// A whole session: login, logout, and a wait for the close, so that no session is left behind for
// the next step. Where registration is open, the login of a new name also makes the account, and
// several tests use it for that.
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

// A copy of the database Db made by the backup command (a copy of the file
// alone would miss what its write-ahead log holds).
bool CopyOf(const QString& Db, const QString& Copy)
{
    const TResult R = Run({"backup", "--database", Db, Copy});
    if (R.Code != 0)
        qWarning("%s", R.Err.constData());
    return R.Code == 0;
}

// The account names a stopped server's database holds.
std::vector<std::string> StoredNames(const QString& Database)
{
    // Opens the file in this process, which works only when nobody else holds it, so callers stop
    // their server first. A failure to open is returned as the single name, so that the caller's
    // QCOMPARE prints the reason.
    TStore Store;
    std::vector<std::string> Names;
    if (!Store.Open(Database))
        return {"cannot open: " + Store.ErrorString().toStdString()};
    for (const TStore::TAccount& A : Store.Accounts())
        Names.push_back(A.Name);
    return Names;
}
} // namespace

// Each test works on its own database files inside one temporary folder, FDir. Tests that need an
// existing account start from a copy of AliceDatabase().
class TAdminTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before the tests; if it fails, Qt Test runs none of them, so File() can rely on the
    // folder.
    void initTestCase() { QVERIFY(FDir.isValid()); }
    void defaultRegistration_data();
    void defaultRegistration();
    void closedRegistration();
    void registrationOption();
    void accountCommand_data();
    void accountCommand();
    void accountCommandFailures();
    void removeWhileRunning();
    void socketAnswersItsOwnerOnly();
    void backupWhileWriting();

private:
    QString File(const char* Name) const { return FDir.path() + "/" + Name; }
    QString AliceDatabase();
    QTemporaryDir FDir;
    // Numbers the databases of accountCommand, one for each row, so that no row sees what another
    // changed.
    int FRows = 0;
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
        // Registration is open here, so olga's first login makes her account. The braces end this
        // server before the next one opens the same file.
        TServer Server;
        QVERIFY(Server.Start(Listening(Db)));
        QVERIFY(CanLogIn("olga", "pw-olga", Server.Port()));
    }
    TServer Server;
    QVERIFY(Server.Start(Listening(Db, "closed")));
    QVERIFY(CanLogIn("olga", "pw-olga", Server.Port()));
    // Opened by hand rather than through CanLogIn, because the notes it received are looked at
    // afterwards.
    TPeer Stranger("stranger", "pw-stranger");
    Stranger.Open(Server.Port());
    QVERIFY(WaitFor([&] { return Stranger.Closed(); }));
    QVERIFY(!Stranger.HasEcho());
    // Told why, before the close.
    QCOMPARE(Stranger.LoginNotes.size(), std::size_t(1));
    QCOMPARE(Stranger.LoginNotes[0].Subject, std::string("Login refused"));
    QCOMPARE(Stranger.LoginNotes[0].Message, std::string("This server does not make new accounts."));
    // Closed registration does not loosen the password check of an account that exists.
    QVERIFY(!CanLogIn("olga", "wrong", Server.Port()));
    // The server has to be gone before StoredNames can open the file.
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
    // A bad option value ends the process with code 2, the code that accountCommand_data expects
    // for wrong usage too, and names both the value and the option.
    P.start(VOXLIN_SERVER_PATH, {"--memory", "--port", "0", "--registration", "ajar"});
    QVERIFY(P.waitForFinished(20000));
    QCOMPARE(P.exitCode(), 2);
    QCOMPARE(P.readAllStandardError(),
             QByteArray("voxlin-server: invalid value 'ajar' for --registration (expected open or closed)\n"));

    P.start(VOXLIN_SERVER_PATH, {"--help"});
    QVERIFY(P.waitForFinished(20000));
    // simplified() turns line breaks and indentation into single spaces, so the phrases below are
    // found wherever the help text wraps.
    const QString Help = QString::fromUtf8(P.readAllStandardOutput()).simplified();
    for (const char* Part : {"--registration <open|closed>", "open when every listening address is a loopback address",
                             "voxlin-server account add NAME"})
        QVERIFY2(Help.contains(QLatin1String(Part)), Part);
}

void TAdminTest::accountCommand_data()
{
    // Each row starts from a database holding alice (password pw-alice),
    // served with registration closed; the command runs while the server
    // runs, or before it starts. Then the logins listed are tried.
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("input");
    // 0 for done, 1 for a command that was understood but refused, 2 for wrong usage.
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("output");   // standard output, or the one line on standard error
    QTest::addColumn<QStringList>("logins"); // "user password yes|no"
    struct TRow {
        const char* Name;
        QStringList Command;
        QByteArray Input;
        int Code;
        QByteArray Output;
        // accountCommand splits each entry at single spaces, so a space inside a password is
        // written %20, and the two spaces in "bob  no" stand around an empty password.
        QStringList Logins;
    };
    // Names match whatever their case: Bob logs in as bob, and ALICE clashes with alice. In a1ice
    // the digit 1 passes for the letter l. The password is the first line of the input without its
    // line end, so "a b c\r\nrest" gives "a b c". 1025 bytes are one more than a password may
    // have. Where a command is refused, the logins show that the database is as it was.
    const std::vector<TRow> Rows = {
        {"add", {"add", "bob"}, "pw-bob\n", 0, "", {"bob pw-bob yes", "Bob pw-bob yes", "bob pw-alice no"}},
        {"add, password with spaces and CRLF", {"add", "bob"}, "a b c\r\nrest", 0, "", {"bob a%20b%20c yes"}},
        {"add another case of alice", {"add", "ALICE"}, "x\n", 1, "there is an account alice already",
         {"alice pw-alice yes"}},
        {"add a look-alike", {"add", "a1ice"}, "x\n", 1, "the name a1ice looks like the account alice",
         {"a1ice x no"}},
        {"add a reserved name", {"add", "Echo"}, "x\n", 1, "the name Echo is not allowed (reserved)", {}},
        {"add a name not in NFC", {"add", "e\u0301"}, "x\n", 1, "the name e\u0301 is not allowed (not in NFC)", {}},
        {"add a name with a space", {"add", "a b"}, "x\n", 1,
         "the name a b is not allowed (a forbidden character)", {}},
        {"add with an empty password", {"add", "bob"}, "\n", 1, "the password is empty", {"bob  no"}},
        {"add with a long password", {"add", "bob"}, QByteArray(1025, 'p') + "\n", 1,
         "the password is longer than 1024 bytes", {}},
        {"passwd", {"passwd", "Alice"}, "pw-new\n", 0, "", {"alice pw-new yes", "alice pw-alice no"}},
        {"passwd of no account", {"passwd", "bob"}, "pw\n", 1, "there is no account bob", {"bob pw no"}},
        {"remove", {"remove", "ALICE"}, "", 0, "", {"alice pw-alice no"}},
        {"remove no account", {"remove", "bob"}, "", 1, "there is no account bob", {"alice pw-alice yes"}},
        {"list", {"list"}, "", 0, "alice\n", {}},
        {"unknown verb", {"rename", "alice"}, "", 2,
         "usage: voxlin-server account add|passwd|remove NAME, or account list", {}},
        {"list with a name", {"list", "alice"}, "", 2,
         "usage: voxlin-server account add|passwd|remove NAME, or account list", {}},
    };
    // Every row runs twice and expects the same result, whether a running server holds the
    // database or the command finds it free.
    for (bool Running : {true, false})
        for (const TRow& R : Rows)
            QTest::newRow(qPrintable(QString(R.Name) + (Running ? ", server running" : ", server stopped")))
                << Running << R.Command << R.Input << R.Code << R.Output << R.Logins;
}

void TAdminTest::accountCommand()
{
    QFETCH(bool, running);
    QFETCH(QStringList, command);
    QFETCH(QByteArray, input);
    QFETCH(int, code);
    QFETCH(QByteArray, output);
    QFETCH(QStringList, logins);
    // The command may change or remove alice, so each row works on a copy of its own.
    const QString Db = File("accounts-") + QString::number(++FRows) + ".db";
    QVERIFY(CopyOf(AliceDatabase(), Db));
    TServer Server;
    if (running)
        QVERIFY(Server.Start(Listening(Db, "closed")));
    // Makes a command line such as account add bob --database FILE, with the password given on
    // standard input.
    const TResult R = Run(QStringList{"account"} + command + QStringList{"--database", Db}, input);
    QCOMPARE(R.Code, code);
    // Success must leave standard error empty. A failure must print exactly one line there, after
    // the program's name.
    if (code == 0) {
        QCOMPARE(R.Out, output);
        QCOMPARE(R.Err, QByteArray());
    } else {
        QCOMPARE(R.Err, "voxlin-server: " + output + "\n");
    }
    // In the stopped rows the server starts only now, so the logins test what the command wrote to
    // the file.
    if (!running)
        QVERIFY(Server.Start(Listening(Db, "closed")));
    for (const QString& Login : logins) {
        const QStringList Parts = Login.split(' ');
        // Undoes the %20 of the table; an empty part stays an empty password.
        const std::string Password = QUrl::fromPercentEncoding(Parts[1].toUtf8()).toStdString();
        QVERIFY2(CanLogIn(Parts[0].toStdString(), Password, Server.Port()) == (Parts[2] == "yes"),
                 qPrintable(Login));
    }
}

// A database made once, holding alice.
QString TAdminTest::AliceDatabase()
{
    // Made at the first call and found again by later ones. Callers copy it and never open it
    // themselves, so it keeps holding alice alone.
    const QString Db = File("alice.db");
    if (!QFileInfo::exists(Db)) {
        // QVERIFY leaves its function with a plain return, which a function returning QString does
        // not allow, hence the lambda. Its end also stops the server, so the file is free when its
        // path is returned.
        [&] {
            TServer Server;
            QVERIFY(Server.Start(Listening(Db)));
            QVERIFY(CanLogIn("alice", "pw-alice", Server.Port()));
        }();
    }
    return Db;
}

void TAdminTest::accountCommandFailures()
{
    // No database: a failure, and none is made.
    const QString Missing = File("missing/none.db");
    TResult R = Run({"account", "list", "--database", Missing});
    QCOMPARE(R.Code, 1);
    QCOMPARE(R.Err, "voxlin-server: there is no database " + Missing.toUtf8() + "\n");
    QVERIFY(!QFileInfo::exists(Missing));
    R = Run({"backup", "--database", Missing, File("none-backup.db")});
    QCOMPARE(R.Code, 1);
    QCOMPARE(R.Err, "voxlin-server: there is no database " + Missing.toUtf8() + "\n");

    // In use by a process that is no server (so no socket answers).
    const QString Db = File("held.db");
    QVERIFY(CopyOf(AliceDatabase(), Db));
    {
        // This test process holds the database itself. The command finds no admin socket to talk
        // to, tries the file and is turned away, and alice stays.
        TStore Held;
        QVERIFY(Held.Open(Db));
        R = Run({"account", "remove", "alice", "--database", Db});
        QCOMPARE(R.Code, 1);
        QCOMPARE(R.Err, "voxlin-server: cannot open the database " + Db.toUtf8() +
                            ": the database is in use by another process\n");
    }
    QCOMPARE(StoredNames(Db), std::vector<std::string>{"alice"});

    // The admin socket is the owner's only.
    TServer Server;
    QVERIFY(Server.Start(Listening(Db)));
    const QFileInfo Socket(Db + ".admin");
    QVERIFY(Socket.exists());
    // Masks out the owner's bits and those of the current user, who is the owner here. What is
    // left, the bits of the group and of others, must be empty.
    QCOMPARE(Socket.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                                      QFile::ExeOwner | QFile::ExeUser),
             QFile::Permissions());
    QCOMPARE(Server.Stop(SIGTERM), 0);
    // A clean stop takes the socket's file away with it.
    QVERIFY(!QFileInfo::exists(Db + ".admin"));
}

// Removing an account closes its sessions at once and deletes its kept mail.
void TAdminTest::removeWhileRunning()
{
    const QString Db = File("remove.db");
    QVERIFY(CopyOf(AliceDatabase(), Db));
    TServer Server;
    // With registration closed, carol and dave can only come from the account commands below,
    // which work on the running server.
    QVERIFY(Server.Start(Listening(Db, "closed")));
    QCOMPARE(Run({"account", "add", "carol", "--database", Db}, "pw-carol\n").Code, 0);
    QCOMPARE(Run({"account", "add", "dave", "--database", Db}, "pw-dave\n").Code, 0);
    TPeer Alice("alice", "pw-alice");
    QVERIFY(LogIn(Alice, Server.Port()));
    // Carol is not logged in, so the server keeps these three notes for her.
    for (int I = 0; I < 3; ++I)
        Alice.Voxlin.SendNote("carol", "", "t", "", "kept for carol", "");
    // A round trip to the server, so that the three notes have arrived before carol is removed.
    QVERIFY(Alice.Sync());
    TPeer Dave("dave", "pw-dave");
    QVERIFY(LogIn(Dave, Server.Port()));

    QCOMPARE(Run({"account", "remove", "dave", "--database", Db}).Code, 0);
    // Dave is logged in while the command runs; the close has to come by itself, with nothing sent
    // from his side.
    QVERIFY(WaitFor([&] { return Dave.Closed(); }, 5000));
    // The same name and password are added again at once, so mail left behind under the name would
    // reach the new carol at her login.
    QCOMPARE(Run({"account", "remove", "carol", "--database", Db}).Code, 0);
    QCOMPARE(Run({"account", "add", "carol", "--database", Db}, "pw-carol\n").Code, 0);
    TPeer Carol("carol", "pw-carol");
    QVERIFY(LogIn(Carol, Server.Port()));
    QVERIFY(Carol.Sync());
    QCOMPARE(Carol.Notes.size(), std::size_t(1)); // only the sync's answer
    // Alice's session lasts through the removal of the others.
    QVERIFY(!Alice.Closed());
    QCOMPARE(Run({"account", "list", "--database", Db}).Out, QByteArray("alice\ncarol\n"));
}

// A process of another user that reaches the socket (its file made
// world-writable here) is closed unanswered.
void TAdminTest::socketAnswersItsOwnerOnly()
{
    if (::geteuid() != 0)
        QSKIP("connecting as another user needs root");
    // Directly under /tmp, whatever TMPDIR is: the other user must be able to
    // reach the socket through every folder above it, so that only the
    // socket's own check can turn it away.
    QTemporaryDir Shared(QStringLiteral("/tmp/voxlin-admin-XXXXXX"));
    QVERIFY(Shared.isValid());
    const QString Folder = Shared.path();
    // Others get only the right to pass through the folder, which is enough to reach a socket
    // whose path they know.
    QFile::setPermissions(Folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
    const QString Db = Folder + "/voxlin.db";
    TServer Server;
    QVERIFY(Server.Start(Listening(Db)));
    // Encoded before the fork, so that the child only has to copy the bytes.
    const QByteArray Path = QFile::encodeName(Db + ".admin");
    // Lets any user connect as far as the file's mode goes, so a refusal must come from the server
    // itself.
    QCOMPARE(::chmod(Path.constData(), 0666), 0);
    const pid_t Child = ::fork();
    // The child leaves only through _exit, so it never runs the destructors or the remaining tests
    // of its parent. The group is changed before the user, since a process that has given up root
    // may no longer change its group.
    if (Child == 0) {
        // 0: closed unanswered; 1: answered; 2: not connected.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroed, so the path copied in without its final null is still terminated. The short
        // folder name under /tmp also keeps it within sun_path.
        sockaddr_un A = {};
        A.sun_family = AF_UNIX;
        std::memcpy(A.sun_path, Path.constData(), std::size_t(Path.size()));
        if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
            ::_exit(2);
        // The server may close before this is sent. MSG_NOSIGNAL then keeps SIGPIPE from killing
        // the child, and the result does not matter, because only an answer is looked for.
        [[maybe_unused]] const ssize_t Sent = ::send(Fd, "list\n", 5, MSG_NOSIGNAL);
        // recv gives 0 on a close and -1 on a reset; both count as unanswered.
        char C;
        ::_exit(::recv(Fd, &C, 1, 0) > 0 ? 1 : 0);
    }
    int Status = -1;
    QCOMPARE(::waitpid(Child, &Status, 0), Child);
    // A child killed by a signal has no exit code to compare.
    QVERIFY(WIFEXITED(Status));
    QCOMPARE(WEXITSTATUS(Status), 0);
    // The owner is answered.
    QCOMPARE(Run({"account", "list", "--database", Db}).Code, 0);
}

// A backup taken while senders write holds every message acknowledged
// before it began, each sender's as a prefix of what was sent; restored, it
// is logged into.
void TAdminTest::backupWhileWriting()
{
    // Each sender sends 50 notes that are confirmed before the backup, then goes on up to 200
    // while it runs.
    constexpr int Senders = 4, Acknowledged = 50, Total = 200;
    const QString Db = File("busy.db"), Backup = File("backup/busy-copy.db");
    QVERIFY(QDir().mkpath(File("backup")));
    TServer Server;
    QVERIFY(Server.Start(Listening(Db)));
    // Makes rita's account and logs her out again, so that everything sent to her is kept in the
    // database.
    QVERIFY(CanLogIn("rita", "pw-rita", Server.Port()));
    std::vector<std::unique_ptr<TPeer>> Peers;
    std::vector<int> Sent(Senders, 0);
    // Numbers each sender's notes from 1 in the subject: the 51st note of sender 2 is s2-51. The
    // check at the end reads both numbers back.
    auto SendNext = [&](int I) {
        ++Sent[I];
        Peers[I]->Voxlin.SendNote("rita", "", "", "", "s" + std::to_string(I) + "-" + std::to_string(Sent[I]), "text");
    };
    for (int I = 0; I < Senders; ++I) {
        Peers.push_back(std::make_unique<TPeer>("sender" + std::to_string(I), "pw-s"));
        QVERIFY(LogIn(*Peers.back(), Server.Port()));
        while (Sent[I] < Acknowledged)
            SendNext(I);
        // After this answer the server has taken the first 50 notes of this sender.
        QVERIFY(Peers.back()->Sync());
    }
    // Sends one note for each sender on every tick, from this thread's event loop, until each has
    // reached Total.
    QTimer Load;
    QObject::connect(&Load, &QTimer::timeout, [&] {
        for (int I = 0; I < Senders; ++I)
            if (Sent[I] < Total)
                SendNext(I);
    });
    Load.start(1);
    // Starts the backup only once the unconfirmed notes are flowing.
    QVERIFY(WaitFor([&] { return Sent[0] >= 100; }));
    QProcess P;
    P.start(VOXLIN_SERVER_PATH, {"backup", "--database", Db, Backup});
    // WaitFor keeps the event loop going, so Load goes on writing during the backup.
    QVERIFY(WaitFor([&] { return P.state() == QProcess::NotRunning; }));
    QCOMPARE(P.exitCode(), 0);
    QCOMPARE(P.readAllStandardError(), QByteArray());
    Load.stop();
    qInfo("sent %d of %d per sender when the backup ended", Sent[0], Total);
    // The copy holds everybody's mail, so neither the group nor others may have any right to it.
    QCOMPARE(QFileInfo(Backup).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                 QFile::WriteUser),
             QFile::Permissions());
    // The copy is complete in one file, with no journal or temporary file beside it.
    QCOMPARE(QDir(File("backup")).entryList(QDir::Files), QStringList{"busy-copy.db"});
    QCOMPARE(Server.Stop(SIGTERM), 0);

    // Restore: the file put in place of a database, a server started on it.
    const QString Restored = File("restored/voxlin.db");
    QVERIFY(QDir().mkpath(File("restored")));
    QVERIFY(QFile::copy(Backup, Restored));
    TServer Again;
    QVERIFY(Again.Start(Listening(Restored)));
    TPeer Rita("rita", "pw-rita");
    QVERIFY(LogIn(Rita, Again.Port()));
    // At least 4 * 50 = 200 notes must come.
    QVERIFY(WaitFor([&] { return Rita.Notes.size() >= std::size_t(Senders * Acknowledged); }));
    // More than 200 may be in the copy; the sync's answer comes after them, so the count below is
    // complete.
    QVERIFY(Rita.Sync());
    std::vector<int> Kept(Senders, 0);
    for (const TNote& N : Rita.Notes) {
        if (N.From == "echo")
            continue;
        // Reads a single digit, so Senders must stay below 10.
        const int I = N.Subject[1] - '0';
        // The expected number is one more than the last seen from this sender, so a gap, a repeat
        // or a swap fails: s2-3 straight after s2-1 is compared with s2-2.
        QCOMPARE(N.Subject, "s" + std::to_string(I) + "-" + std::to_string(++Kept[I]));
    }
    for (int I = 0; I < Senders; ++I)
        QVERIFY2(Kept[I] >= Acknowledged, qPrintable(QString::number(Kept[I])));
    // The copy holds the accounts too, not only the mail.
    QVERIFY(CanLogIn("sender0", "pw-s", Again.Port()));
}

QTEST_GUILESS_MAIN(TAdminTest)
#include "tst_admin.moc"
