// The metrics: the HTTP answers of the responder, a scrape during a load, and
// scrapers that stall or misbehave while a prober goes round trips to echo.
#include "Peer.h"
#include "TMetricsServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {
// The metrics' address of a server started with --metrics 127.0.0.1:0.
quint16 MetricsPort(TServer& Server, QByteArray& Seen)
{
    // The output is gathered on every poll because the line may come in pieces. Waiting for the
    // newline after /metrics keeps the port from being read with digits missing.
    WaitFor([&] {
        Seen += Server.Output();
        return Seen.contains("/metrics\n");
    }, 20000);
    const QRegularExpressionMatch M =
        QRegularExpression("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics\n").match(QString::fromUtf8(Seen));
    return M.hasMatch() ? static_cast<quint16>(M.captured(1).toUInt()) : 0;
}

// Sends Request and reads until the server closes.
QByteArray Fetch(quint16 Port, const QByteArray& Request)
{
    // An empty result means that no connection came about or that no byte was received before the
    // wait ended.
    QTcpSocket S;
    S.connectToHost(QHostAddress::LocalHost, Port);
    if (!S.waitForConnected(5000))
        return {};
    S.write(Request);
    QByteArray Got;
    // The outcome of the wait is ignored: if the server has not closed after 10 seconds, the
    // caller gets whatever came until then.
    WaitFor([&] {
        Got += S.readAll();
        return S.state() == QAbstractSocket::UnconnectedState;
    }, 10000);
    // Bytes that arrive together with the close may still sit in the buffer, so it is read once
    // more.
    return Got + S.readAll();
}

// Reads one sample from the metrics text. Sample includes its labels, and the space added to it
// keeps a name from matching a longer one that starts the same. A missing sample gives -1, so it
// cannot pass for a count of 0.
double Value(const QByteArray& Text, const QByteArray& Sample)
{
    for (const QByteArray& Line : Text.split('\n'))
        if (Line.startsWith(Sample + " "))
            return Line.mid(Sample.size() + 1).toDouble();
    return -1;
}
} // namespace

// Qt Test runs each private slot as a test, except that respond_data only fills the table from
// which respond runs once per row.
class TMetricsTest : public QObject {
    Q_OBJECT
private slots:
    void respond_data();
    void respond();
    void scrapeDuringLoad();
    void hostileScrapers();
};

// Column start is compared as a prefix, so most rows give just the status line. The first row
// spells out the whole answer: its Content-Length of 10 is 4 bytes of "# x\n" plus 6 of "# EOF\n".
void TMetricsTest::respond_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("GET /metrics") << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                                  << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/openmetrics-text; "
                                                "version=1.0.0; charset=utf-8\r\nContent-Length: 10\r\n"
                                                "Connection: close\r\n\r\n# x\n# EOF\n");
    QTest::newRow("with a query") << QByteArray("GET /metrics?x=1 HTTP/1.0\r\n\r\n") << QByteArray("HTTP/1.1 200 OK\r\n");
    QTest::newRow("HEAD, no body") << QByteArray("HEAD /metrics HTTP/1.1\r\n\r\n")
                                   << QByteArray("HTTP/1.1 200 OK\r\n");
    QTest::newRow("another path") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404 Not Found\r\n");
    QTest::newRow("POST") << QByteArray("POST /metrics HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404 Not Found\r\n");
    QTest::newRow("no HTTP") << QByteArray("hello\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request\r\n");
    QTest::newRow("no version") << QByteArray("GET /metrics\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request\r\n");
}

void TMetricsTest::respond()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, start);
    // Respond is called directly, without a server or socket; the callback stands for the metrics
    // text.
    const std::string Answer =
        TMetricsServer::Respond(std::string_view(head.constData(), std::size_t(head.size())), [] { return "# x\n# EOF\n"; });
    QVERIFY2(QByteArray::fromStdString(Answer).startsWith(start), Answer.c_str());
    // An answer to HEAD must stop at the blank line after the headers. With the body attached it
    // would end in "# EOF\n" instead.
    if (head.startsWith("HEAD"))
        QVERIFY(QByteArray::fromStdString(Answer).endsWith("\r\n\r\n"));
}

