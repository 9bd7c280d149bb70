// Three server nodes on one PostgreSQL (Cluster.h), driven over loopback by
// real clients: what a user sees must not depend on the node it reached.
// cases: one table of scenarios, each a list of steps run on a fresh
// database; killANode: kill -9 of a node under a load of senders on all
// three; databaseOutage: PostgreSQL stopped and started again under a load.
#include "ClusterLoad.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {
constexpr const char* CannotKeep = "The server cannot keep messages just now.";
// Users of the load, spread over the nodes, and how long it runs before and
// after the fault.
constexpr int LoadUsers = 9;
constexpr int LoadMs = 1000;
constexpr const char* CannotCheck = "The server cannot check your account just now; try again in a moment.";

std::string Str(const QString& S) { return S.toStdString(); }

// A known fault of the server, shown by a check marked QEXPECT_FAIL.
// A message a node kept just before it was killed, whose wake-up it did not
// send, is read by the recipient's node at its next poll: after what the
// sender, logged in again on the recipient's node, sent straight to the
// recipient meanwhile. Marked when it happens (rarely: the kill must fall
// between the commit and the wake-up).
constexpr const char* LateAfterDeath = "a message kept by a node killed before its wake-up comes after later ones";

// A round trip through echo within RoundTripMs (Peer.h's Sync, with a limit
// of its own, so that a stuck answer costs seconds, not a minute).
constexpr int RoundTripMs = 10000;
bool RoundTrip(TPeer& Peer)
{
    const std::size_t Before = Peer.Notes.size();
    Peer.Voxlin.SendNote("echo", "", "sync", "", "sync", "");
    return WaitFor([&] { return Peer.Notes.size() > Before && Peer.Notes.back().Subject == "Re: sync"; },
                   RoundTripMs);
}

// One login attempt, settled: logged in, or closed with what it was told.
bool Settle(TPeer& Peer) { return WaitFor([&] { return Peer.Settled(); }); }
int Created(const TPeer& Peer)
{
    return int(std::count_if(Peer.LoginNotes.begin(), Peer.LoginNotes.end(),
                             [](const TNote& N) { return N.Subject == "Account created"; }));
}
bool Fail(QString& Why, const QString& Reason)
{
    Why = Reason;
    return false;
}
std::string LastRefusal(const TPeer& Peer)
{
    for (auto It = Peer.LoginNotes.rbegin(); It != Peer.LoginNotes.rend(); ++It)
        if (It->Subject == "Login refused")
            return It->Message;
    return {};
}
} // namespace

class TClusterTest : public QObject {
    Q_OBJECT
    TCluster FCluster;
    std::map<QString, std::unique_ptr<TPeer>> FSessions;

    TPeer& Open(const QString& Label, const QString& User, const QString& Password, const QString& Node)
    {
        auto& P = FSessions[Label] = std::make_unique<TPeer>(Str(User), Str(Password));
        P->Open(FCluster.Port(Node.toInt() - 1));
        return *P;
    }
    // Runs one step (see cases_data); false, with Why, when it does not hold.
    bool Step(const QStringList& W, QString& Why);
    bool Race(const QStringList& W, QString& Why);

private slots:
    void initTestCase()
    {
        QString Why;
        if (!FCluster.Prepare(Why))
            QSKIP(qPrintable("no PostgreSQL to test against: " + Why));
    }
    void init()
    {
        FSessions.clear();
        QString Why;
        QVERIFY2(FCluster.Start(Why), qPrintable(Why));
    }
    void cleanup() { FSessions.clear(); }

    void cases_data();
    void cases();
    void killANode_data();
    void killANode();
    void databaseOutage();
};

