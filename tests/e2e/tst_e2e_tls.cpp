// The real client window, offscreen, against the real server: over its TLS
// port with a certificate of a test authority (the client is given that
// authority) and with the same certificate trusted on first use; and asking
// for TLS from its plain port, where a plain server on the TLS port is said to
// be one and the login never leaves in plain text.
#include "ServerProcess.h"
#include "TlsFixture.h"
#include "Unit1.h"

#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <csignal>

class TEndToEndTlsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void realTlsServer_data();
    void realTlsServer();
    void plainServerOnTheTlsPort();

private:
    TCertificates FCertificates;
    QSslConfiguration FSystem = QSslConfiguration::defaultConfiguration();
};

void TEndToEndTlsTest::initTestCase()
{
    QVERIFY2(FCertificates.Make(), qPrintable(FCertificates.Failure));
    QVERIFY(QFile::setPermissions(FCertificates.Path("server.key"), QFile::ReadOwner | QFile::WriteOwner));
}

void TEndToEndTlsTest::realTlsServer_data()
{
    QTest::addColumn<bool>("Authority"); // the client knows the test authority
    QTest::addColumn<QStringList>("Boxes");
    QTest::newRow("signed by a known authority") << true << QStringList{};
    QTest::newRow("trusted on first use") << false << QStringList{"CertificateBox"};
}

// The login, the roster and a message to echo go through the server's TLS
// port; the title says the connection is encrypted.
void TEndToEndTlsTest::realTlsServer()
{
    QFETCH(bool, Authority);
    QFETCH(QStringList, Boxes);
    QTemporaryDir Config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(Config.path()));
    QSslConfiguration Configuration = FSystem;
    if (Authority)
        Configuration.setCaCertificates({FCertificates.Authority});
    QSslConfiguration::setDefaultConfiguration(Configuration);

    TServer Server;
    QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", "0", "--tls-port", "0", "--tls-cert",
                          FCertificates.Path("server.crt"), "--tls-key", FCertificates.Path("server.key")}));
    QByteArray Output;
    quint16 TlsPort = 0;
    QVERIFY(WaitFor([&] {
        Output += Server.Output();
        const QRegularExpressionMatch M =
            QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+) \\(TLS\\)").match(QString::fromUtf8(Output));
        TlsPort = M.hasMatch() ? static_cast<quint16>(M.captured(1).toUInt()) : 0;
        return TlsPort != 0;
    }, 20000));

    TBoxDriver Driver;
    Driver.Answers = {"Trust this certificate"};
    TForm1 Window;
    Window.show();
    Window.Server->setText(QStringLiteral("tls://127.0.0.1:%1").arg(TlsPort));
    QTest::keyClicks(Window.UName, "tlsuser");
    QTest::keyClicks(Window.Password, "never in the clear");
    QTest::mouseClick(Window.Button5, Qt::LeftButton);
    QVERIFY2(WaitFor([&] { return Window.windowTitle() == "Voxlin - Connected (encrypted)"; }, 20000),
             qPrintable(Window.windowTitle()));
    QStringList Seen;
    for (const TSeenBox& Box : Driver.Boxes)
        Seen << Box.ObjectName;
    QCOMPARE(Seen, Boxes);
    QVERIFY(WaitFor([&] { return Window.List->count() > 0; }, 20000));
    QVERIFY(Window.TCP1.Encrypted());
    if (!Authority) {
        const QString Trust = ReadAll(Config.filePath("voxlin/known-servers"));
        QVERIFY2(Trust.contains(QStringLiteral("127.0.0.1:%1 ").arg(TlsPort)), qPrintable(Trust));
    }
    Window.DButtonClick();
    QSslConfiguration::setDefaultConfiguration(FSystem);
    QCOMPARE(Server.Stop(SIGTERM), 0);
}

void TEndToEndTlsTest::plainServerOnTheTlsPort()
{
    TServer Server;
    QVERIFY(Server.Start());
    TForm1 Window;
    Window.show();
    QStringList Boxes;
    QTimer Watcher;
    connect(&Watcher, &QTimer::timeout, [&] {
        if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); Box && Box->isVisible()) {
            Boxes << Box->objectName() + ": " + Box->text();
            Box->done(QMessageBox::Ok);
        }
    });
    Watcher.start(20);
    Window.Server->setText(QStringLiteral("tls://127.0.0.1:%1").arg(Server.Port()));
    QTest::keyClicks(Window.UName, "tlsuser");
    QTest::keyClicks(Window.Password, "never in the clear");
    QTest::mouseClick(Window.Button5, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return !Boxes.isEmpty(); }));
    QCOMPARE(Boxes, QStringList{"ConnectionErrorBox: The server 127.0.0.1 did not answer with TLS."});
    QCOMPARE(Window.windowTitle(), "Voxlin - Not Connected");
    QCOMPARE(Window.TCP1.State(), TTCPClient::TState::Idle);
    QCOMPARE(Server.Stop(SIGTERM), 0);
}

QTEST_MAIN(TEndToEndTlsTest)
#include "tst_e2e_tls.moc"
