// Two voxlin-server processes on one real PostgreSQL (PgServer.h): a message
// from a user on one node reaches a user on the other, and mail kept on one
// node for a user who is offline is collected on the other. Last, the
// database stops: users online stay connected and still chat on one node,
// mail that would be kept and new logins are refused with their reasons,
// and logins work again once the database is back.
#include "Peer.h"
#include "PgServer.h"
#include "ServerProcess.h"

#include <QTest>

#include <algorithm>
#include <memory>

namespace {
// A node of the pair: the server on the shared database, named Node.
bool StartNode(TServer& Server, const QString& Database, const QString& Node)
{
    return Server.Start({"--listen", "127.0.0.1", "--port", "0", "--database", Database, "--node", Node,
                         "--test-pg-poll", "200"});
}

bool LogIn(TPeer& Peer, quint16 Port)
{
    Peer.Open(Port);
    return WaitFor([&] { return Peer.Settled(); }) && Peer.HasEcho();
}

bool Told(TPeer& Peer, const std::string& Subject, const std::string& Text)
{
    return WaitFor(
        [&] {
            return std::any_of(Peer.Notes.begin(), Peer.Notes.end(), [&](const TNote& N) {
                return N.Subject == Subject && N.Message.starts_with(Text);
            });
        },
        20000);
}

bool Received(TPeer& Peer, const std::string& From, const std::string& Text)
{
    return WaitFor(
        [&] {
            for (const TNote& N : Peer.Notes)
                if (N.From == From && N.Message == Text)
                    return true;
            return false;
        },
        20000);
}
} // namespace

class TNodesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QString Why;
        if (!FPg.Start(Why))
            QSKIP(qPrintable(Why));
        QVERIFY2(FPg.CreateDatabase("nodes"), qPrintable(FPg.Log()));
        QVERIFY2(StartNode(FOne, FPg.Uri("nodes"), "one"), FOne.Output().constData());
        QVERIFY2(StartNode(FTwo, FPg.Uri("nodes"), "two"), FTwo.Output().constData());
    }

    void messageAcrossNodes()
    {
        TPeer Alice("alice", "pw-a"), Bob("bob", "pw-b");
        QVERIFY(LogIn(Alice, FOne.Port()));
        QVERIFY(LogIn(Bob, FTwo.Port()));
        Alice.Voxlin.SendNote("bob", "", "t1", "", "hello", "from node one");
        QVERIFY2(Received(Bob, "alice", "from node one"), FTwo.Output().constData());
        Bob.Voxlin.SendNote("alice", "", "t1", "", "re", "from node two");
        QVERIFY2(Received(Alice, "bob", "from node two"), FOne.Output().constData());
    }

    void storedMailCollectedOnTheOtherNode()
    {
        {
            TPeer Carol("carol", "pw-c");
            QVERIFY(LogIn(Carol, FTwo.Port()));
        }
        TPeer Alice("alice", "pw-a");
        QVERIFY(LogIn(Alice, FOne.Port()));
        Alice.Voxlin.SendNote("carol", "", "t2", "", "later", "kept for you");
        QVERIFY(Alice.Sync()); // accepted: the server answered after it
        TPeer Carol("carol", "pw-c");
        QVERIFY(LogIn(Carol, FTwo.Port()));
        QVERIFY2(Received(Carol, "alice", "kept for you"), FTwo.Output().constData());
    }

    void outage()
    {
        {
            TPeer Erin("erin", "pw-e");
            QVERIFY(LogIn(Erin, FOne.Port()));
            // An account node one has not learnt of yet.
            TPeer Frank("frank", "pw-f");
            QVERIFY(LogIn(Frank, FTwo.Port()));
        }
        TPeer Alice("alice", "pw-a"), Bob("bob", "pw-b");
        QVERIFY(LogIn(Alice, FOne.Port()));
        QVERIFY(LogIn(Bob, FOne.Port()));
        QVERIFY(FPg.Stop());
        // Mail for erin (offline) cannot be kept; alice and bob, both here,
        // still chat.
        Alice.Voxlin.SendNote("erin", "", "t3", "", "hello", "cannot keep");
        QVERIFY2(Told(Alice, "Not delivered", "The server cannot keep messages just now."), FOne.Output().constData());
        // Whether frank exists cannot be asked: the message is refused as
        // one that cannot be kept, not as one for no such user.
        Alice.Voxlin.SendNote("frank", "", "t4", "", "hello", "for frank");
        QVERIFY2(WaitFor([&] {
                     return std::any_of(Alice.Notes.begin(), Alice.Notes.end(), [](const TNote& N) {
                         return N.Subject == "Not delivered" &&
                                N.Message.starts_with("The server cannot keep messages just now.") &&
                                N.Message.ends_with("for frank");
                     });
                 }),
                 FOne.Output().constData());
        Alice.Voxlin.SendNote("bob", "", "t3", "", "hello", "still here");
        QVERIFY(Received(Bob, "alice", "still here"));
        TPeer Dave("dave", "pw-d");
        Dave.Open(FOne.Port());
        QVERIFY(WaitFor([&] { return Dave.Closed(); }));
        QCOMPARE(Dave.LoginNotes.size(), std::size_t(1));
        QCOMPARE(Dave.LoginNotes[0].Message, "The server cannot check your account just now; try again in a moment.");
        QVERIFY(FPg.StartAgain());
        // The node finds the database again by itself.
        bool Back = false;
        for (int Try = 0; Try < 80 && !Back; ++Try) {
            TPeer Again("dave", "pw-d");
            Back = LogIn(Again, FOne.Port());
            if (!Back)
                QTest::qWait(250);
        }
        QVERIFY(Back);
        QVERIFY(!Alice.Closed() && !Bob.Closed());
    }

private:
    TPgServer FPg;
    TServer FOne, FTwo;
};

QTEST_GUILESS_MAIN(TNodesTest)
#include "tst_nodes.moc"