void TClusterTest::cases_data()
{
    // Steps, S a session's label, NODE 1 to 3:
    //   login S USER PASSWORD NODE   logged in (the account made when new)
    //   refused S USER PASSWORD NODE TEXT   the login refused, saying TEXT
    //   logout S
    //   send S TO TEXT               sent, and accepted (echo answered after)
    //   gets S FROM TEXT             arrived, once
    //   passwd USER PASSWORD         the admin command, on the database
    //   race S1 USER1 NODE1 S2 USER2 NODE2 PASSWORD both|one
    //     both log in at once; a login not taken tries once more; one
    //     account results, made once; then both logged in (the same name),
    //     or one, the other refused as a look-alike.
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("a message across nodes")
        << QStringList{"login a ann pw-a 1", "login b bob pw-b 2", "send a bob hello", "gets b ann hello",
                       "send b ann back", "gets a bob back"};
    QTest::newRow("mail kept for an offline user, collected on another node")
        << QStringList{"login b bob pw-b 2", "logout b", "login a ann pw-a 1", "send a bob while away",
                       "login b bob pw-b 3", "gets b ann while away", "logout b", "login b bob pw-b 2",
                       "send a bob later", "gets b ann later"};
    QTest::newRow("an account made on one node, used on the others")
        << QStringList{"login a alice pw-a 1", "logout a",
                       "refused w alice wrong 2 The password for alice is not right.",
                       "refused l a1ice pw-l 3 a1ice is not allowed as a user name.", "login a ALICE pw-a 3",
                       "login b bob pw-b 2", "send b alice hi", "gets a bob hi"};
    QTest::newRow("the same name made on two nodes at once")
        << QStringList{"race c1 carol 1 c2 carol 2 pw-c both", "login b bob pw-b 3", "send b carol hi",
                       "gets c1 bob hi", "gets c2 bob hi"};
    QTest::newRow("look-alike names made on two nodes at once")
        << QStringList{"race c1 alice 1 c2 a1ice 2 pw-c one"};
    QTest::newRow("one account on two nodes at once")
        << QStringList{"login a1 ann pw-a 1", "login a2 ann pw-a 2", "login b bob pw-b 3", "send b ann from 3",
                       "gets a1 bob from 3", "gets a2 bob from 3", "login c carl pw-c 1", "send c ann from 1",
                       "gets a1 carl from 1", "gets a2 carl from 1", "send a1 ann to myself", "gets a2 ann to myself",
                       "gets a1 ann to myself"};
    QTest::newRow("a password changed, refused on another node")
        << QStringList{"login a ann pw-a 1", "login a2 ann pw-a 2", "logout a2", "passwd ann pw-new",
                       "refused w ann pw-a 2 The password for ann is not right.", "login a3 ann pw-new 2",
                       "refused w ann pw-a 3 The password for ann is not right.", "login a4 ann pw-new 3"};
}

void TClusterTest::cases()
{
    QFETCH(QStringList, steps);
    for (const QString& S : steps) {
        QString Why;
        QVERIFY2(Step(S.split(' '), Why), qPrintable(S + ": " + Why));
    }
}

bool TClusterTest::Step(const QStringList& W, QString& Why)
{
    const QString& Verb = W[0];
    const QString Text = W.mid(3).join(' ');
    if (Verb == "login") {
        TPeer& P = Open(W[1], W[2], W[3], W[4]);
        const bool In = Settle(P) && P.HasEcho();
        Why = "told '" + QString::fromStdString(LastRefusal(P)) + "'";
        return In;
    }
    if (Verb == "refused") {
        TPeer& P = Open(W[1], W[2], W[3], W[4]);
        const bool Closed = Settle(P) && P.Closed();
        const QString Said = QString::fromStdString(LastRefusal(P)), Expected = W.mid(5).join(' ');
        Why = "told '" + Said + "'";
        return Closed && Said == Expected;
    }
    if (Verb == "passwd") {
        const TCluster::TAdminResult R = FCluster.Admin({"account", "passwd", W[1]}, W[2].toUtf8() + "\n");
        Why = QString::fromUtf8(R.Err);
        return R.Code == 0;
    }
    if (Verb == "race")
        return Race(W, Why);
    if (W.size() < 2 || !FSessions.contains(W[1]))
        return Fail(Why, "no such step or session");
    TPeer* P = FSessions[W[1]].get();
    if (Verb == "logout") {
        P->Voxlin.Logout();
        return WaitFor([&] { return P->Closed(); });
    }
    if (Verb == "send") {
        P->Voxlin.SendNote(Str(W[2]), "", "t", "", Str(Text), Str(Text));
        return RoundTrip(*P);
    }
    if (Verb == "gets") {
        const auto Count = [&] {
            return std::count_if(P->Notes.begin(), P->Notes.end(),
                                 [&](const TNote& N) { return N.From == Str(W[2]) && N.Subject == Str(Text); });
        };
        const bool Came = WaitFor([&] { return Count() > 0; }, 20000);
        const bool Synced = Came && RoundTrip(*P);
        Why = QString("%1 times; got").arg(Count());
        for (const TNote& N : P->Notes)
            Why += QString(" [%1: %2]").arg(QString::fromStdString(N.From), QString::fromStdString(N.Subject));
        return Synced && Count() == 1;
    }
    return Fail(Why, "no such step");
}

