// The real client window, offscreen, against the real server process, when
// the server goes away and comes back: the client logs in again by itself.
#include "ServerProcess.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>

class TReconnectTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void serverRestartIsBridged();

private:
    std::unique_ptr<TForm1> FWindow;
    QStringList FBoxes;
    QTimer FBoxWatcher;
};

void TReconnectTest::init()
{
    FWindow = std::make_unique<TForm1>();
    FWindow->show();
    connect(&FBoxWatcher, &QTimer::timeout, this, [this] {
        for (QWidget* W : QApplication::topLevelWidgets())
            if (auto* Box = qobject_cast<QMessageBox*>(W); Box && Box->isVisible()) {
                FBoxes << Box->text();
                Box->done(QMessageBox::Ok);
            }
    });
    FBoxWatcher.start(50);
}

void TReconnectTest::cleanup()
{
    FBoxWatcher.stop();
    FWindow.reset();
}

void TReconnectTest::serverRestartIsBridged()
{
    TServer Server;
    QVERIFY(Server.Start());
    const QString Port = QString::number(Server.Port());
    FWindow->Server->setText("127.0.0.1:" + Port);
    FWindow->UName->setText("alice");
    FWindow->Password->setText("pw");
    FWindow->Button5->click();
    QVERIFY(WaitFor([this] { return FWindow->List->count() == 1 && FWindow->Established(); }, 20000));

    // A composer with a draft, and a viewer, stay as they are.
    FWindow->Button3->click();
    TNewNote* Composer = FWindow->findChild<TNewNote*>();
    QVERIFY(Composer);
    QTest::keyClicks(Composer->Message, "half a sen");
    Composer->To->setText("echo");

    QCOMPARE(Server.Stop(SIGTERM), 0);
    QVERIFY(WaitFor([this] { return FWindow->windowTitle().startsWith("Voxlin - Reconnecting"); }, 10000));
    QCOMPARE(FWindow->List->count(), 0);
    // Down for a while: the tries fail, and go on.
    QTest::qWait(1500);
    QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", Port}));
    // Within the backoff's first steps (0-2, 0-4, 0-8 s), with a margin.
    QVERIFY(WaitFor([this] { return FWindow->Established(); }, 20000));
    QVERIFY(WaitFor([this] { return FWindow->List->count() == 1; }, 5000));
    QCOMPARE(FWindow->windowTitle(), "Voxlin - Connected");
    QVERIFY(!FWindow->Reconnect().Active());
    QCOMPARE(FWindow->findChildren<TNewNote*>(), QList<TNewNote*>{Composer});
    QCOMPARE(Composer->Message->toPlainText(), "half a sen");
    QCOMPARE(Composer->To->text(), "echo");
    QCOMPARE(FBoxes, QStringList{});

    // And the new session works: echo answers.
    Composer->Subject->setText("back");
    Composer->Button1->click();
    // (The server in memory made the account again, and said so in a note
    // of its own.)
    const auto Answered = [this] {
        for (TMForm* Viewer : FWindow->findChildren<TMForm*>())
            if (Viewer->windowTitle() == "Voxlin Note: Re: back")
                return true;
        return false;
    };
    QVERIFY(WaitFor(Answered, 10000));
}

QTEST_MAIN(TReconnectTest)
#include "tst_reconnect.moc"
