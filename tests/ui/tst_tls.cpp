// TLS as the user meets it: the certificate box and the trust file, the
// question before plain text, and what leaves the client when a certificate
// is refused. The servers are TLS servers of the test on loopback, with
// certificates made by openssl at the start of the run; the boxes are
// answered by keyboard.
#include "Loopback.h"
#include "TTrustStore.h"
#include "TlsFixture.h"
#include "Unit1.h"

#include <QtTest>

#include <memory>

namespace {

// Runs a second engine with the values that Connect types and with the priority and status the
// form shows by default, and returns what it emits. Connecting sends the group request straight
// after the login, so RequestGroups belongs to the expected text. The comparisons are byte for
// byte: a value changed in Connect must change here too.
QByteArray LoginText()
{
    TVoxlin Engine;
    std::string Sent;
    Engine.SetOnSendData([&](TVoxlin*, AnsiString Data) { Sent += Data; });
    Engine.SetUserName("alice");
    Engine.SetUserPassword("secret");
    Engine.SetUserNickName("Al");
    Engine.SetClientPriority(10);
    Engine.SetClientStatus("My status here");
    Engine.Login();
    Engine.RequestGroups();
    return QByteArray::fromStdString(Sent);
}

// The logout text alone: the engine logs in first, and Sent is cleared so that the login does not
// count. No user name is set, so the result fits the window's logout only as long as that text
// carries nothing of the user.
QByteArray LogoutText()
{
    TVoxlin Engine;
    std::string Sent;
    Engine.SetOnSendData([&](TVoxlin*, AnsiString Data) { Sent += Data; });
    Engine.Login();
    Sent.clear();
    Engine.Logout();
    return QByteArray::fromStdString(Sent);
}

const QString Compare = QStringLiteral("Compare this fingerprint with the one your server's administrator gives you.");

} // namespace

// The certificates and the saved SSL configuration last for the whole run. The settings folder,
// the box driver and the form are made anew for each row, so a pin or a box of one test is not
// seen by the next.
class TestTls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void plainTextToAnotherHost_data();
    void plainTextToAnotherHost();

    void authorityVerifies_data();
    void authorityVerifies();
    void clientOverTls();
    void clientWithoutCertificateHandler();
    void trustOnFirstUse();
    void certificateBoxCancels_data();
    void certificateBoxCancels();
    void refused_data();
    void refused();
    void noTlsAnswer_data();
    void noTlsAnswer();
    void manInTheMiddle_data();
    void manInTheMiddle();

private:
    void TrustAuthority();
    void Connect(const QString& Server);
    // Built from the temporary folder and not asked of TTrustStore, so a store that wrote
    // elsewhere would fail the tests.
    QString TrustFile() const { return FConfig->filePath("voxlin/known-servers"); }

    TCertificates FCertificates;
    QSslConfiguration FSystem;
    std::unique_ptr<QTemporaryDir> FConfig;
    std::unique_ptr<TBoxDriver> FBoxes;
    std::unique_ptr<TForm1> FForm;
};

// Qt Test runs no test function when this one fails, so a computer without TLS support or a
// working openssl reports one failure with its reason instead of one for each test.
void TestTls::initTestCase()
{
    QVERIFY(QSslSocket::supportsSsl());
    QVERIFY2(FCertificates.Make(), qPrintable(FCertificates.Failure));
    FSystem = QSslConfiguration::defaultConfiguration();
}

// The settings folder comes first: XDG_CONFIG_HOME must point into it before the form exists, or
// the trust file of the user who runs the tests could be read or written.
void TestTls::init()
{
    FConfig = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(FConfig->path()));
    // Takes back what TrustAuthority set in an earlier test; the default configuration belongs to
    // the process, not to the form.
    QSslConfiguration::setDefaultConfiguration(FSystem);
    FBoxes = std::make_unique<TBoxDriver>();
    FForm = std::make_unique<TForm1>();
    FForm->show();
}