bool TClusterTest::Race(const QStringList& W, QString& Why)
{
    const QString Password = W[7];
    TPeer* Racers[2] = {&Open(W[1], W[2], Password, W[3]), &Open(W[4], W[5], Password, W[6])};
    int Made = 0;
    for (int I = 0; I < 2; ++I) {
        if (!Settle(*Racers[I]))
            return Fail(Why, "a login did not settle");
        if (!Racers[I]->HasEcho()) {
            Made += Created(*Racers[I]);
            Racers[I] = &Open(W[1 + 3 * I], W[2 + 3 * I], Password, W[3 + 3 * I]);
            if (!Settle(*Racers[I]))
                return Fail(Why, "a retry did not settle");
        }
        Made += Created(*Racers[I]);
    }
    QString Accounts;
    if (!FCluster.Psql(QString("SELECT count(*) FROM accounts WHERE name IN ('%1', '%2')").arg(W[2], W[5]),
                       &Accounts))
        return Fail(Why, "cannot read the accounts");
    const int In = int(Racers[0]->HasEcho()) + int(Racers[1]->HasEcho());
    Why = QString("%1 accounts, %2 made, %3 logged in; told '%4' and '%5'")
              .arg(Accounts)
              .arg(Made)
              .arg(In)
              .arg(QString::fromStdString(LastRefusal(*Racers[0])), QString::fromStdString(LastRefusal(*Racers[1])));
    if (Accounts != "1" || Made != 1)
        return false;
    if (W[8] == "both")
        return In == 2;
    const int Loser = Racers[0]->HasEcho() ? 1 : 0;
    return In == 1 && LastRefusal(*Racers[Loser]) == Str(W[2 + 3 * Loser]) + " is not allowed as a user name.";
}

namespace {
// What a load run delivered: every accepted message arrived (Missing), in
// order per sender once duplicates are set aside (first arrivals rising),
// nothing that was not sent or was refused; duplicates counted apart for
// users that stayed on one connection and those that logged in again.
struct TTally {
    int Accepted = 0, Refused = 0, Arrived = 0;
    int Duplicates = 0, DuplicatesUnmoved = 0;
    QStringList Late;            // see LateAfterDeath
    QStringList Faults;
};
TTally Tally(TClusterLoad& Load)
{
    TTally T;
    auto& Users = Load.Users();
    for (std::size_t I = 0; I < Users.size(); ++I) {
        const TClusterLoad::TUser& From = Users[I];
        const TClusterLoad::TUser& To = Users[(I + 1) % Users.size()];
        T.Accepted += int(From.Accepted.size());
        for (const auto& [N, Text] : From.Refused)
            if (Text == std::string(CannotKeep) + "\r\n\r\nload")
                ++T.Refused;
            else
                T.Faults << QString("%1:%2 refused saying '%3'").arg(QString::fromStdString(From.Name)).arg(N).arg(
                                QString::fromStdString(Text));
        const auto It = To.Got.find(From.Name);
        if (It == To.Got.end())
            continue;
        std::set<int> Seen;
        int Last = 0;
        for (int N : It->second) {
            ++T.Arrived;
            const QString Tag = QString("%1:%2").arg(QString::fromStdString(From.Name)).arg(N);
            if (!Seen.insert(N).second) {
                ++(To.Logins > 1 ? T.Duplicates : T.DuplicatesUnmoved);
                continue;
            }
            if (N <= Last)
                (From.Logins > 1 ? T.Late : T.Faults)
                    << Tag + (From.Accepted.contains(N) ? " (accepted)" : " (not accepted)") + " after " +
                           QString::number(Last);
            if (N > From.Sent || From.Refused.contains(N))
                T.Faults << Tag + " arrived, never sent or refused";
            Last = N;
        }
    }
    for (const std::string& M : Load.Missing())
        T.Faults << QString::fromStdString(M) + " accepted, never arrived";
    return T;
}
// Stops the load's senders and waits for their round trips; false, with
// the users left waiting, when some are left.
bool Quiet(TClusterLoad& Load, QString& Why)
{
    if (Load.Quiesce())
        return true;
    for (const TClusterLoad::TUser* U : Load.Unsettled())
        Why += QString("%1: %2, %3 logins, round trip %4 pending; ")
                   .arg(QString::fromStdString(U->Name), U->Up ? "logged in" : "not logged in")
                   .arg(U->Logins)
                   .arg(U->Pending);
    return false;
}
} // namespace

