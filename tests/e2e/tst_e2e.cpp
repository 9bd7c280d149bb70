// The real client window, offscreen, against the real server process on a
// free loopback port: what a new user does first.
#include "ServerProcess.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>

namespace {
template <typename T> QList<T*> OpenWindows()
{
    QList<T*> Found;
    for (QWidget* W : QApplication::topLevelWidgets())
        if (auto* Window = qobject_cast<T*>(W); Window && Window->isVisible())
            Found << Window;
    return Found;
}

// The roster lines as received, without their display marks.
QStringList Rows(const TRosterList* List)
{
    QStringList R;
    for (int I = 0; I < List->count(); ++I)
        R << List->model()->index(I, 0).data().toString(); // as shown: plain names show as they are
    return R;
}
} // namespace

class TEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void connectSeeEchoAndChat();
    void wrongPasswordEndsTheSession();

private:
    TServer FServer;
    QString FPort;
    std::unique_ptr<TForm1> FWindow;
    QStringList FTitles;
    QStringList FBoxes;
    QTimer FBoxWatcher;
    void ConnectAs(const QString& User, const QString& Pass);
};

void TEndToEndTest::initTestCase()
{
    QVERIFY(FServer.Start());
    FPort = QString::number(FServer.Port());
}

void TEndToEndTest::cleanupTestCase()
{
    QCOMPARE(FServer.Stop(SIGTERM), 0);
}

void TEndToEndTest::init()
{
    FTitles.clear();
    FBoxes.clear();
    FWindow = std::make_unique<TForm1>();
    connect(FWindow.get(), &QWidget::windowTitleChanged, this, [this](const QString& T) { FTitles << T; });
    FWindow->show();
    QCOMPARE(Form1, FWindow.get());
    // A message box would stop the test in its nested loop: note and close it.
    connect(&FBoxWatcher, &QTimer::timeout, this, [this] {
        for (QWidget* W : QApplication::topLevelWidgets())
            if (auto* Box = qobject_cast<QMessageBox*>(W); Box && Box->isVisible()) {
                FBoxes << Box->text();
                Box->done(QMessageBox::Ok);
            }
    });
    FBoxWatcher.start(50);
}

void TEndToEndTest::cleanup()
{
    FBoxWatcher.stop();
    FBoxWatcher.disconnect();
    FWindow->close();
    FWindow.reset();
    QCOMPARE(FBoxes, QStringList{});
}

void TEndToEndTest::ConnectAs(const QString& User, const QString& Pass)
{
    FWindow->Server->setText("localhost:" + FPort);
    QTest::keyClicks(FWindow->UName, User);
    QTest::keyClicks(FWindow->Password, Pass);
    QTest::keyClicks(FWindow->NName, "Newbie");
    QTest::mouseClick(FWindow->Button5, Qt::LeftButton);
}

void TEndToEndTest::connectSeeEchoAndChat()
{
    // The default server field as a new user finds it.
    QCOMPARE(FWindow->Server->text(), QString(TForm1::DefaultServer));
    ConnectAs("newcomer", "any password");
    QVERIFY(WaitFor([this] { return FWindow->List->count() > 0; }));
    QCOMPARE(Rows(FWindow->List), QStringList{"echo - [online]"});
    QCOMPARE(FWindow->windowTitle(), QString("Voxlin - Connected"));
    QCOMPARE(FWindow->SText->text(), QString("voxlin-server " VOXLIN_VERSION));
    QCOMPARE(FWindow->PText->text(), QString("19981001"));
    // The server tells a new account that it was made.
    QVERIFY(WaitFor([] { return OpenWindows<TMForm>().size() == 1; }));
    QCOMPARE(OpenWindows<TMForm>().first()->Message->toPlainText(),
             "The account " + FWindow->UName->text() + " was created on this server.");
    OpenWindows<TMForm>().first()->close();
    QVERIFY(WaitFor([] { return OpenWindows<TMForm>().isEmpty(); }));

    QMetaObject::invokeMethod(FWindow->Button3, "click", Qt::QueuedConnection);
    QVERIFY(WaitFor([] { return OpenWindows<TNewNote>().size() == 1; }));
    TNewNote* Composer = OpenWindows<TNewNote>().first();
    QTest::keyClicks(Composer->To, "echo");
    QTest::keyClicks(Composer->Subject, "Hello & <welcome>");
    QTest::keyClicks(Composer->Thread, "t-1");
    QTest::keyClicks(Composer->Priority, "5");
    Composer->Message->setPlainText("ping 'one'\nand two");
    QTest::mouseClick(Composer->Button1, Qt::LeftButton);
    QVERIFY(WaitFor([] { return OpenWindows<TNewNote>().isEmpty(); }));

    QVERIFY(WaitFor([] { return OpenWindows<TMForm>().size() == 1; }));
    TMForm* Viewer = OpenWindows<TMForm>().first();
    QCOMPARE(Viewer->windowTitle(), QString("Voxlin Note: Re: Hello & <welcome>"));
    QCOMPARE(Viewer->From->Value(), QString("echo"));
    QCOMPARE(Viewer->From->text(), QString("echo"));
    QCOMPARE(Viewer->Subject->text(), QString("Re: Hello & <welcome>"));
    QCOMPARE(Viewer->Thread->text(), QString("t-1"));
    QCOMPARE(Viewer->Priority->text(), QString("5"));
    QCOMPARE(Viewer->Message->toPlainText(), QString("ping 'one'\nand two"));

    QTest::mouseClick(FWindow->DButton, Qt::LeftButton);
    QCOMPARE(FWindow->windowTitle(), QString("Voxlin - Not Connected"));
    QCOMPARE(FWindow->List->count(), 0);
}

void TEndToEndTest::wrongPasswordEndsTheSession()
{
    // The account "newcomer" exists from the first test; the server closes a
    // login with another password, the window goes back to its start and
    // says why the server closed the connection.
    ConnectAs("newcomer", "another password");
    QVERIFY(WaitFor([this] { return FTitles.size() >= 2 && !FBoxes.isEmpty(); }));
    // The box gives the server's reason, from its "Login refused" notice.
    QCOMPARE(FBoxes, QStringList{"Login refused: The password for newcomer is not right."});
    FBoxes.clear();
    QCOMPARE(FTitles, (QStringList{"Voxlin - Connected", "Voxlin - Not Connected"}));
    QCOMPARE(FWindow->TCP1.State(), TTCPClient::TState::Idle);
    QCOMPARE(FWindow->List->count(), 0);
    // The only message is the server's reason.
    for (TMForm* Viewer : OpenWindows<TMForm>())
        QCOMPARE(Viewer->Message->toPlainText(), "The password for " + FWindow->UName->text() + " is not right.");
}

QTEST_MAIN(TEndToEndTest)
#include "tst_e2e.moc"