// The reverse of init: the form goes first, while the box driver and the settings folder it may
// still use exist.
void TestTls::cleanup()
{
    FForm.reset();
    FBoxes.reset();
    FConfig.reset();
}

// The test authority takes the place of the system's, as a CA certificate
// installed on the computer would.
void TestTls::TrustAuthority()
{
    // Starts from the saved configuration and replaces its list of authorities, so the test's own
    // is the only one. New sockets start from this default, which is why the tests call it before
    // Connect.
    QSslConfiguration Configuration = FSystem;
    Configuration.setCaCertificates({FCertificates.Authority});
    QSslConfiguration::setDefaultConfiguration(Configuration);
}

// Return in the Server field starts the connection as the button would. Priority and Status keep
// the form's own values, which LoginText repeats.
void TestTls::Connect(const QString& Server)
{
    FForm->UName->setText("alice");
    FForm->Password->setText("secret");
    FForm->NName->setText("Al");
    FForm->Server->setText(Server);
    FForm->Server->setFocus();
    QTest::keyClick(FForm->Server, Qt::Key_Return);
}

void TestTls::plainTextToAnotherHost_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("connects");
    // Return and Escape are keys, the other answers are button captions. Return presses the
    // default button, so this row also shows that a hasty Enter does not connect.
    QTest::newRow("Cancel") << "Return" << false;
    QTest::newRow("Connect") << "Connect" << true;
}

// 0.0.0.0 is not a loopback address, so it asks; Linux takes a connection to
// it to the loopback address, so nothing leaves the machine.
void TestTls::plainTextToAnotherHost()
{
    QFETCH(QString, answer);
    QFETCH(bool, connects);
    TLoopbackServer Plain;
    QVERIFY(Plain.Listen());
    // The answer is laid down beforehand, because the box opens and is answered inside Connect.
    FBoxes->Answers = {answer};
    Connect(QStringLiteral("0.0.0.0:%1").arg(Plain.Port()));
    QCOMPARE(FBoxes->Boxes.size(), 1u); // asked before Connect returned
    QCOMPARE(FBoxes->Boxes[0].ObjectName, "PlainTextBox");
    // Holds in both rows: after Cancel nothing opens, and after Connect the server, which lives in
    // this thread, learns of the connection only when the event loop runs again in WaitReceived.
    QCOMPARE(Plain.Connections, 0);
    if (!connects) {
        // There is no event to wait for when nothing is to happen, so the loop runs for a while in
        // which a wrong connection would show.
        QTest::qWait(200);
        QCOMPARE(Plain.Connections, 0);
        QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
        return;
    }
    const QByteArray Login = LoginText();
    QVERIFY(Plain.WaitReceived(Login.size()));
    QCOMPARE(Plain.Received, Login);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Connected");
}

void TestTls::authorityVerifies_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("serverName"); // SNI carries names, not addresses
    QTest::newRow("by address") << "127.0.0.1" << "";
    QTest::newRow("by name") << "localhost" << "localhost";
}

void TestTls::authorityVerifies()
{
    QFETCH(QString, host);
    QFETCH(QString, serverName);
    TrustAuthority();
    TTlsServer Server(FCertificates.Server);
    QVERIFY(Server.Listen());
    Connect(QStringLiteral("tls://%1:%2").arg(host).arg(Server.serverPort()));
    const QByteArray Login = LoginText();
    QVERIFY(Server.WaitReceived(Login.size()));
    QCOMPARE(Server.Received, Login);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Connected (encrypted)");
    QVERIFY(FForm->TCP1.Encrypted());
    // The whole list must match, so this also shows that there was a single handshake: a
    // certificate that verifies needs no second connection, unlike one the user has to trust
    // first.
    QCOMPARE(Server.ServerNames, QStringList{serverName});
    QCOMPARE(FBoxes->Boxes.size(), 0u);
    QVERIFY(!QFile::exists(TrustFile()));
    // Disconnect's logout leaves before the connection closes.
    FForm->DButton->click();
    QVERIFY(Server.WaitReceived(Login.size() + LogoutText().size()));
    QCOMPARE(Server.Received, Login + LogoutText());
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
}