void TClusterTest::killANode_data()
{
    QTest::addColumn<int>("node");
    for (int I = 0; I < TCluster::Nodes; ++I)
        QTest::newRow(qPrintable("kill " + TCluster::Name(I))) << I;
}

// Users of the killed node log in on the next; what was accepted arrives
// once, or twice for a user whose node died after writing it to them and
// before marking it written.
void TClusterTest::killANode()
{
    QFETCH(int, node);
    TClusterLoad Load(FCluster, LoadUsers);
    QVERIFY(Load.LogIn());
    Load.SetSending(true);
    QTest::qWait(LoadMs);
    Load.MarkDown();
    FCluster.Kill(node);
    QVERIFY(WaitFor([&] { return Load.BackMs() >= 0; }));
    QTest::qWait(LoadMs);
    QString Why;
    QVERIFY2(Quiet(Load, Why), qPrintable(Why));
    (void)Load.WaitForAll();
    const TTally T = Tally(Load);
    qInfo("%s: %d accepted, %d arrived, %d duplicates; its users back after %lld ms", QTest::currentDataTag(),
          T.Accepted, T.Arrived, T.Duplicates, Load.BackMs());
    QVERIFY2(T.Faults.isEmpty(), qPrintable(T.Faults.mid(0, 20).join("; ")));
    QCOMPARE(Load.Reconnects(), LoadUsers / TCluster::Nodes);
    QCOMPARE(T.DuplicatesUnmoved, 0);
    QVERIFY2(T.Duplicates <= T.Arrived / 4, "duplicates beyond the messages in flight");
    QCOMPARE(T.Refused, 0);
    if (!T.Late.isEmpty()) {
        qInfo("late: %s", qPrintable(T.Late.join("; ")));
        QEXPECT_FAIL("", LateAfterDeath, Continue);
    }
    QVERIFY2(T.Late.isEmpty(), qPrintable(T.Late.join("; ")));
}

