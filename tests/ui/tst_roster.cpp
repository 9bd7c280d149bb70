// The main window's roster list against a scripted loopback server: after
// every step of a fetch its lines are those a rebuild from GetGroups and
// GetGroupUsers gives, and an update keeps the user's line and scroll
// position.
#include "Controls.h"
#include "Identifiers.h"
#include "Loopback.h"
#include "TApplication.h"
#include "Unit1.h"

#include <QScrollBar>
#include <QtTest>

#include <memory>

namespace {

// The lines List shows.
QStringList Shown(const TRosterList* List)
{
    QStringList Lines;
    for (int Row = 0; Row < List->count(); ++Row)
        Lines << List->model()->index(Row, 0).data().toString();
    return Lines;
}

// The lines as received, without display marks.
QStringList Received(const TRosterList* List)
{
    QStringList Lines;
    for (int Row = 0; Row < List->count(); ++Row)
        Lines << List->model()->index(Row, 0).data(TRosterModel::LineRole).toString();
    return Lines;
}

// The lines of a rebuild from nothing, shown as the list shows them.
QStringList Rebuild(const TVoxlin& Engine)
{
    QStringList Lines;
    TStringList Groups;
    Engine.GetGroups(Groups);
    for (const AnsiString& Group : Groups) {
        TStringList Users;
        Engine.GetGroupUsers(Group, Users);
        for (const AnsiString& User : Users)
            Lines << TRosterModel::ShownLine(User, Group);
    }
    return Lines;
}

// "g1,g2" gives the listing of groups g1 and g2.
QByteArray Listing(const QByteArray& Groups)
{
    QByteArray Text = "<j type='roster'>";
    for (const QByteArray& Group : Groups.split(','))
        Text += "<group name='" + Group + "'/>";
    return Text + "</j>";
}

// "g1:u1 g2:u2" gives an answer with the entries (g1, u1) and (g2, u2).
QByteArray Answer(const QByteArray& Entries)
{
    QByteArray Text = "<j type='roster'>";
    for (const QByteArray& Entry : Entries.split(' ')) {
        const qsizetype Colon = Entry.indexOf(':');
        Text += "<group name='" + Entry.left(Colon) + "'>" + Entry.mid(Colon + 1) + "</group>";
    }
    return Text + "</j>";
}

// One step of a sequence: "listing G,..", "answer G:U ..", "get" (the Get
// Groups button) or "add G:U" (the Add to Roster button).
using TSteps = QStringList;

const TSteps FirstFetch = {"listing online,work", "answer online:alice online:bob", "answer work:alice work:carol"};

} // namespace

class TestRoster : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void linesEqualARebuild_data();
    void linesEqualARebuild();
    void lineAndScrollSurvive_data();
    void lineAndScrollSurvive();
    void lineAndScrollComeBack_data();
    void lineAndScrollComeBack();

private:
    void Connect();
    void Run(const QString& Step);
    // Twelve groups g00..g11 of ten lines each (about ten show); the current
    // line is row 115, the top line row 108. Returns the entries' steps.
    QStringList FillAndPlace();

    std::unique_ptr<TLoopbackServer> FServer;
    std::unique_ptr<TForm1> FForm;
    int FMarks = 0;
    QString FMark;
};

void TestRoster::init()
{
    FServer = std::make_unique<TLoopbackServer>();
    QVERIFY(FServer->Listen());
    FForm = std::make_unique<TForm1>();
    FForm->show();
    FMarks = 0;
    const TServerInfoEvent Window = FForm->Voxlin1->OnServerInfo();
    FForm->Voxlin1->SetOnServerInfo([this, Window](TVoxlin* Sender, AnsiString Version, AnsiString Protocol) {
        FMark = FromWire(Version);
        Window(Sender, Version, Protocol);
    });
    Connect();
}

void TestRoster::cleanup()
{
    FForm.reset();
    FServer.reset();
}