void TMetricsTest::scrapeDuringLoad()
{
    TServer Server;
    QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", "0", "--memory", "--metrics", "127.0.0.1:0"}));
    QByteArray Seen;
    const quint16 Port = MetricsPort(Server, Seen);
    QVERIFY(Port != 0);
    {
        // This login creates the account, and the end of the block destroys the peer. The notes
        // sent to away below then have a known recipient who is offline.
        TPeer Away("away", "pw");
        Away.Open(Server.Port());
        QVERIFY(WaitFor([&] { return Away.HasEcho(); }));
    }
    std::vector<std::unique_ptr<TPeer>> Peers;
    for (const char* Name : {"m1", "m2", "m3"}) {
        Peers.push_back(std::make_unique<TPeer>(Name, "pw"));
        Peers.back()->Open(Server.Port());
        QVERIFY(WaitFor([&] { return Peers.back()->HasEcho(); }));
    }
    // Waits until exactly m1, m2 and m3 are counted as logged in. Were away still connected, its
    // notes might be delivered rather than kept.
    QVERIFY(WaitFor([&] { return Value(Fetch(Port, "GET /metrics HTTP/1.1\r\n\r\n"), "voxlin_connections{state=\"logged_in\"}") == 3; }));
    for (int I = 0; I < 20; ++I)
        Peers[0]->Voxlin.SendNote("away", "", "", "", "kept", "text");
    // A scrape while the sender still writes.
    for (int I = 0; I < 50; ++I)
        Peers[1]->Voxlin.SendNote("m3", "", "", "", "live", "text");
    const QByteArray During = Fetch(Port, "GET /metrics HTTP/1.1\r\n\r\n");
    QVERIFY2(During.startsWith("HTTP/1.1 200 OK\r\n") && During.endsWith("# EOF\n"), During.constData());
    // The round trip on the sender's own connection makes sure that its 20 notes are handled
    // before the counters are read.
    QVERIFY(Peers[0]->Sync());
    const QByteArray After = Fetch(Port, "GET /metrics HTTP/1.1\r\n\r\n");
    // Four accounts were created: away, m1, m2 and m3.
    QCOMPARE(Value(After, "voxlin_logins_total{result=\"created\"}"), 4.0);
    QCOMPARE(Value(After, "voxlin_stored_messages"), 20.0);
    QCOMPARE(Value(After, "voxlin_messages_kept_total"), 20.0);
    // The text of the 20 notes alone is 20 * 4 = 80 bytes, so the stored size must count more than
    // the text.
    QVERIFY(Value(After, "voxlin_stored_bytes") > 20 * 4);
    // 20 notes to away and 50 to m3 make 70; the bound asks for at least one routed message more.
    QVERIFY(Value(After, "voxlin_messages_routed_total") >= 71);
    QCOMPARE(Value(After, "voxlin_hash_seconds_count"), 4.0);
    QVERIFY(Value(After, "voxlin_store_commit_seconds_count") >= 1);
    // Only the four peers count here, although several scrapes have connected by now.
    QCOMPARE(Value(After, "voxlin_connections_accepted_total"), 4.0);
}

// Scrapers that never send, never read, or send too much take the
// responder's few places, and no more: the prober's round trips to echo go on.
void TMetricsTest::hostileScrapers()
{
    TServer Server;
    QVERIFY(Server.Start({"--listen", "127.0.0.1", "--port", "0", "--memory", "--metrics", "127.0.0.1:0"}));
    QByteArray Seen;
    const quint16 Port = MetricsPort(Server, Seen);
    QVERIFY(Port != 0);
    TPeer Prober("prober", "pw");
    Prober.Open(Server.Port());
    QVERIFY(WaitFor([&] { return Prober.HasEcho(); }));

    // Too long a head is cut off.
    QCOMPARE(Fetch(Port, "GET /metrics HTTP/1.1\r\nX: " + QByteArray(10000, 'x')), QByteArray());
    // One asks and never reads: its answer is small, and it holds no place
    // once written. Then as many as there are places never ask.
    QTcpSocket NeverReads;
    // With a buffer of one byte Qt stops taking data from the socket, so the rest of the answer is
    // left unread.
    NeverReads.setReadBufferSize(1);
    NeverReads.connectToHost(QHostAddress::LocalHost, Port);
    QVERIFY(NeverReads.waitForConnected(5000));
    NeverReads.write("GET /metrics HTTP/1.1\r\n\r\n");
    QVERIFY(NeverReads.waitForBytesWritten(5000));
    // Gives the server time to write that answer and free the place. Otherwise one of the stalled
    // scrapers could be turned away, and the later check would find a place free.
    QTest::qWait(100);
    std::vector<std::unique_ptr<QTcpSocket>> Stalled;
    for (int I = 0; I < TMetricsServer::MaxScrapers; ++I) {
        Stalled.push_back(std::make_unique<QTcpSocket>());
        Stalled.back()->connectToHost(QHostAddress::LocalHost, Port);
        QVERIFY(Stalled.back()->waitForConnected(5000));
    }
    // A connection can be complete for the client before the server has accepted it, so the server
    // gets a moment to fill its places.
    QTest::qWait(100);
    // Beyond its places a scraper is closed at once.
    QElapsedTimer Clock;
    Clock.start();
    QCOMPARE(Fetch(Port, "GET /metrics HTTP/1.1\r\n\r\n"), QByteArray());
    // Fetch would also return nothing after its 10 second wait; the time limit tells a prompt
    // close from that.
    QVERIFY2(Clock.elapsed() < 2000, qPrintable(QString::number(Clock.elapsed())));
    for (int I = 0; I < 20; ++I) {
        Clock.restart();
        QVERIFY(Prober.Sync());
        QVERIFY2(Clock.elapsed() < (Sanitized ? 1000 : 200), qPrintable(QString::number(Clock.elapsed())));
    }
    // Their places come back as they go.
    Stalled.clear();
    // The server may notice the closed sockets only after a while, so the fetch is repeated until
    // a complete answer comes.
    QVERIFY(WaitFor([&] { return Fetch(Port, "GET /metrics HTTP/1.1\r\n\r\n").endsWith("# EOF\n"); }, 10000));
}

QTEST_GUILESS_MAIN(TMetricsTest)
#include "tst_metrics.moc"
