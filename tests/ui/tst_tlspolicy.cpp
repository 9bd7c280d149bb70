// The TLS policy on its own: the tls:// forms of the Server field, the
// fingerprint, the question before plain text, and the trust file and its
// verdicts. Certificates are made by openssl at the start of the run.
#include "CertificateBox.h"
#include "ServerAddress.h"
#include "TTrustStore.h"
#include "TlsFixture.h"
#include "TlsPolicy.h"
#include "Unit1.h"

#include <QtTest>

#include <memory>

// The tests call the policy functions and the store directly, without a server. The form is there
// as the parent of the question before plain text.
class TestTlsPolicy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void serverField_data();
    void serverField();
    void fingerprintAsOpensslPrintsIt();
    void plainTextAsks_data();
    void plainTextAsks();
    void plainTextBox_data();
    void plainTextBox();
    void trustFile();
    void verdicts_data();
    void verdicts();

private:
    QString TrustFile() const { return FConfig->filePath("voxlin/known-servers"); }

    TCertificates FCertificates;
    std::unique_ptr<QTemporaryDir> FConfig;
    std::unique_ptr<TBoxDriver> FBoxes;
    std::unique_ptr<TForm1> FForm;
};

void TestTlsPolicy::initTestCase()
{
    QVERIFY2(FCertificates.Make(), qPrintable(FCertificates.Failure));
}

void TestTlsPolicy::init()
{
    FConfig = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(FConfig->path()));
    FBoxes = std::make_unique<TBoxDriver>();
    FForm = std::make_unique<TForm1>();
    FForm->show();
}

void TestTlsPolicy::cleanup()
{
    FForm.reset();
    FBoxes.reset();
    FConfig.reset();
}

void TestTlsPolicy::serverField_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("tls");
    QTest::newRow("tls://host") << "tls://chat.example" << "chat.example" << "5223" << true;
    QTest::newRow("tls://host:port") << "tls://chat.example:6000" << "chat.example" << "6000" << true;
    QTest::newRow("tls://[ipv6]:port") << "tls://[::1]:6000" << "::1" << "6000" << true;
    QTest::newRow("tls://[ipv6]") << "tls://[::1]" << "::1" << "5223" << true;
    QTest::newRow("tls://host: (empty port)") << "tls://chat.example:" << "chat.example" << "5223" << true;
    QTest::newRow("scheme in capitals") << "TLS://chat.example" << "chat.example" << "5223" << true;
    QTest::newRow("plain host") << "chat.example" << "chat.example" << "5222" << false;
    QTest::newRow("plain host:5223 stays plain") << "chat.example:5223" << "chat.example" << "5223" << false;
    QTest::newRow("another scheme is a host:port") << "tcp://chat.example" << "tcp" << "//chat.example" << false;
    QTest::newRow("tls:/ is a host:port") << "tls:/chat.example" << "tls" << "/chat.example" << false;
    QTest::newRow("tls:// twice") << "tls://tls://x" << "tls" << "//x" << true;
}

void TestTlsPolicy::serverField()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(bool, tls);
    const TServerAddress Address = ParseServer(text.toStdString(), TForm1::DefaultPort);
    QCOMPARE(QString::fromStdString(Address.Host), host);
    QCOMPARE(QString::fromStdString(Address.Port), port);
    QCOMPARE(Address.Tls, tls);
}

void TestTlsPolicy::fingerprintAsOpensslPrintsIt()
{
    for (const QString Name : {"server", "other"}) {
        QByteArray Printed;
        QVERIFY(FCertificates.Run({"x509", "-in", Name + ".crt", "-noout", "-fingerprint", "-sha256"}, &Printed));
        const QSslCertificate Certificate = Name == "server" ? FCertificates.Server.Certificate
                                                             : FCertificates.Other.Certificate;
        // openssl prints a label, an equals sign and the fingerprint; section takes what follows
        // the first equals sign. The match covers the capitals and the colons as well, so a user
        // can compare the two by eye.
        QCOMPARE(TTrustStore::Fingerprint(Certificate), QString::fromLatin1(Printed.trimmed()).section('=', 1));
    }
}