void TestRoster::Connect()
{
    // Straight to the TCP client: TCP1Connect logs in and asks for the groups.
    FForm->TCP1.Host = "127.0.0.1";
    FForm->TCP1.Port = FServer->PortText();
    FForm->TCP1.Open();
    QVERIFY(FServer->WaitPeer());
    QTRY_COMPARE(FForm->Voxlin1->LoggedIn(), true);
}

// Runs Step and waits until the window has taken in all the server sent.
void TestRoster::Run(const QString& Step)
{
    const QByteArray Text = Step.section(' ', 1).toUtf8();
    QByteArray Sent;
    if (Step.startsWith("listing")) {
        Sent = Listing(Text);
    } else if (Step.startsWith("answer")) {
        Sent = Answer(Text);
    } else if (Step == "get") {
        FForm->Button1->click();
    } else if (Step.startsWith("add")) {
        FForm->RGroup->setText(Step.section(' ', 1).section(':', 0, 0));
        FForm->RUsername->setText(Step.section(' ', 1).section(':', 1));
        FForm->Button4->click();
    } else {
        QFAIL(qPrintable("unknown step " + Step));
    }
    // The marker behind the step's text shows when the window has read it.
    const QString Mark = QString("step %1").arg(++FMarks);
    FServer->Send(Sent + "<j type='connection'><ver>" + Mark.toUtf8() + "</ver><protocol>p</protocol></j>");
    QTRY_COMPARE(FMark, Mark);
}

void TestRoster::linesEqualARebuild_data()
{
    QTest::addColumn<TSteps>("steps");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("first fetch") << FirstFetch
                                 << QStringList{"alice - [online]", "bob - [online]", "alice - [work]",
                                                "carol - [work]"};
    QTest::newRow("second fetch") << FirstFetch + TSteps{"get", "listing work,online,play", "answer online:dave",
                                                         "answer work:carol", "answer play:erin online:bob"}
                                  << QStringList{"carol - [work]", "dave - [online]", "bob - [online]",
                                                 "erin - [play]"};
    QTest::newRow("add to roster, existing group")
        << FirstFetch + TSteps{"add online:zed", "answer online:alice online:bob online:zed"}
        << QStringList{"alice - [online]", "bob - [online]", "zed - [online]", "alice - [work]", "carol - [work]"};
    QTest::newRow("add to roster, new group")
        << FirstFetch + TSteps{"add friends:yan", "answer friends:yan"}
        << QStringList{"alice - [online]", "bob - [online]", "alice - [work]", "carol - [work]", "yan - [friends]"};
    QTest::newRow("answers in another order than the listing")
        << TSteps{"listing a,b,c", "answer c:u1", "answer a:u2", "answer b:u3 b:u4", "answer a:u5"}
        << QStringList{"u2 - [a]", "u5 - [a]", "u3 - [b]", "u4 - [b]", "u1 - [c]"};
    QTest::newRow("one answer across groups")
        << TSteps{"listing a,b,c", "answer c:1", "answer c:2 a:3 b:4 a:5 c:6 b:7"}
        << QStringList{"3 - [a]", "5 - [a]", "4 - [b]", "7 - [b]", "1 - [c]", "2 - [c]", "6 - [c]"};
    QTest::newRow("duplicates")
        << TSteps{"listing a,b", "answer a:x a:x a:y", "answer a:y a:x", "answer b:x a:z", "answer b:x"}
        << QStringList{"x - [a]", "y - [a]", "z - [a]", "x - [b]"};
    QTest::newRow("more groups above the last than insert blocks")
        << TSteps{"listing g0,g1,g2,g3,g4,g5,g6,g7,g8,g9,g10", "answer g10:last",
                  "answer g9:i g8:h g7:g g6:f g5:e g4:d g3:c g2:b g1:a g0:z", "answer g0:y g10:end"}
        << QStringList{"z - [g0]", "y - [g0]", "a - [g1]", "b - [g2]", "c - [g3]", "d - [g4]", "e - [g5]",
                       "f - [g6]", "g - [g7]", "h - [g8]", "i - [g9]", "last - [g10]", "end - [g10]"};
    QTest::newRow("_all and the empty group show nothing")
        << TSteps{"listing a", "answer _all:x :y a:z"} << QStringList{"z - [a]"};
    // Get Groups empties the group list at once; an answer that comes before
    // the listing registers its group again, with the entries it held.
    QTest::newRow("an answer between Get Groups and the listing")
        << FirstFetch + TSteps{"get", "answer work:frank"}
        << QStringList{"alice - [work]", "carol - [work]", "frank - [work]"};
    QTest::newRow("Get Groups, a late answer, then the listing")
        << FirstFetch + TSteps{"get", "answer work:frank", "listing online,work", "answer work:carol"}
        << QStringList{"carol - [work]"};
    QTest::newRow("a name far longer than a row shows")
        << TSteps{"listing a", "answer a:" + QString(50000, QChar(0xe9))}
        << QStringList{QString(50000, QChar(0xe9)) + " - [a]"};
    QTest::newRow("marks in names")
        << TSteps{"listing \u202egro\u202cup", "answer \u202egro\u202cup:\u202eevil\u202c"}
        << QStringList{"\u202eevil\u202c - [\u202egro\u202cup]"};
    QTest::newRow("right-to-left names")
        << TSteps{"listing \u05e2\u05d1\u05e8", "answer \u05e2\u05d1\u05e8:\u05d3\u05df"}
        << QStringList{"\u05d3\u05df - [\u05e2\u05d1\u05e8]"};
}

