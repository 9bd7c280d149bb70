// TConnection's output gates on a real loopback TCP pair: output that waits
// for a batch of the store is never written before that batch is durable,
// everything held after it waits behind it, and the order of the stream is
// the order it was held in.
#include "TConnection.h"
#include "TSqliteBackend.h"
#include "TTransport.h"

#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
struct THandler final : TConnection::THandler {
    void MarkWritten(std::uint64_t) override {}
    void Drained() override {}
    void Broken() override {}
    void Released() override {}
};

// A connected loopback TCP pair: [0] for the connection, [1] the peer's.
bool Pair(int (&Fds)[2])
{
    const int Listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address = {};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Size = sizeof Address;
    bool Ok = ::bind(Listener, reinterpret_cast<sockaddr*>(&Address), Size) == 0 && ::listen(Listener, 1) == 0 &&
              ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Size) == 0;
    Fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    Ok = Ok && ::connect(Fds[0], reinterpret_cast<sockaddr*>(&Address), Size) == 0;
    Fds[1] = Ok ? ::accept(Listener, nullptr, nullptr) : -1;
    ::close(Listener);
    return Ok && Fds[1] >= 0 && ::fcntl(Fds[1], F_SETFL, O_NONBLOCK) == 0;
}

// What the peer has received so far.
std::string Drain(int Fd, std::string& Got)
{
    char Buffer[256];
    ssize_t N = 0;
    while ((N = ::recv(Fd, Buffer, sizeof Buffer, 0)) > 0)
        Got.append(Buffer, static_cast<std::size_t>(N));
    return Got;
}
} // namespace

class TConnectionTest : public QObject {
    Q_OBJECT
private slots:
    // Each step: "h X" holds X; "m" notes where an element starts; "w N"
    // gates what is held from now on behind batch N; "e N" gates what was
    // held since the last "m" (the element's own output) behind batch N;
    // "f N=TEXT" flushes with N durable and expects the peer to have TEXT.
    void gates_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("no gate: at once") << QStringList{"h A", "h B", "f 0=AB"};
        QTest::newRow("a gate holds what follows") << QStringList{"h A", "w 5", "h B", "f 4=A", "f 5=AB"};
        QTest::newRow("an element's own output waits")
            << QStringList{"h A", "m", "h B", "e 5", "h C", "f 4=A", "f 5=ABC"};
        QTest::newRow("later output waits behind an earlier gate")
            << QStringList{"w 5", "h A", "w 6", "h B", "f 5=A", "h C", "f 5=A", "f 6=ABC"};
        QTest::newRow("one durable batch opens every gate up to it")
            << QStringList{"w 3", "h A", "w 4", "h B", "w 5", "h C", "f 2=", "f 9=ABC"};
        QTest::newRow("a later element's gate does not reopen an earlier one")
            << QStringList{"w 6", "h A", "m", "h B", "e 5", "f 5=", "f 6=AB"};
    }
    void gates()
    {
        QFETCH(QStringList, steps);
        int Fds[2];
        QVERIFY(Pair(Fds));
        TSqliteBackend Store;
        QVERIFY(Store.Open(TStore::MemoryPath));
        TPassLoop Loop(Store, 1 << 20);
        THandler Handler;
        TConnection Connection(std::make_unique<TPlainTransport>(Fds[0]), Loop, Handler);
        std::uint64_t Element = Connection.HeldEnd();
        std::string Got;
        for (const QString& Step : steps) {
            const QString Arg = Step.mid(2);
            switch (Step[0].toLatin1()) {
            case 'h':
                Connection.Hold(Arg.toStdString());
                break;
            case 'm':
                Element = Connection.HeldEnd();
                break;
            case 'w':
                Connection.WaitFrom(Connection.HeldEnd(), Arg.toULongLong());
                break;
            case 'e':
                Connection.WaitFrom(Element, Arg.toULongLong());
                break;
            case 'f': {
                const QStringList Parts = Arg.split('=');
                Connection.Flush(Parts[0].toULongLong());
                const std::string Want = Parts[1].toStdString();
                QVERIFY(QTest::qWaitFor([&] { return Drain(Fds[1], Got).size() >= Want.size(); }, 5000));
                QTest::qWait(5); // nothing more than that arrives
                QCOMPARE(Drain(Fds[1], Got), Want);
                break;
            }
            }
        }
        ::close(Fds[1]);
    }
};

QTEST_GUILESS_MAIN(TConnectionTest)
#include "tst_connection.moc"
