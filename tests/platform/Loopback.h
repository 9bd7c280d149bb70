// Test helpers: a one-peer TCP server on a loopback address, and a watcher
// that reads and closes every modal message box as soon as it opens.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

// Gives the tests a peer for each situation a client can meet and closes the message boxes that
// would block them. TLoopbackServer runs on the test's own event loop and collects bytes,
// TFullListener leaves a connect unanswered, and TFlooder pushes bytes from its own thread. The
// listeners bind port 0, so the system picks a free port, and PortText hands it to the client. The
// server and the box watcher react only while the event loop runs, so a test has to wait through a
// Wait method, QTest::qWait or a QTRY macro, not by blocking.
class TLoopbackServer {
public:
    QTcpServer Server;
    QTcpSocket* Peer = nullptr;
    QByteArray Received;
    bool PeerClosed = false;
    int Connections = 0;

    bool Listen(const QHostAddress& Address = QHostAddress(QHostAddress::LocalHost))
    {
        QObject::connect(&Server, &QTcpServer::newConnection, &Server, [this] {
            // One signal can stand for several pending connections, so the queue is emptied; the
            // last one taken becomes Peer.
            while (QTcpSocket* Socket = Server.nextPendingConnection()) {
                ++Connections;
                // A reconnecting client replaces the old peer and starts with an empty Received.
                // The old socket lives on until the event loop deletes it, which is why its
                // handlers compare Socket with Peer first.
                if (Peer)
                    Peer->deleteLater();
                Peer = Socket;
                Received.clear();
                PeerClosed = false;
                QObject::connect(Socket, &QTcpSocket::readyRead, Socket, [this, Socket] {
                    if (Socket == Peer)
                        Received += Socket->readAll();
                });
                QObject::connect(Socket, &QTcpSocket::disconnected, Socket, [this, Socket] {
                    if (Socket == Peer) {
                        // What is still buffered is taken before PeerClosed is set, so Received is
                        // complete once WaitClosed succeeds.
                        if (Socket->isOpen())
                            Received += Socket->readAll();
                        PeerClosed = true;
                    }
                });
            }
        });
        return Server.listen(Address, 0);
    }
    quint16 Port() const { return Server.serverPort(); }
    std::string PortText() const { return std::to_string(Server.serverPort()); }

    // Connection counts all connections accepted so far, not those open now: WaitPeer(2) waits for
    // the first reconnect.
    bool WaitPeer(int Connection = 1) { return QTest::qWaitFor([&] { return Connections >= Connection; }, 5000); }
    bool WaitReceived(qsizetype Size) { return QTest::qWaitFor([&] { return Received.size() >= Size; }, 5000); }
    bool WaitClosed() { return QTest::qWaitFor([&] { return PeerClosed; }, 5000); }
    // Waits for Size bytes and takes them out of Received.
    QByteArray Take(qsizetype Size)
    {
        // The result is not looked at: after a timeout Take returns what there is. With 10 of 26
        // bytes received it hands back those 10, and the caller's comparison fails.
        WaitReceived(Size);
        QByteArray Head = Received.left(Size);
        Received.remove(0, Head.size());
        return Head;
    }
    void Send(const QByteArray& Bytes)
    {
        // Needs an accepted connection, since Peer is null before the first one. The flush hands
        // the bytes to the system without waiting for the event loop.
        Peer->write(Bytes);
        Peer->flush();
    }
};

struct TBoxRecord {
    QString ObjectName;
    QString Title;
    QString Text;
    QMessageBox::Icon Icon;
    QMessageBox::StandardButtons Buttons;
};

class TBoxWatcher {
public:
    std::vector<TBoxRecord> Boxes;

    TBoxWatcher()
    {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            // A modal box runs its own event loop inside exec, so this timer still fires while the
            // code that opened the box is blocked.
            auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!Box || !Box->isVisible())
                return;
            // The record is copied before the box is closed, because its owner may destroy it as
            // soon as exec returns.
            Boxes.push_back({Box->objectName(), Box->windowTitle(), Box->text(), Box->icon(), Box->standardButtons()});
            if (QAbstractButton* Ok = Box->button(QMessageBox::Ok))
                Ok->click();
            else
                Box->reject();
        });
        FTimer.start();
    }
    // Count is the total since construction, so a test that expects a second box waits for 2.
    bool Wait(std::size_t Count) { return QTest::qWaitFor([&] { return Boxes.size() >= Count; }, 5000); }

private:
    QTimer FTimer;
};