void TestRoster::linesEqualARebuild()
{
    QFETCH(TSteps, steps);
    QFETCH(QStringList, lines);
    for (const QString& Step : steps) {
        Run(Step);
        QCOMPARE(Shown(FForm->List), Rebuild(*FForm->Voxlin1));
        if (Step.startsWith("listing"))
            QCOMPARE(FForm->List->count(), 0);
    }
    QCOMPARE(Received(FForm->List), lines);
    // No bidi control of a name acts on the shown line: each shows as a mark,
    // and a name with right-to-left letters or bidi controls is one isolated
    // run. A line of plain names shows as received.
    const QStringList Lines = Shown(FForm->List);
    const QStringList AsReceived = Received(FForm->List);
    for (qsizetype Row = 0; Row < Lines.size(); ++Row) {
        const QString& Line = Lines[Row];
        for (QChar C : Line)
            QVERIFY2(!(C >= QChar(0x202A) && C <= QChar(0x202E)) && C != QChar(0x2066) && C != QChar(0x2067),
                     qPrintable(Line));
        const bool RightToLeft = IsIsolated(AsReceived[Row]);
        QCOMPARE(Line.count(QChar(0x2068)), RightToLeft ? 2 : 0); // both names, in these rows
        QCOMPARE(Line.count(QChar(0x2069)), RightToLeft ? 2 : 0);
        QVERIFY(Line.size() < qsizetype(4 * TRosterModel::MaxShownBytes));
        if (!Line.contains("<U+") && !RightToLeft && AsReceived[Row].size() < 64)
            QCOMPARE(Line, AsReceived[Row]);
    }
}

void TestRoster::lineAndScrollSurvive_data()
{
    QTest::addColumn<QString>("step");
    // Lines the step puts above the current line (in g11) and above the top
    // line (in g10).
    QTest::addColumn<int>("aboveCurrent");
    QTest::addColumn<int>("aboveTop");

    QTest::newRow("a line above") << "answer g00:new" << 1 << 1;
    QTest::newRow("a line below") << "answer g11:new" << 0 << 0;
    QTest::newRow("a new group") << "answer zz:new" << 0 << 0;
    QTest::newRow("lines above in many groups")
        << "answer g00:n g01:n g02:n g03:n g04:n g05:n g06:n g07:n g08:n g09:n g10:n" << 11 << 10;
    QTest::newRow("a duplicate") << "answer g05:u05-3" << 0 << 0;
}

