// A burst of messages on a real X display (Xvfb, no window manager): where
// the viewers lie, which is on top, where the keyboard goes as they are
// closed one by one, and the bound of the messages waiting for a viewer.
#include "Controls.h"
#include "Loopback.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

QByteArray Message(int I, int Size = 1)
{
    return "<j type='message'><from name='A'>a@example</from><subject>m" + QByteArray::number(I) +
           "</subject><say>" + QByteArray(Size, 'x') + "</say></j>";
}

// The X windows of Viewers as they lie, bottom first.
QList<TMForm*> Stacking(const QList<TMForm*>& Viewers)
{
    auto* X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* Connection = X11->connection();
    const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(Connection)).data->root;
    xcb_query_tree_reply_t* Tree = xcb_query_tree_reply(Connection, xcb_query_tree(Connection, Root), nullptr);
    QList<TMForm*> Order;
    if (!Tree)
        return Order;
    const xcb_window_t* Children = xcb_query_tree_children(Tree);
    for (int I = 0; I < xcb_query_tree_children_length(Tree); ++I)
        for (TMForm* Viewer : Viewers)
            if (Viewer->winId() == Children[I])
                Order << Viewer;
    std::free(Tree);
    return Order;
}

} // namespace

class TestBurst : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void burstReadsInOrder_data();
    void burstReadsInOrder();
    void waitingIsBounded();

private:
    void Connect();
    QList<TMForm*> Viewers() const;

    std::unique_ptr<TLoopbackServer> FServer;
    std::unique_ptr<TForm1> FForm;
};

void TestBurst::init()
{
    FServer = std::make_unique<TLoopbackServer>();
    QVERIFY(FServer->Listen());
    FForm = std::make_unique<TForm1>();
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
}

void TestBurst::cleanup()
{
    FForm.reset();
    FServer.reset();
}

void TestBurst::Connect()
{
    FForm->Server->setText(QStringLiteral("127.0.0.1:%1").arg(FServer->Port()));
    FForm->Button5->click();
    QVERIFY(FServer->WaitPeer());
    QTRY_COMPARE(FForm->windowTitle(), "Voxlin - Connected");
}

QList<TMForm*> TestBurst::Viewers() const
{
    QList<TMForm*> Open;
    for (TMForm* Viewer : FForm->findChildren<TMForm*>())
        if (Viewer->isVisible())
            Open << Viewer;
    return Open;
}

void TestBurst::burstReadsInOrder_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("a few") << 5;
    QTest::newRow("beyond the open viewers") << int(TForm1::MaxViewers) + 100;
}

void TestBurst::burstReadsInOrder()
{
    QFETCH(int, count);
    Connect();
    QByteArray Burst;
    for (int I = 0; I < count; ++I)
        Burst += Message(I);
    FServer->Send(Burst);
    const int Open = std::min(count, int(TForm1::MaxViewers));
    QTRY_COMPARE(Viewers().size(), Open);
    QTRY_COMPARE(FForm->WaitingNotes(), std::size_t(count - Open));
    if (count > Open)
        QTRY_COMPARE(FForm->windowTitle(), QString("(%1) Voxlin - Connected").arg(count - Open));

    // Placement: a cascade from the centre, each a step down and right,
    // wrapping inside the available area.
    const QList<TMForm*> All = Viewers();
    const QRect Area = All[0]->screen()->availableGeometry();
    for (int I = 0; I < All.size(); ++I) {
        QVERIFY(Area.contains(All[I]->geometry()));
        if (I == 0)
            continue;
        const QPoint Step = All[I]->pos() - All[I - 1]->pos();
        QVERIFY2((Step.x() == CascadeStep || Step.x() < 0) && (Step.y() == CascadeStep || Step.y() < 0),
                 qPrintable(QString("%1,%2").arg(Step.x()).arg(Step.y())));
    }
    // Order: the oldest on top, the others below it in arrival order.
    QTRY_COMPARE(Stacking(All).size(), All.size());
    QList<TMForm*> NewestFirst(All.rbegin(), All.rend());
    QTRY_COMPARE(Stacking(All), NewestFirst);

    // Reach: F6 in the main window activates the oldest; then each Escape
    // closes the active viewer and the next oldest takes the keyboard.
    FForm->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), FForm.get());
    QTest::keyClick(FForm.get(), Qt::Key_F6);
    QTRY_COMPARE(QApplication::activeWindow(), All[0]);
    QStringList Read;
    for (int I = 0; I < std::min(count, 8); ++I) {
        auto* Active = qobject_cast<TMForm*>(QApplication::activeWindow());
        QVERIFY(Active);
        Read << Active->windowTitle();
        QTest::keyClick(Active, Qt::Key_Escape);
        if (I + 1 < count)
            QTRY_VERIFY(QApplication::activeWindow() && QApplication::activeWindow() != Active);
    }
    QStringList Expected;
    for (int I = 0; I < std::min(count, 8); ++I)
        Expected << QString("Voxlin Note: m%1").arg(I);
    QCOMPARE(Read, Expected);
    if (count > Open) {
        // The waiting ones opened in arrival order, behind the open ones.
        const QList<TMForm*> Now = Viewers();
        QCOMPARE(Now.size(), Open);
        QCOMPARE(Now.last()->windowTitle(), QString("Voxlin Note: m%1").arg(Open + 7));
        QTRY_COMPARE(Stacking(Now).first(), Now.last());
        QTRY_COMPARE(Stacking(Now).last(), Now.first());
        QTRY_COMPARE(FForm->windowTitle(), QString("(%1) Voxlin - Connected").arg(count - Open - 8));
    }
}

void TestBurst::waitingIsBounded()
{
    // The answer to the group request waits behind the flood; a server that
    // sends is one that answers, so the login does not time out meanwhile.
    FForm->SetLoginAnswerTimeout(300);
    Connect();
    constexpr int Beyond = 300;
    const int Total = int(TForm1::MaxViewers + TForm1::MaxWaitingNotes) + Beyond;
    QByteArray Flood;
    for (int I = 0; I < Total; ++I)
        Flood += Message(I);
    FServer->Send(Flood);
    QTRY_VERIFY_WITH_TIMEOUT(FForm->TCP1.ReadPaused(), 20000);
    QTest::qWait(200);
    // Reading stopped near the bound (a piece of 1,024 bytes may hold a few
    // more), with the rest left in the network.
    const std::size_t Waiting = FForm->WaitingNotes();
    QVERIFY2(Waiting >= TForm1::MaxWaitingNotes && Waiting < TForm1::MaxWaitingNotes + 20,
             qPrintable(QString::number(Waiting)));
    QCOMPARE(Viewers().size(), int(TForm1::MaxViewers));
    QTest::qWait(400);
    QCOMPARE(FForm->TCP1.State(), TTCPClient::TState::Connected);
    QVERIFY(!QApplication::activeModalWidget());
    // Closing viewers makes room; then everything arrives, nothing lost.
    for (int I = 0; I < Beyond + 50; ++I) {
        Viewers().first()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QTRY_COMPARE(FForm->WaitingNotes() + Viewers().size() + Beyond + 50, std::size_t(Total));
    QVERIFY(!FForm->TCP1.ReadPaused());
    QCOMPARE(Viewers().first()->windowTitle(), QString("Voxlin Note: m%1").arg(Beyond + 50));
}

QTEST_MAIN(TestBurst)
#include "tst_burst.moc"