// More than the client's read buffer holds, then the server's close: every
// byte arrives, in order, before OnClose.
void TestTls::clientOverTls()
{
    TrustAuthority();
    TTlsServer Server(FCertificates.Server);
    QVERIFY(Server.Listen());
    // Three full buffers and 123 bytes more, so the payload cannot be taken in one read and does
    // not end on a buffer's edge.
    QByteArray Payload(3 * TTCPClient::MaxReadBuffer + 123, Qt::Uninitialized);
    // The letters run from a to w, and every 4099th byte is a capital: index 0 gives A, and index
    // 4099, with remainder 5, gives F. A piece lost or out of place shifts the pattern, which a
    // payload of one repeated byte would not show.
    for (qsizetype I = 0; I < Payload.size(); ++I)
        Payload[I] = char('a' + I % 23 + (I % 4099 == 0 ? -32 : 0));
    // disconnectFromHost sends what is still queued before it closes, so on the wire the close
    // follows the whole payload.
    Server.OnEncrypted = [&](QSslSocket* Socket) {
        Socket->write(Payload);
        Socket->disconnectFromHost();
    };
    TTCPClient Client;
    Client.Tls = true;
    Client.Host = "localhost";
    Client.Port = std::to_string(Server.serverPort());
    QByteArray Got;
    int Connects = 0;
    bool Closed = false;
    // Encrypted is checked inside the handler, since what is sent from here must already go under
    // TLS. A QVERIFY in a lambda leaves only the lambda, but the failure is still recorded.
    Client.OnConnect = [&](TTCPClient*, TSocket) {
        ++Connects;
        QVERIFY(Client.Encrypted());
        Client.Send("hello");
    };
    Client.OnData = [&](TTCPClient*, TSocket) {
        std::string Piece;
        Client.Read(Piece);
        Got += QByteArray::fromStdString(Piece);
    };
    Client.OnClose = [&](TTCPClient*, TSocket) { Closed = true; };
    int Errors = 0;
    Client.OnError = [&](TTCPClient*, int, std::string) { ++Errors; };
    Client.Open();
    QVERIFY(QTest::qWaitFor([&] { return Closed || Errors > 0; }, 20000));
    QCOMPARE(Errors, 0);
    QCOMPARE(Connects, 1);
    QCOMPARE(Got.size(), Payload.size());
    QVERIFY(Got == Payload);
    QCOMPARE(Server.Received, "hello");
    QCOMPARE(Client.State(), TTCPClient::TState::Idle);
    QVERIFY(!Client.Encrypted());
}

// Without OnCertificate, a certificate that does not verify is refused:
// CertificateRefused, with what was refused, and no OnConnect.
void TestTls::clientWithoutCertificateHandler()
{
    TTlsServer Server(FCertificates.Other);
    QVERIFY(Server.Listen());
    TTCPClient Client;
    Client.Tls = true;
    Client.Host = "127.0.0.1";
    Client.Port = std::to_string(Server.serverPort());
    int Connects = 0;
    int Error = 0;
    Client.OnConnect = [&](TTCPClient*, TSocket) { ++Connects; };
    Client.OnError = [&](TTCPClient*, int Code, std::string) { Error = Code; };
    Client.Open();
    // Given to the client before the handshake is over; the last check shows that the text does
    // not reach the server once the certificate is refused.
    Client.Send("too early");
    // Zero stands for no error so far, so the wait relies on the client's codes being other than
    // zero.
    QVERIFY(QTest::qWaitFor([&] { return Error != 0; }, 5000));
    QCOMPARE(Error, TTCPClient::CertificateRefused);
    QCOMPARE(Connects, 0);
    QCOMPARE(Client.State(), TTCPClient::TState::Idle);
    // The chain and its errors can still be read after the client is back in Idle. value(0) gives
    // a null certificate for an empty chain, so that case fails the comparison instead of reading
    // past the list.
    QCOMPARE(Client.PeerCertificateChain().value(0), FCertificates.Other.Certificate);
    QCOMPARE(Client.CertificateErrors().size(), 1);
    QCOMPARE(Client.CertificateErrors()[0].error(), QSslError::SelfSignedCertificate);
    QCOMPARE(Client.PortNumber(), Server.serverPort());
    QTest::qWait(100);
    QCOMPARE(Server.Received, QByteArray());
}

