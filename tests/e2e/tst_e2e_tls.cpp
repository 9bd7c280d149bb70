// The real client window, offscreen, asking for TLS from the real server's
// plain port: a plain server on the TLS port is said to be one, and the
// login never leaves in plain text.
#include "ServerProcess.h"
#include "Unit1.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <csignal>

class TEndToEndTlsTest : public QObject {
    Q_OBJECT
private slots:
    void plainServerOnTheTlsPort();
};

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
