// The server's TLS port, with the server started as a process on loopback:
// a whole session over TLS beside a plain one, hostile and stalling peers on
// the TLS port, peers that leave without close_notify, SIGHUP with a renewed
// and a broken pair, and the checks that refuse a start.
#include "Peer.h"
#include "TlsFiles.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

#include <openssl/err.h>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One voxlin-server process with a TLS port, both ports of its choosing.
class TTlsServer {
public:
    // Started, once its TLS port (or, without Tls, its plain port) is named.
    bool Start(const QStringList& Arguments, bool Tls = true)
    {
        FProcess.setProcessEnvironment(FEnv.Environment());
        FProcess.start(VOXLIN_SERVER_PATH, Arguments + QStringList{"--test-low-hash-cost", "--memory"});
        if (!FProcess.waitForStarted())
            return false;
        const QRegularExpression Line("^voxlin-server: listening on 127\\.0\\.0\\.1:(\\d+)( \\(TLS\\))?$");
        while ((Tls ? TlsPort : Port) == 0) {
            if (!WaitFor([this] { return FProcess.canReadLine() || FProcess.state() == QProcess::NotRunning; },
                         20000) ||
                !FProcess.canReadLine())
                return false;
            const QString Text = QString::fromUtf8(FProcess.readLine()).trimmed();
            Lines << Text;
            const QRegularExpressionMatch M = Line.match(Text);
            if (!M.hasMatch())
                return false;
            (M.capturedLength(2) > 0 ? TlsPort : Port) = static_cast<quint16>(M.captured(1).toUInt());
        }
        return true;
    }
    // Waits for a line of standard output or error that contains Text.
    bool Says(const QString& Text)
    {
        return WaitFor([&] {
            FOutput += FProcess.readAllStandardOutput() + FProcess.readAllStandardError();
            return FOutput.contains(Text.toUtf8());
        }, 20000);
    }
    void Signal(int Number) { ::kill(static_cast<pid_t>(FProcess.processId()), Number); }
    bool Running() const { return FProcess.state() == QProcess::Running; }
    // SIGTERM, and the exit status (-1: it did not end normally).
    int Stop()
    {
        if (FProcess.state() != QProcess::NotRunning) {
            Signal(SIGTERM);
            if (!FProcess.waitForFinished(20000))
                FProcess.kill();
            FProcess.waitForFinished();
        }
        return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
    }
    ~TTlsServer() { Stop(); }

    QStringList Lines;
    quint16 Port = 0, TlsPort = 0;

private:
    TServer FEnv; // its environment only
    QProcess FProcess;
    QByteArray FOutput;
};

// The engine over a QSslSocket that trusts the given certificates: once
// encrypted it logs in and asks for the groups, as a client does.
class TTlsPeer {
public:
    TTlsPeer(std::string User, const QList<QSslCertificate>& Trusted, std::string Password = "secret")
    {
        Voxlin.SetUserName(std::move(User));
        Voxlin.SetUserPassword(std::move(Password));
        Voxlin.SetOnSendData([this](TVoxlin*, AnsiString Data) { Socket.write(Data.data(), qint64(Data.size())); });
        Voxlin.SetOnNewNote([this](TVoxlin*, AnsiString From, AnsiString, AnsiString, AnsiString, AnsiString,
                                   AnsiString Subject, AnsiString Message) {
            Notes.push_back({From, {}, {}, {}, {}, Subject, Message});
        });
        QSslConfiguration Config = QSslConfiguration::defaultConfiguration();
        Config.setCaCertificates(Trusted);
        Config.setProtocol(QSsl::TlsV1_2OrLater);
        Socket.setSslConfiguration(Config);
        QObject::connect(&Socket, &QSslSocket::encrypted, [this] {
            Voxlin.Login();
            Voxlin.RequestGroups();
        });
        QObject::connect(&Socket, &QSslSocket::readyRead, [this] {
            const QByteArray Piece = Socket.readAll();
            Voxlin.ReceiveData(std::string_view(Piece.constData(), std::size_t(Piece.size())));
        });
    }
    void Open(quint16 Port) { Socket.connectToHostEncrypted("127.0.0.1", Port, "localhost"); }
    bool LoggedIn()
    {
        return WaitFor([this] {
            TStringList L;
            Voxlin.GetGroupUsers("online", L);
            return L == TStringList{"echo"} || Socket.state() == QAbstractSocket::UnconnectedState;
        }) && Socket.state() == QAbstractSocket::ConnectedState;
    }
    bool Got(const std::string& Subject)
    {
        return WaitFor([&] {
            return std::any_of(Notes.begin(), Notes.end(), [&](const TNote& N) { return N.Subject == Subject; });
        });
    }
    QByteArray PeerDigest() const
    {
        return Socket.peerCertificate().digest(QCryptographicHash::Sha256);
    }