// Three connections in turn: the first ends at the unknown certificate, the second follows the
// user's trust and logs in, and the third, after a Disconnect, finds the pin and asks nothing.
void TestTls::trustOnFirstUse()
{
    TTlsServer Server(FCertificates.Other);
    QVERIFY(Server.Listen());
    const QString Fingerprint = TTrustStore::Fingerprint(FCertificates.Other.Certificate);
    FBoxes->Answers = {"Trust this certificate"};
    Connect("tls://" + Server.Address());
    QVERIFY(FBoxes->Wait(1));
    // A copy, so it stays valid if Boxes grows while the test goes on.
    const TSeenBox Box = FBoxes->Boxes[0];
    QCOMPARE(Box.ObjectName, "CertificateBox");
    QCOMPARE(Box.Text, "The certificate of 127.0.0.1 is not signed by an authority this computer trusts.\n\n"
                       "SHA-256 fingerprint:\n" + Fingerprint + "\n\n" + Compare);
    QCOMPARE(Box.Buttons.size(), 2);
    QVERIFY(Box.Buttons.contains("Trust this certificate") && Box.Buttons.contains("Cancel"));
    QCOMPARE(Box.Default, "Cancel");
    QCOMPARE(Box.Escape, "Cancel");

    // Trusted: the line is written, and the new connection logs in.
    const QByteArray Login = LoginText();
    QVERIFY(Server.WaitReceived(Login.size()));
    QCOMPARE(Server.Received, Login);
    QCOMPARE(Server.Connections, 2);
    QCOMPARE(ReadAll(TrustFile()), QStringLiteral("127.0.0.1:%1 %2\n").arg(Server.serverPort()).arg(Fingerprint));
    QCOMPARE(Mode(TrustFile()), 0600);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Connected (encrypted)");

    // The next time, no box.
    FForm->DButton->click();
    QTest::keyClick(FForm->Server, Qt::Key_Return);
    // Received holds the first login, its logout and then the second login, so only its end can be
    // compared. The count of connections is needed too, as the end alone would already match the
    // first login.
    QVERIFY(QTest::qWaitFor([&] { return Server.Connections == 3 && Server.Received.endsWith(Login); }, 5000));
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Connected (encrypted)");
}

void TestTls::certificateBoxCancels_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("Return") << "Return";
    QTest::newRow("Escape") << "Escape";
    QTest::newRow("Cancel") << "Cancel";
}

void TestTls::certificateBoxCancels()
{
    QFETCH(QString, answer);
    TTlsServer Server(FCertificates.Other);
    QVERIFY(Server.Listen());
    FBoxes->Answers = {answer};
    Connect("tls://" + Server.Address());
    QVERIFY(FBoxes->Wait(1));
    QCOMPARE(FBoxes->Boxes[0].ObjectName, "CertificateBox");
    // Leaves time for a second box or a second connection, either of which would break the counts
    // below.
    QTest::qWait(200);
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    QCOMPARE(Server.Received, QByteArray());
    QCOMPARE(Server.Connections, 1);
    QVERIFY(!QFile::exists(TrustFile()));
    QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
}

namespace {
enum TRefusal { WrongName, Expired, ChangedSelfSigned, ChangedVerified };
}
// The macro specialises a template of Qt's, so it must stand at global scope; the unnamed
// namespace is closed before it and opened again where needed.
Q_DECLARE_METATYPE(TRefusal)

void TestTls::refused_data()
{
    QTest::addColumn<TRefusal>("refusal");
    QTest::newRow("wrong host name") << WrongName;
    QTest::newRow("expired") << Expired;
    QTest::newRow("pinned, then another self-signed certificate") << ChangedSelfSigned;
    QTest::newRow("pinned, then a certificate that verifies") << ChangedVerified;
}