void TestTlsPolicy::plainTextAsks_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("asks");
    QTest::newRow("localhost") << "localhost" << false;
    QTest::newRow("LocalHost") << "LocalHost" << false;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << false;
    QTest::newRow("127.200.3.4") << "127.200.3.4" << false;
    QTest::newRow("::1") << "::1" << false;
    QTest::newRow("IPv4-mapped loopback") << "::ffff:127.0.0.1" << false;
    QTest::newRow("a LAN address") << "192.168.1.10" << true;
    QTest::newRow("128.0.0.1") << "128.0.0.1" << true;
    QTest::newRow("IPv6 address") << "2001:db8::1" << true;
    QTest::newRow("IPv4-mapped other") << "::ffff:10.0.0.1" << true;
    QTest::newRow("a name") << "chat.example" << true;
    QTest::newRow("a name that starts like localhost") << "localhost.example" << true;
    QTest::newRow("a name that ends in 127.0.0.1") << "x.127.0.0.1" << true;
    QTest::newRow("empty") << "" << true;
}

void TestTlsPolicy::plainTextAsks()
{
    QFETCH(QString, host);
    QFETCH(bool, asks);
    QCOMPARE(AsksBeforePlainText(host.toStdString()), asks);
}

void TestTlsPolicy::plainTextBox_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("connects");
    QTest::newRow("Return is Cancel") << "Return" << false;
    QTest::newRow("Escape is Cancel") << "Escape" << false;
    QTest::newRow("Connect") << "Connect" << true;
}

void TestTlsPolicy::plainTextBox()
{
    QFETCH(QString, answer);
    QFETCH(bool, connects);
    FBoxes->Answers = {answer};
    // The box runs inside this call, so the answer had to be set before, and the result is the
    // user's choice.
    QCOMPARE(AskPlainText(FForm.get(), "chat.example"), connects);
    QCOMPARE(FBoxes->Boxes.size(), 1u);
    const TSeenBox& Box = FBoxes->Boxes[0];
    QCOMPARE(Box.ObjectName, "PlainTextBox");
    QCOMPARE(Box.Title, "Voxlin - Not Connected");
    QCOMPARE(Box.Text, "The connection to chat.example is not encrypted: the password and the messages can be read "
                       "on the way. Connect anyway?");
    QCOMPARE(Box.Buttons.size(), 2);
    QVERIFY(Box.Buttons.contains("Connect") && Box.Buttons.contains("Cancel"));
    QCOMPARE(Box.Default, "Cancel");
    QCOMPARE(Box.Escape, "Cancel");
}