    TVoxlin Voxlin;
    QSslSocket Socket;
    std::vector<TNote> Notes;
};

// The first bytes of a real handshake: an OpenSSL client's ClientHello.
QByteArray ClientHello()
{
    SSL_CTX* Context = SSL_CTX_new(TLS_client_method());
    SSL* Ssl = SSL_new(Context);
    BIO* Out = BIO_new(BIO_s_mem());
    SSL_set_bio(Ssl, BIO_new(BIO_s_mem()), Out);
    SSL_set_connect_state(Ssl);
    SSL_do_handshake(Ssl);
    ERR_clear_error();
    char* Data = nullptr;
    const long Size = BIO_get_mem_data(Out, &Data);
    const QByteArray Hello(Data, static_cast<qsizetype>(Size));
    SSL_free(Ssl);
    SSL_CTX_free(Context);
    return Hello;
}

// A raw loopback connection: how long until the server closed it, and what
// it sent before.
qint64 ClosedAfter(quint16 Port, const QByteArray& Sent, QByteArray& Received, int WithinMs)
{
    QTcpSocket Socket;
    Socket.connectToHost(QHostAddress::LocalHost, Port);
    if (!Socket.waitForConnected(20000))
        return -1;
    QElapsedTimer Timer;
    Timer.start();
    Socket.write(Sent);
    Socket.waitForBytesWritten(5000);
    while (Socket.state() == QAbstractSocket::ConnectedState && Timer.elapsed() < WithinMs) {
        Socket.waitForReadyRead(50);
        Received += Socket.readAll();
    }
    Received += Socket.readAll();
    return Socket.state() == QAbstractSocket::ConnectedState ? -1 : Timer.elapsed();
}

QList<QSslCertificate> Certificates(const QString& Path) { return QSslCertificate::fromPath(Path); }

// A blocking loopback connection that has sent Bytes; -1 when it failed.
int Stall(quint16 Port, const QByteArray& Bytes)
{
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A = {};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        ::send(Fd, Bytes.constData(), static_cast<std::size_t>(Bytes.size()), MSG_NOSIGNAL) != Bytes.size()) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

// Sends Text over a blocking OpenSSL client and reads until the server ends
// the connection: how it ended (SSL_ERROR_ZERO_RETURN after close_notify).
int EndAfter(quint16 Port, const QByteArray& Text)
{
    const int Fd = Stall(Port, {});
    if (Fd < 0)
        return -1;
    const timeval Limit = {20, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    SSL_CTX* Context = SSL_CTX_new(TLS_client_method());
    SSL* Ssl = SSL_new(Context);
    SSL_set_fd(Ssl, Fd);
    int End = -1;
    if (SSL_connect(Ssl) == 1 && SSL_write(Ssl, Text.constData(), static_cast<int>(Text.size())) == Text.size()) {
        char Buffer[4096];
        int N;
        while ((N = SSL_read(Ssl, Buffer, sizeof Buffer)) > 0) {
        }
        End = SSL_get_error(Ssl, N);
    }
    ERR_clear_error();
    SSL_free(Ssl);
    SSL_CTX_free(Context);
    ::close(Fd);
    return End;
}

// Whether the server closes Fd within Ms.
bool ClosedWithin(int Fd, int Ms)
{
    pollfd P = {Fd, POLLIN, 0};
    QElapsedTimer Timer;
    Timer.start();
    char Buffer[4096];
    while (Timer.elapsed() < Ms) {
        if (::poll(&P, 1, 50) > 0) {
            const ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
            if (Got <= 0)
                return true;
        }
    }
    return false;
}

} // namespace