void TestTls::refused()
{
    QFETCH(TRefusal, refusal);
    // With the authority trusted, the wrong name or the expiry is the one thing left to complain
    // about, and the last case presents a certificate that would be accepted if no pin stood
    // against it.
    TrustAuthority();
    const TCertificate& Presented = refusal == WrongName   ? FCertificates.WrongName
                                    : refusal == Expired   ? FCertificates.Expired
                                    : refusal == ChangedSelfSigned ? FCertificates.Other
                                                           : FCertificates.Server;
    TTlsServer Server(Presented);
    QVERIFY(Server.Listen());
    const QString Key = QStringLiteral("127.0.0.1:%1").arg(Server.serverPort());
    // The pin is the fingerprint of the expired certificate, which neither of the two changed
    // cases presents, so there the pin and the certificate are sure to differ.
    const QString Pinned = TTrustStore::Fingerprint(FCertificates.Expired.Certificate);
    const QString Now = TTrustStore::Fingerprint(Presented.Certificate);
    const bool Changed = refusal == ChangedSelfSigned || refusal == ChangedVerified;
    // Pinning writes the trust file, so at the end the file exists in the two changed cases only;
    // a refusal by itself must not create it.
    if (Changed)
        QVERIFY(TTrustStore().Pin(Key, Pinned));
    FBoxes->Answers = {"Return"};
    Connect("tls://" + Key);
    QVERIFY(FBoxes->Wait(1));
    QTest::qWait(100);
    const TSeenBox& Box = FBoxes->Boxes[0];
    QCOMPARE(Box.ObjectName, "CertificateBox");
    const QString Tail = "\n\nSHA-256 fingerprint:\n" + Now + "\n\n" + Compare;
    switch (refusal) {
    case WrongName:
        QCOMPARE(Box.Text, "The certificate of 127.0.0.1 was issued for other.example." + Tail);
        break;
    case Expired:
        QCOMPARE(Box.Text, "The certificate of 127.0.0.1 expired on 2020-01-02." + Tail);
        break;
    case ChangedSelfSigned:
    case ChangedVerified:
        QCOMPARE(Box.Text,
                 "The certificate of 127.0.0.1 has changed since it was trusted. Someone may be intercepting the "
                 "connection; nothing was sent.\n\nTrusted fingerprint:\n" + Pinned +
                     "\n\nFingerprint presented now:\n" + Now +
                     "\n\nIf the server's administrator confirms the change, remove the line that starts with \"" +
                     Key + "\" from " + TrustFile() + ", then connect again.");
        QCOMPARE(Box.Buttons, QStringList{"OK"});
        break;
    }
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    QCOMPARE(Server.Received, QByteArray());
    QCOMPARE(Server.Connections, 1);
    QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
    QCOMPARE(QFile::exists(TrustFile()), Changed);
}

namespace {
enum TPlainAnswer { Greets, Closes, Silent, TlsAlert };
}
Q_DECLARE_METATYPE(TPlainAnswer)

void TestTls::noTlsAnswer_data()
{
    QTest::addColumn<TPlainAnswer>("answer");
    QTest::newRow("answers in plain text") << Greets;
    QTest::newRow("closes") << Closes;
    QTest::newRow("says nothing") << Silent;
    QTest::newRow("a TLS alert is an answer in TLS") << TlsAlert;
}