// A loopback listener with a backlog of zero that never accepts, filled up
// so that a further connect stays unanswered.
class TFullListener {
public:
    TFullListener()
    {
        FListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
        ::listen(FListener, 0);
        socklen_t Length = sizeof Address;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length);
        FPort = ntohs(Address.sin_port);
        // The fillers take up the places in the accept queue. Nobody accepts them, so the queue
        // stays full for as long as they live.
        for (int I = 0; I < 4; ++I) {
            auto* Filler = new QTcpSocket;
            Filler->connectToHost(QHostAddress(QHostAddress::LocalHost), FPort);
            FFillers.push_back(Filler);
        }
        // Runs the event loop so that the fillers' connects get to the listener before the client
        // under test tries.
        QTest::qWait(200);
    }
    ~TFullListener()
    {
        qDeleteAll(FFillers);
        ::close(FListener);
    }
    std::string PortText() const { return std::to_string(FPort); }

private:
    int FListener = -1;
    quint16 FPort = 0;
    QList<QTcpSocket*> FFillers;
};

// A hostile peer on its own thread: accepts one connection on 127.0.0.1 and
// writes byte I of the stream as FloodByte(I) until Total bytes have left or
// Stop is called, then closes. It writes with blocking sends from one fixed
// buffer, so its own memory stays flat and TCP flow control is what holds it
// back.
inline char FloodByte(std::size_t I)
{
    // Lower-case letters with a period of 23, and a capital at each multiple of 4099: byte 0 is
    // 'A', byte 23 is 'a', byte 4099 is 'F' (4099 % 23 = 5). The two periods share no factor, so
    // the pattern repeats only after 94277 bytes and lost or shifted bytes show up.
    return static_cast<char>('a' + I % 23 + (I % 4099 == 0 ? -32 : 0));
}

class TFlooder {
public:
    static constexpr std::size_t Chunk = 64 * 1024;

    explicit TFlooder(std::size_t Total) : FTotal(Total)
    {
        FListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
        ::listen(FListener, 1);
        socklen_t Length = sizeof Address;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length);
        FPort = ntohs(Address.sin_port);
        // Started last, when the socket listens and FPort is known, so PortText is valid as soon
        // as the constructor returns.
        FThread = std::thread([this] { Run(); });
    }
    ~TFlooder()
    {
        // The thread uses FListener until it ends, so it is stopped and joined before the
        // descriptor is closed.
        Stop();
        FThread.join();
        ::close(FListener);
    }
    std::string PortText() const { return std::to_string(FPort); }
    std::size_t Sent() const { return FSent.load(); }
    // Also true after Stop or a failed send, so compare the byte count as well to know that the
    // whole stream left.
    bool Done() const { return FDone.load(); }
    void Stop() { FStop = true; }

private:
    // Waits up to 20 ms for Events on Socket; false when stopped.
    bool Ready(int Socket, short Events)
    {
        pollfd Poll{Socket, Events, 0};
        // Each poll lasts at most 20 ms and is repeated until the event comes, so a Stop is
        // noticed soon even when the peer reads nothing.
        while (!FStop.load())
            if (::poll(&Poll, 1, 20) > 0)
                return true;
        return false;
    }
    void Run()
    {
        if (!Ready(FListener, POLLIN)) {
            FDone = true;
            return;
        }
        const int Peer = ::accept(FListener, nullptr, nullptr);
        std::vector<char> Buffer(Chunk);
        std::size_t At = 0;
        while (At < FTotal && Ready(Peer, POLLOUT)) {
            const std::size_t Size = std::min(Chunk, FTotal - At);
            // Refilled from At in each round, so a partial send needs no bookkeeping: after 10000
            // of 65536 bytes the next round starts with FloodByte(10000).
            for (std::size_t I = 0; I < Size; ++I)
                Buffer[I] = FloodByte(At + I);
            // Takes only what fits into the socket buffer; when nothing fits, the loop goes back
            // to polling, where Stop is seen. MSG_NOSIGNAL turns a write to a closed connection
            // into an error instead of a SIGPIPE that would end the test process.
            const ssize_t Wrote = ::send(Peer, Buffer.data(), Size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (Wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (Wrote > 0) {
                At += static_cast<std::size_t>(Wrote);
                FSent = At;
            }
        }
        ::close(Peer);
        FDone = true;
    }

    int FListener = -1;
    quint16 FPort = 0;
    std::size_t FTotal;
    std::atomic<std::size_t> FSent{0};
    std::atomic<bool> FStop{false};
    std::atomic<bool> FDone{false};
    std::thread FThread;
};