void TestTlsPolicy::trustFile()
{
    const TTrustStore Store;
    QCOMPARE(Store.Path(), TrustFile());
    QVERIFY(!Store.Pinned("127.0.0.1:5223"));
    QVERIFY(Store.Pin("127.0.0.1:5223", "AA:BB"));
    QCOMPARE(Mode(TrustFile()), 0600);
    QCOMPARE(Mode(FConfig->filePath("voxlin")), 0700);
    QCOMPARE(ReadAll(TrustFile()), "127.0.0.1:5223 AA:BB\n");

    // A line of the user's own is kept; pinning again replaces the line.
    QFile File(TrustFile());
    QVERIFY(File.open(QIODevice::Append));
    File.write("# the team server\n[::1]:6000 cc:dd\n");
    File.close();
    QVERIFY(Store.Pin("127.0.0.1:5223", "EE:FF"));
    // The old line of the key is taken out and the new one goes to the end, so the pinned server
    // moves from the first line to the last, behind the comment and the other pin, which keep
    // their order.
    QCOMPARE(ReadAll(TrustFile()), "# the team server\n[::1]:6000 cc:dd\n127.0.0.1:5223 EE:FF\n");
    QCOMPARE(Mode(TrustFile()), 0600);
    // The fingerprint comes back as it stands in the file, here in lower case; differences in
    // writing are left to Check.
    QCOMPARE(Store.Pinned("[::1]:6000"), "cc:dd");
    QCOMPARE(Store.Pinned("127.0.0.1:5223"), "EE:FF");
    QVERIFY(!Store.Pinned("127.0.0.1:5222"));
    QCOMPARE(TTrustStore::Key("::1", 6000), "[::1]:6000");
    // The host is put in lower case, so one server typed in two ways has one pin, and an IPv6
    // address gets brackets to keep its colons apart from the port's.
    QCOMPARE(TTrustStore::Key("Chat.Example", 5223), "chat.example:5223");

    // A server name that would break the line, or add one, is refused.
    for (const QString& Key : {QString("evil\n127.0.0.1:5223"), QString("a b:1"), QString()})
        QVERIFY(!Store.Pin(Key, "11:22"));
    QVERIFY(!Store.Pin("chat.example:5223", "11:22 33"));
    QCOMPARE(ReadAll(TrustFile()), "# the team server\n[::1]:6000 cc:dd\n127.0.0.1:5223 EE:FF\n");

    // A file that cannot be written is reported, and left as it was.
    QVERIFY(QFile::setPermissions(FConfig->filePath("voxlin"), QFile::ReadOwner | QFile::ExeOwner));
    QString Why;
    // Root may write to a read-only folder, so the failure cannot be produced there. The file
    // itself is still writable; the expected failure therefore rests on Pin having to create a
    // file in the folder.
    if (::geteuid() != 0) {
        QVERIFY(!Store.Pin("chat.example:5223", "11:22", &Why));
        QVERIFY(!Why.isEmpty());
        QCOMPARE(ReadAll(TrustFile()), "# the team server\n[::1]:6000 cc:dd\n127.0.0.1:5223 EE:FF\n");
    }
    // Without the write permission the temporary folder could not be emptied and removed in
    // cleanup.
    QFile::setPermissions(FConfig->filePath("voxlin"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // XDG_CONFIG_HOME unset: under the home folder.
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(TTrustStore::DefaultPath(), QDir::homePath() + "/.config/voxlin/known-servers");
}

void TestTlsPolicy::verdicts_data()
{
    QTest::addColumn<QString>("line"); // the trust file
    QTest::addColumn<bool>("verified");
    QTest::addColumn<int>("verdict");
    // The certificate that verdicts presents in every row, so a row's outcome depends on the line
    // and on verified alone.
    const QString Pin = TTrustStore::Fingerprint(FCertificates.Other.Certificate);
    QString Bare = Pin.toLower();
    Bare.remove(':');
    using V = TTrustStore::TVerdict;
    QTest::newRow("not pinned, verified") << "" << true << int(V::Accepted);
    QTest::newRow("not pinned, not verified") << "" << false << int(V::Unknown);
    QTest::newRow("pinned, not verified") << "host:1 " + Pin << false << int(V::Accepted);
    // Both the key and the fingerprint are written differently from what Check is given, and they
    // must still match, as a user may edit the file by hand.
    QTest::newRow("pinned in lower case without colons") << "HOST:1 " + Bare << false << int(V::Accepted);
    QTest::newRow("pinned to another") << "host:1 " + TTrustStore::Fingerprint(FCertificates.Server.Certificate)
                                       << false << int(V::Changed);
    // A pin outranks the authority: even a certificate that verifies is reported as changed when
    // another one is pinned.
    QTest::newRow("pinned to another, verified") << "host:1 AA:BB" << true << int(V::Changed);
    QTest::newRow("another port pinned") << "host:2 " + Pin << false << int(V::Unknown);
}

void TestTlsPolicy::verdicts()
{
    QFETCH(QString, line);
    QFETCH(bool, verified);
    QFETCH(int, verdict);
    // The file is written past Pin, which allows lines that Pin would not write itself; the folder
    // must be made first, as the store has not done it here.
    QDir().mkpath(FConfig->filePath("voxlin"));
    QFile File(TrustFile());
    QVERIFY(File.open(QIODevice::WriteOnly));
    File.write(line.toUtf8() + "\n");
    File.close();
    QCOMPARE(int(TTrustStore().Check("host:1", FCertificates.Other.Certificate, verified)), verdict);
}

QTEST_MAIN(TestTlsPolicy)
#include "tst_tlspolicy.moc"