void TestTls::noTlsAnswer()
{
    QFETCH(TPlainAnswer, answer);
    TLoopbackServer Plain;
    QVERIFY(Plain.Listen());
    // For the silent server the time-out is what ends the attempt, so it is cut to half a second.
    FForm->TCP1.SetConnectTimeout(500);
    Connect(QStringLiteral("tls://127.0.0.1:%1").arg(Plain.Port()));
    QVERIFY(Plain.WaitPeer());
    QVERIFY(Plain.WaitReceived(1));
    QCOMPARE(Plain.Received.at(0), char(0x16)); // a TLS handshake record, and nothing of the login
    QVERIFY(!Plain.Received.contains("secret"));
    // Silent has no branch: the test simply waits for the time-out. Plain text and a bare close
    // must lead to the same box as the silence, while the alert brings the TLS library's own
    // error.
    if (answer == Greets)
        Plain.Send("<?xml version='1.0'?><stream>");
    else if (answer == Closes)
        Plain.Peer->disconnectFromHost();
    else if (answer == TlsAlert)
        Plain.Send(QByteArray("\x15\x03\x03\x00\x02\x02\x28", 7)); // fatal handshake_failure
    QVERIFY(FBoxes->Wait(1));
    QCOMPARE(FBoxes->Boxes[0].ObjectName, "ConnectionErrorBox");
    // Only the start and the name of the alert are compared, because the words around them are the
    // TLS library's.
    if (answer == TlsAlert) {
        QVERIFY2(FBoxes->Boxes[0].Text.startsWith("Cannot connect to 127.0.0.1: ") &&
                     FBoxes->Boxes[0].Text.contains("alert handshake failure"),
                 qPrintable(FBoxes->Boxes[0].Text));
    } else {
        QCOMPARE(FBoxes->Boxes[0].Text, "The server 127.0.0.1 did not answer with TLS.");
    }
    QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Idle);
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
}

namespace {
enum TMitm { Unpinned, Pinned, UserTrustsProxy };
}
Q_DECLARE_METATYPE(TMitm)

void TestTls::manInTheMiddle_data()
{
    QTest::addColumn<TMitm>("mitm");
    QTest::newRow("the proxy's own certificate") << Unpinned;
    QTest::newRow("the server's certificate pinned") << Pinned;
    QTest::newRow("the user trusts the proxy: the login goes through") << UserTrustsProxy;
}

// A proxy on loopback presents its own certificate (for the right names, not
// signed by a trusted authority) and relays what it decrypts to the server.
void TestTls::manInTheMiddle()
{
    QFETCH(TMitm, mitm);
    TrustAuthority();
    TTlsServer Server(FCertificates.Server);
    QVERIFY(Server.Listen());
    TTlsServer Proxy(FCertificates.Other);
    Proxy.Relay = Server.serverPort();
    QVERIFY(Proxy.Listen());
    const QString Key = QStringLiteral("127.0.0.1:%1").arg(Proxy.serverPort());
    // The server's fingerprint is pinned under the proxy's port, since the key is made of the
    // address the user typed, and that is where the proxy sits.
    if (mitm == Pinned)
        QVERIFY(TTrustStore().Pin(Key, TTrustStore::Fingerprint(FCertificates.Server.Certificate)));
    FBoxes->Answers = {mitm == UserTrustsProxy ? "Trust this certificate" : "Return"};
    Connect("tls://" + Key);
    QVERIFY(FBoxes->Wait(1));
    QCOMPARE(FBoxes->Boxes[0].ObjectName, "CertificateBox");
    QVERIFY(FBoxes->Boxes[0].Text.contains(TTrustStore::Fingerprint(FCertificates.Other.Certificate)));
    // Once trusted, the proxy reads the login in clear and passes it on. The fingerprint shown in
    // the box is thus all that tells the user of the proxy, which is why the check above looks for
    // the proxy's own.
    if (mitm == UserTrustsProxy) {
        const QByteArray Login = LoginText();
        QVERIFY(Server.WaitReceived(Login.size()));
        QCOMPARE(Proxy.Received, Login);
        return;
    }
    // One comparison covers both rows: the trust button is offered for an unknown certificate and
    // must be missing when another one is pinned.
    QVERIFY(FBoxes->Boxes[0].Buttons.contains("Trust this certificate") == (mitm == Unpinned));
    QTest::qWait(300);
    QCOMPARE(Proxy.Received, QByteArray());
    QCOMPARE(Server.Received, QByteArray());
    QCOMPARE(FForm->windowTitle(), "Voxlin - Not Connected");
}

QTEST_MAIN(TestTls)
#include "tst_tls.moc"