class TTlsServerTest : public QObject {
    Q_OBJECT

    TTlsFiles Files;
    TTlsFiles::TPair Good, Other;
    QList<QSslCertificate> Trusted;

    QStringList TlsArguments(const TTlsFiles::TPair& Pair) const
    {
        return {"--listen", "127.0.0.1", "--port", "0", "--tls-port", "0", "--tls-cert", Pair.Cert, "--tls-key",
                Pair.Key};
    }

private slots:
    void initTestCase()
    {
        rlimit Limit = {};
        if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
            Limit.rlim_cur = Limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &Limit);
        }
        QVERIFY(QSslSocket::supportsSsl());
        Good = Files.Make("good");
        Other = Files.Make("other");
        QVERIFY2(!Good.Cert.isEmpty() && !Other.Cert.isEmpty(), "the openssl command is needed");
        Trusted = Certificates(Good.Cert) + Certificates(Other.Cert);
    }

    // A login and messages over TLS, to and from a plain connection, a
    // message larger than a record, and a burst.
    void Session()
    {
        TTlsServer Server;
        QVERIFY(Server.Start(TlsArguments(Good)));
        TTlsPeer Alice("alice", Trusted);
        Alice.Open(Server.TlsPort);
        QVERIFY(Alice.LoggedIn());
        QCOMPARE(Alice.Socket.sessionProtocol(), QSsl::TlsV1_3);
        TPeer Bob("bob", "secret");
        Bob.Open(Server.Port);
        QVERIFY(WaitFor([&] { return Bob.Settled(); }));
        QVERIFY(Bob.HasEcho());

        const std::string Long(60000, 'x');
        Alice.Voxlin.SendNote("bob", "", "t1", "", "to bob", Long);
        QVERIFY(WaitFor([&] { return !Bob.Notes.empty(); }));
        QCOMPARE(Bob.Notes.back().From, std::string("alice"));
        QCOMPARE(Bob.Notes.back().Message, Long);
        Bob.Voxlin.SendNote("alice", "", "t2", "", "to alice", "hello");
        QVERIFY(Alice.Got("to alice"));
        Alice.Voxlin.SendNote("echo", "", "t3", "", "ping", "over TLS");
        QVERIFY(Alice.Got("Re: ping"));
        // A burst, many elements to a record and many records to a read:
        // every one is answered, none waits for more input to come.
        const std::size_t Before = Alice.Notes.size();
        for (int I = 0; I < 300; ++I)
            Alice.Voxlin.SendNote("echo", "", "b", "", "burst " + std::to_string(I), std::string(I * 7, 'b'));
        QVERIFY(WaitFor([&] { return Alice.Notes.size() == Before + 300; }));
        QCOMPARE(Alice.Notes.back().Subject, std::string("Re: burst 299"));

        // A refused login is closed gracefully: close_notify, then the end.
        QCOMPARE(EndAfter(Server.TlsPort, "<j type='login'><user>alice</user><pass>wrong</pass><nick></nick></j>"),
                 SSL_ERROR_ZERO_RETURN);
        QCOMPARE(Server.Stop(), 0);
    }

    // --port off: the TLS port alone.
    void TlsOnly()
    {
        TTlsServer Server;
        QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", "off", "--tls-port", "0", "--tls-cert", Good.Cert,
                              "--tls-key", Good.Key}));
        QCOMPARE(Server.Lines.size(), 1);
        QCOMPARE(Server.Port, quint16(0));
        TTlsPeer Alice("alice", Trusted);
        Alice.Open(Server.TlsPort);
        QVERIFY(Alice.LoggedIn());
    }

    // What is not TLS is closed at once, and nothing of the protocol is
    // answered; a handshake that stalls is closed at the handshake time-out.
    void Hostile_data()
    {
        QTest::addColumn<QByteArray>("Sent");
        QTest::addColumn<bool>("Stalls");
        const QByteArray Hello = ClientHello();
        QVERIFY(Hello.size() > 100);
        QTest::newRow("plain protocol text") << QByteArray("<j type='connection'></j>") << false;
        QTest::newRow("a plain login") << QByteArray("<j type='login'><user>a</user><pass>b</pass><nick/></j>")
                                       << false;
        QTest::newRow("an HTTP request") << QByteArray("GET / HTTP/1.0\r\n\r\n") << false;
        QTest::newRow("binary garbage") << QByteArray("\x00\xff\x13\x37 garbage", 12) << false;
        QTest::newRow("a record split in its header")
            << QByteArray("\x16\x03\x01\x00\x01\x00\xff\xfe\x00", 9) << true;
        QTest::newRow("silent") << QByteArray() << true;
        QTest::newRow("one byte") << QByteArray("\x16") << true;
        QTest::newRow("half a ClientHello") << Hello.left(Hello.size() / 2) << true;
        QTest::newRow("a ClientHello, then nothing") << Hello << true;
    }

    void Hostile()
    {
        QFETCH(QByteArray, Sent);
        QFETCH(bool, Stalls);
        constexpr int HandshakeMs = 1000;
        TTlsServer Server;
        QVERIFY(Server.Start(TlsArguments(Good) << "--test-handshake-timeout" << QString::number(Stalls ? HandshakeMs : 60000)));
        QByteArray Received;
        const qint64 After = ClosedAfter(Server.TlsPort, Sent, Received, 20000);
        QVERIFY2(After >= 0, "still open");
        if (Stalls)
            QVERIFY2(After >= HandshakeMs - 100, qPrintable(QString::number(After)));
        else
            QVERIFY2(After < 5000, qPrintable(QString::number(After)));
        QVERIFY(!Received.contains("<j"));
        // The server goes on serving.
        TTlsPeer Alice("alice", Trusted);
        Alice.Open(Server.TlsPort);
        QVERIFY(Alice.LoggedIn());
        QVERIFY(Server.Running());
    }

    // Handshakes under way count among the 1,000 connections waiting for
    // their login: the next is closed at once; at the handshake time-out
    // they all go and their places are free again.
    void HandshakesWaitAmongLogins()
    {
        constexpr int HandshakeMs = 4000;
        TTlsServer Server;
        QVERIFY(Server.Start(TlsArguments(Good) << "--test-handshake-timeout" << QString::number(HandshakeMs)));
        const QByteArray Hello = ClientHello().left(40);
        std::vector<int> Stalled;
        for (int I = 0; I < 999; ++I) {
            Stalled.push_back(Stall(Server.TlsPort, Hello));
            QVERIFY(Stalled.back() >= 0);
        }
        // Once it answers a connection made after them, the server has
        // taken them all.
        const int Last = Stall(Server.Port, "<j type='connection'></j>");
        QVERIFY(Last >= 0);
        QByteArray Answer;
        pollfd P = {Last, POLLIN, 0};
        while (!Answer.contains("</protocol></j>") && ::poll(&P, 1, 20000) > 0) {
            char Buffer[256];
            const ssize_t Got = ::recv(Last, Buffer, sizeof Buffer, 0);
            if (Got <= 0)
                break;
            Answer.append(Buffer, Got);
        }
        QVERIFY(Answer.contains("</protocol></j>"));
        QElapsedTimer Timer;
        Timer.start();
        const int Extra = Stall(Server.TlsPort, Hello);
        QVERIFY(Extra >= 0);
        QVERIFY(ClosedWithin(Extra, HandshakeMs / 2));
        ::close(Extra);
        QVERIFY2(Timer.elapsed() < HandshakeMs / 2, qPrintable(QString::number(Timer.elapsed())));
        ::close(Last);

        for (int Fd : Stalled) {
            QVERIFY(ClosedWithin(Fd, 20000));
            ::close(Fd);
        }
        QVERIFY(Timer.elapsed() >= HandshakeMs / 2);
        TTlsPeer Alice("alice", Trusted);
        Alice.Open(Server.TlsPort);
        QVERIFY(Alice.LoggedIn());
    }

    // Peers that end without close_notify (cut) or with it: each session
    // ends with its connection, so an account's connection limit is never
    // reached by those gone.
    void PeersLeave()
    {
        TTlsServer Server;
        QVERIFY(Server.Start(TlsArguments(Good)));
        for (int I = 0; I < 12; ++I) {
            TTlsPeer Peer("carol", Trusted);
            Peer.Open(Server.TlsPort);
            QVERIFY(Peer.LoggedIn());
            if (I % 2 == 0)
                Peer.Socket.abort();
            else {
                Peer.Socket.disconnectFromHost();
                QVERIFY(Peer.Socket.state() == QAbstractSocket::UnconnectedState ||
                        Peer.Socket.waitForDisconnected(20000));
            }
        }
        TTlsPeer Last("carol", Trusted);
        Last.Open(Server.TlsPort);
        QVERIFY(Last.LoggedIn());
        Last.Voxlin.SendNote("echo", "", "t", "", "still", "here");
        QVERIFY(Last.Got("Re: still"));
        QCOMPARE(Server.Stop(), 0);
    }

    // SIGHUP: a renewed pair for new connections while an open one keeps
    // its own; a broken pair keeps the one in use and says why.
    void Reload()
    {
        const QString Cert = Files.Path("live.crt"), Key = Files.Path("live.key");
        const auto Install = [&](const TTlsFiles::TPair& C, const TTlsFiles::TPair& K) {
            return TTlsFiles::Write(Cert, TTlsFiles::Read(C.Cert)) && TTlsFiles::Write(Key, TTlsFiles::Read(K.Key)) &&
                   QFile::setPermissions(Key, QFile::ReadOwner | QFile::WriteOwner);
        };
        QVERIFY(Install(Good, Good));
        TTlsServer Server;
        QVERIFY(Server.Start(TlsArguments({Cert, Key})));
        TTlsPeer Open("dave", Trusted);
        Open.Open(Server.TlsPort);
        QVERIFY(Open.LoggedIn());
        QCOMPARE(Open.PeerDigest(), TTlsFiles::FileDigest(Good.Cert));

        QVERIFY(Install(Other, Other));
        Server.Signal(SIGHUP);
        QVERIFY(Server.Says("voxlin-server: reloaded the TLS certificate and key"));
        TTlsPeer Renewed("erin", Trusted);
        Renewed.Open(Server.TlsPort);
        QVERIFY(Renewed.LoggedIn());
        QCOMPARE(Renewed.PeerDigest(), TTlsFiles::FileDigest(Other.Cert));
        Open.Voxlin.SendNote("echo", "", "t", "", "old pair", "");
        QVERIFY(Open.Got("Re: old pair"));

        QVERIFY(Install(Good, Other));
        Server.Signal(SIGHUP);
        QVERIFY(Server.Says("voxlin-server: warning: TLS reload failed, the current certificate and key stay: the key " + Key +
                            " does not match the certificate " + Cert));
        TTlsPeer Kept("frank", Trusted);
        Kept.Open(Server.TlsPort);
        QVERIFY(Kept.LoggedIn());
        QCOMPARE(Kept.PeerDigest(), TTlsFiles::FileDigest(Other.Cert));
        QCOMPARE(Server.Stop(), 0);
    }

    // Without TLS, SIGHUP leaves the server as it was.
    void HangupWithoutTls()
    {
        TTlsServer Server;
        QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", "0"}, false));
        Server.Signal(SIGHUP);
        TPeer Bob("bob", "secret");
        Bob.Open(Server.Port);
        QVERIFY(WaitFor([&] { return Bob.Settled(); }));
        QVERIFY(Bob.HasEcho());
        QCOMPARE(Server.Stop(), 0);
    }

    // A pair that cannot be used stops the start with status 1 and one line;
    // a TLS option without its partners is a bad command line (status 2).
    void Refused_data()
    {
        QTest::addColumn<QStringList>("Arguments");
        QTest::addColumn<int>("KeyMode");
        QTest::addColumn<int>("Status");
        QTest::addColumn<QString>("Error");
        const QString Exposed = Files.Path("exposed.key");
        QVERIFY(QFile::copy(Good.Key, Exposed));
        QTest::newRow("key readable by others") << TlsArguments({Good.Cert, Exposed}) << 0644 << 1
                                                << "voxlin-server: the key file " + Exposed +
                                                       " is readable by group or others";
        QTest::newRow("key readable by group") << TlsArguments({Good.Cert, Exposed}) << 0640 << 1
                                               << "is readable by group or others";
        QTest::newRow("key of another pair") << TlsArguments({Good.Cert, Other.Key}) << 0 << 1
                                             << "voxlin-server: the key " + Other.Key +
                                                    " does not match the certificate " + Good.Cert;
        QTest::newRow("no key") << TlsArguments({Good.Cert, Files.Path("none.key")}) << 0 << 1
                                << "voxlin-server: cannot read the key";
        QTest::newRow("no certificate") << TlsArguments({Files.Path("none.crt"), Good.Key}) << 0 << 1
                                        << "voxlin-server: cannot read the certificate";
        QTest::newRow("a certificate without key") << QStringList{"--tls-cert", Good.Cert} << 0 << 2
                                                   << "--tls-cert and --tls-key go together";
        QTest::newRow("a TLS port without certificate") << QStringList{"--tls-port", "0"} << 0 << 2
                                                        << "--tls-port needs --tls-cert and --tls-key";
        QTest::newRow("no listener at all") << QStringList{"--port", "off"} << 0 << 2 << "--port off leaves no listener";
        QTest::newRow("a bad TLS port") << QStringList{"--tls-port", "65536", "--tls-cert", Good.Cert, "--tls-key",
                                                       Good.Key}
                                        << 0 << 2 << "invalid port '65536' for --tls-port";
    }

    void Refused()
    {
        QFETCH(QStringList, Arguments);
        QFETCH(int, KeyMode);
        QFETCH(int, Status);
        QFETCH(QString, Error);
        if (KeyMode != 0)
            QVERIFY(::chmod(Files.Path("exposed.key").toLocal8Bit().constData(), static_cast<mode_t>(KeyMode)) == 0);
        TServer Env;
        QProcess P;
        P.setProcessEnvironment(Env.Environment());
        P.start(VOXLIN_SERVER_PATH, Arguments + QStringList{"--memory"});
        QVERIFY(P.waitForFinished(20000));
        QCOMPARE(P.exitStatus(), QProcess::NormalExit);
        QCOMPARE(P.exitCode(), Status);
        QCOMPARE(P.readAllStandardOutput(), QByteArray());
        const QString Err = QString::fromUtf8(P.readAllStandardError());
        QVERIFY2(Err.contains(Error), qPrintable(Err));
        QCOMPARE(Err.count('\n'), 1);
        QVERIFY(!Err.contains("PRIVATE"));
    }
};

QTEST_GUILESS_MAIN(TTlsServerTest)
#include "tst_tls_server.moc"