QStringList TestRoster::FillAndPlace()
{
    QStringList Groups, Entries;
    for (int Group = 0; Group < 12; ++Group) {
        Groups << QString("g%1").arg(Group, 2, 10, QChar('0'));
        for (int User = 0; User < 10; ++User)
            Entries << QString("%1:u%2-%3").arg(Groups.back()).arg(Group, 2, 10, QChar('0')).arg(User);
    }
    Run("listing " + Groups.join(','));
    Run("answer " + Entries.join(' '));
    TRosterList* List = FForm->List;
    [&] {
        QCOMPARE(List->count(), 120);
        // The list lays out in batches; the scroll range is whole at the end.
        QTRY_VERIFY(List->verticalScrollBar()->maximum() >= 108);
        List->setCurrentIndex(List->model()->index(115, 0));
        List->scrollTo(List->model()->index(108, 0), QAbstractItemView::PositionAtTop);
        QTRY_COMPARE(List->verticalScrollBar()->value(), 108);
    }();
    return {"listing " + Groups.join(','), "answer " + Entries.join(' ')};
}

void TestRoster::lineAndScrollSurvive()
{
    QFETCH(QString, step);
    QFETCH(int, aboveCurrent);
    QFETCH(int, aboveTop);
    FillAndPlace();
    TRosterList* List = FForm->List;
    const QString Current = List->currentIndex().data(TRosterModel::LineRole).toString();
    const QString Top = List->model()->index(108, 0).data(TRosterModel::LineRole).toString();

    Run(step);
    QCOMPARE(Shown(List), Rebuild(*FForm->Voxlin1));
    QCOMPARE(List->currentIndex().row(), 115 + aboveCurrent);
    QCOMPARE(List->currentIndex().data(TRosterModel::LineRole).toString(), Current);
    QCOMPARE(List->selectionModel()->selectedIndexes(), QModelIndexList{List->currentIndex()});
    QTRY_COMPARE(List->verticalScrollBar()->value(), 108 + aboveTop);
    QCOMPARE(List->indexAt(QPoint(1, 1)).data(TRosterModel::LineRole).toString(), Top);
}

void TestRoster::lineAndScrollComeBack_data()
{
    QTest::addColumn<QString>("left"); // a line the second fetch leaves out, or none
    QTest::addColumn<int>("current");  // the current row after it, -1 for none
    QTest::addColumn<int>("top");

    QTest::newRow("all lines again") << "" << 115 << 108;
    QTest::newRow("without the current line") << "g11:u11-5" << -1 << 108;
    QTest::newRow("without a line above both") << "g00:u00-0" << 114 << 107;
}

// Get Groups empties the list; as the answers list the lines again, the
// current line and the top line come back.
void TestRoster::lineAndScrollComeBack()
{
    QFETCH(QString, left);
    QFETCH(int, current);
    QFETCH(int, top);
    const QStringList Steps = FillAndPlace();
    TRosterList* List = FForm->List;
    const QString Current = List->currentIndex().data(TRosterModel::LineRole).toString();
    const QString Top = List->model()->index(108, 0).data(TRosterModel::LineRole).toString();

    Run("get");
    Run(Steps[0]);
    QCOMPARE(List->count(), 0);
    QString Answer = Steps[1];
    if (!left.isEmpty())
        Answer.remove(" " + left);
    Run(Answer);
    QCOMPARE(Shown(List), Rebuild(*FForm->Voxlin1));
    QCOMPARE(List->currentIndex().row(), current);
    if (current >= 0)
        QCOMPARE(List->currentIndex().data(TRosterModel::LineRole).toString(), Current);
    QTRY_COMPARE(List->verticalScrollBar()->value(), top);
    QCOMPARE(List->indexAt(QPoint(1, 1)).data(TRosterModel::LineRole).toString(), Top);
}

int main(int argc, char** argv)
{
    TApplication App(argc, argv);
    TestRoster Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "tst_roster.moc"