// While PostgreSQL is down, logged-in users stay connected, mail that would
// have to be kept is refused, mail within a node still goes, new logins are
// refused with the reason; once it is back, everything works again.
void TClusterTest::databaseOutage()
{
    // Probe's node knows Far's account (a message went), not Unknown's.
    TPeer Probe("probe1", "pw-p1"), Far("probe2", "pw-p2"), Near("probe3", "pw-p3"), Unknown("probe4", "pw-p4");
    for (auto [P, Node] : {std::pair{&Probe, 0}, {&Far, 1}, {&Near, 0}, {&Unknown, 2}}) {
        P->Open(FCluster.Port(Node));
        QVERIFY(Settle(*P) && P->HasEcho());
    }
    const auto Arrives = [](TPeer& To, const std::string& Subject) {
        return WaitFor([&] {
            return std::any_of(To.Notes.begin(), To.Notes.end(), [&](const TNote& N) { return N.Subject == Subject; });
        });
    };
    const auto NotDelivered = [](TPeer& From, const std::string& Thread) -> QString {
        const auto Is = [&](const TNote& N) { return N.Subject == "Not delivered" && N.Thread == Thread; };
        if (!WaitFor([&] { return std::any_of(From.Notes.begin(), From.Notes.end(), Is); }, RoundTripMs))
            return "(none)";
        return QString::fromStdString(std::find_if(From.Notes.begin(), From.Notes.end(), Is)->Message);
    };
    Probe.Voxlin.SendNote("probe2", "", "p", "", "before", "");
    QVERIFY(Arrives(Far, "before"));
    TClusterLoad Load(FCluster, LoadUsers);
    QVERIFY(Load.LogIn());
    Load.SetSending(true);
    QTest::qWait(LoadMs);
    QVERIFY2(FCluster.Pg().Stop(), qPrintable(FCluster.Pg().Log()));
    QElapsedTimer Down;
    Down.start();
    std::string Told;
    for (int Try = 0; Try < 10 && Told != CannotCheck; ++Try) {
        TPeer Late("late", "pw-late");
        Late.Open(FCluster.Port(0));
        if (WaitFor([&] { return Late.Settled(); }, 3000))
            Told = LastRefusal(Late);
        QVERIFY(!Late.HasEcho());
    }
    QCOMPARE(Told, std::string(CannotCheck));
    Probe.Voxlin.SendNote("probe2", "", "far", "", "far", "to keep");
    Probe.Voxlin.SendNote("probe3", "", "near", "", "near", "within the node");
    Probe.Voxlin.SendNote("probe4", "", "unknown", "", "unknown", "to keep");
    QCOMPARE(NotDelivered(Probe, "far"), QString(CannotKeep) + "\r\n\r\nto keep");
    QVERIFY(Arrives(Near, "near"));
    QCOMPARE(NotDelivered(Probe, "unknown"), QString(CannotKeep) + "\r\n\r\nto keep");
    QTest::qWait(LoadMs);
    QVERIFY2(FCluster.Pg().StartAgain(), qPrintable(FCluster.Pg().Log()));
    const qint64 OutageMs = Down.elapsed();
    QElapsedTimer Back;
    Back.start();
    for (int I = 0; I < TCluster::Nodes; ++I) {
        const std::string Name = "late" + std::to_string(I);
        QVERIFY2(WaitFor([&] {
                     TPeer Late(Name, "pw-late");
                     Late.Open(FCluster.Port(I));
                     return WaitFor([&] { return Late.Settled(); }, 3000) && Late.HasEcho();
                 }),
                 Name.c_str());
    }
    const qint64 BackMs = Back.elapsed();
    Probe.Voxlin.SendNote("probe2", "", "p", "", "far again", "");
    QVERIFY(Arrives(Far, "far again"));
    QVERIFY(std::none_of(Far.Notes.begin(), Far.Notes.end(), [](const TNote& N) { return N.Subject == "far"; }));
    QTest::qWait(LoadMs);
    QString Why;
    QVERIFY2(Quiet(Load, Why), qPrintable(Why));
    (void)Load.WaitForAll();
    const TTally T = Tally(Load);
    qInfo("outage of %lld ms: %d accepted, %d refused, %d arrived, %d duplicates; logins again after %lld ms",
          OutageMs, T.Accepted, T.Refused, T.Arrived, T.Duplicates + T.DuplicatesUnmoved, BackMs);
    QVERIFY2(T.Faults.isEmpty(), qPrintable(T.Faults.mid(0, 20).join("; ")));
    QCOMPARE(Load.Reconnects(), 0);
    QVERIFY(!Probe.Closed() && !Far.Closed() && !Near.Closed());
    QCOMPARE(T.DuplicatesUnmoved, 0);
}

QTEST_GUILESS_MAIN(TClusterTest)
#include "tst_cluster.moc"
