// Test helpers for TLS: certificates made by the openssl command at test
// time, a TLS server on loopback that records what it decrypts (and can
// relay it, as a man in the middle does), and a driver that answers modal
// boxes by keyboard.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <vector>

// The permission bits of the file at Path, or -1 when it is missing.
inline int Mode(const QString& Path)
{
    struct stat Info{};
    return ::stat(QFile::encodeName(Path).constData(), &Info) == 0 ? static_cast<int>(Info.st_mode & 07777) : -1;
}

inline QString ReadAll(const QString& Path)
{
    QFile File(Path);
    return File.open(QIODevice::ReadOnly) ? QString::fromUtf8(File.readAll()) : QString();
}

// The server name (SNI) of the TLS ClientHello at the start of Bytes, or the
// empty text when it has none.
inline QString ServerNameOf(const QByteArray& Bytes)
{
    auto Byte = [&](qsizetype At) { return At < Bytes.size() ? static_cast<uchar>(Bytes[At]) : 0; };
    auto Pair = [&](qsizetype At) { return Byte(At) << 8 | Byte(At + 1); };
    if (Byte(0) != 0x16 || Byte(5) != 1) // a handshake record holding a ClientHello
        return {};
    qsizetype At = 5 + 4 + 2 + 32;   // the headers, the version and the random
    At += 1 + Byte(At);              // the session id
    At += 2 + Pair(At);              // the cipher suites
    At += 1 + Byte(At);              // the compression methods
    const qsizetype End = At + 2 + Pair(At);
    for (At += 2; At + 4 <= End && At + 4 <= Bytes.size(); At += 4 + Pair(At + 2))
        if (Pair(At) == 0) // server_name: list length, name type, name length, name
            return QString::fromLatin1(Bytes.mid(At + 4 + 5, Pair(At + 4 + 3)));
    return {};
}

struct TCertificate {
    QSslCertificate Certificate;
    QSslKey Key;
};

// A test authority, and certificates made with openssl in a temporary
// folder: Server (signed by the authority for 127.0.0.1 and localhost),
// Other (self-signed for the same names, unrelated), WrongName (signed by
// the authority for other.example only) and Expired (signed by the
// authority for 127.0.0.1, valid on 2020-01-01 only).
class TCertificates {
public:
    QTemporaryDir Folder;
    QSslCertificate Authority;
    TCertificate Server, Other, WrongName, Expired;
    QString Failure; // what went wrong, when Make returns false

    bool Make()
    {
        const QString Ec = QStringLiteral("ec_paramgen_curve:prime256v1");
        if (!Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", Ec, "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
                  "-subj", "/CN=Voxlin Test CA", "-days", "2"}))
            return false;
        QFile Config(Path("ca.cnf"));
        if (!Config.open(QIODevice::WriteOnly))
            return false;
        Config.write("[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                     "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
                     "[any]\ncommonName = supplied\n");
        Config.close();
        QFile(Path("index.txt")).open(QIODevice::WriteOnly);
        QFile Serial(Path("serial"));
        Serial.open(QIODevice::WriteOnly);
        Serial.write("01\n");
        Serial.close();
        const QString Local = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");
        return Signed("server", Local, {"-days", "2"}) &&
               Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", Ec, "-nodes", "-keyout", "other.key", "-out",
                    "other.crt", "-subj", "/CN=localhost", "-addext", Local, "-days", "2"}) &&
               Signed("wrongname", "subjectAltName=DNS:other.example", {"-days", "2"}) &&
               Signed("expired", "subjectAltName=IP:127.0.0.1",
                      {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"}) &&
               Load("ca", &Authority) && Load("server", &Server.Certificate, &Server.Key) &&
               Load("other", &Other.Certificate, &Other.Key) &&
               Load("wrongname", &WrongName.Certificate, &WrongName.Key) &&
               Load("expired", &Expired.Certificate, &Expired.Key);
    }

    QString Path(const QString& Name) const { return Folder.filePath(Name); }

    // Runs openssl with Arguments in the folder; false (and Failure) when it fails.
    bool Run(const QStringList& Arguments, QByteArray* Output = nullptr)
    {
        QProcess Openssl;
        Openssl.setWorkingDirectory(Folder.path());
        Openssl.start(QStringLiteral("openssl"), Arguments);
        if (!Openssl.waitForFinished(30000) || Openssl.exitStatus() != QProcess::NormalExit ||
            Openssl.exitCode() != 0) {
            Failure = "openssl " + Arguments.join(' ') + ": " + QString::fromLocal8Bit(Openssl.readAllStandardError());
            return false;
        }
        if (Output)
            *Output = Openssl.readAllStandardOutput();
        return true;
    }

private:
    bool Signed(const QString& Name, const QString& Names, const QStringList& Dates)
    {
        return Run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    Name + ".key", "-out", Name + ".csr", "-subj", "/CN=" + Name, "-addext", Names}) &&
               Run(QStringList{"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in",
                               Name + ".csr", "-out", Name + ".crt", "-notext"} +
                   Dates);
    }
    bool Load(const QString& Name, QSslCertificate* Certificate, QSslKey* Key = nullptr)
    {
        QFile Pem(Path(Name + ".crt"));
        if (!Pem.open(QIODevice::ReadOnly))
            return false;
        *Certificate = QSslCertificate(&Pem, QSsl::Pem);
        if (Key) {
            QFile KeyPem(Path(Name + ".key"));
            if (!KeyPem.open(QIODevice::ReadOnly))
                return false;
            *Key = QSslKey(&KeyPem, QSsl::Ec, QSsl::Pem);
        }
        if (Certificate->isNull() || (Key && Key->isNull())) {
            Failure = "cannot load " + Name;
            return false;
        }
        return true;
    }
};

// A TLS server on 127.0.0.1 presenting Identity. It records the text it
// decrypts; with Relay set it passes that text on, in TLS, to 127.0.0.1:Relay
// (trusting any certificate there), as a man in the middle would.
class TTlsServer : public QTcpServer {
public:
    TCertificate Identity;
    quint16 Relay = 0;
    QByteArray Received;
    int Connections = 0;
    QStringList ServerNames; // the SNI of each connection, in order
    // Runs when a connection's handshake is done.
    std::function<void(QSslSocket*)> OnEncrypted;

    explicit TTlsServer(TCertificate Certificate) : Identity(std::move(Certificate)) {}
    bool Listen() { return listen(QHostAddress(QHostAddress::LocalHost), 0); }
    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }
    bool WaitReceived(qsizetype Size)
    {
        return QTest::qWaitFor([&] { return Received.size() >= Size; }, 5000);
    }

protected:
    // The ClientHello is peeked at, left in place for the TLS socket.
    void incomingConnection(qintptr Descriptor) override
    {
        auto* Hello = new QSocketNotifier(Descriptor, QSocketNotifier::Read, this);
        connect(Hello, &QSocketNotifier::activated, this, [this, Hello, Descriptor] {
            Hello->setEnabled(false);
            Hello->deleteLater();
            char Bytes[4096];
            const ssize_t Size = ::recv(static_cast<int>(Descriptor), Bytes, sizeof Bytes, MSG_PEEK);
            ServerNames << ServerNameOf(QByteArray(Bytes, Size > 0 ? Size : 0));
            Start(Descriptor);
        });
    }

private:
    void Start(qintptr Descriptor)
    {
        auto* Socket = new QSslSocket(this);
        Socket->setSocketDescriptor(Descriptor);
        Socket->setLocalCertificate(Identity.Certificate);
        Socket->setPrivateKey(Identity.Key);
        ++Connections;
        QSslSocket* Onward = nullptr;
        if (Relay) {
            Onward = new QSslSocket(Socket);
            Onward->setPeerVerifyMode(QSslSocket::VerifyNone);
            Onward->connectToHostEncrypted(QStringLiteral("127.0.0.1"), Relay);
        }
        connect(Socket, &QSslSocket::encrypted, this, [this, Socket] {
            if (OnEncrypted)
                OnEncrypted(Socket);
        });
        connect(Socket, &QSslSocket::readyRead, this, [this, Socket, Onward] {
            const QByteArray Bytes = Socket->readAll();
            Received += Bytes;
            if (Onward)
                Onward->write(Bytes);
        });
        Socket->startServerEncryption();
    }
};

// What a driven box showed.
struct TSeenBox {
    QString ObjectName;
    QString Title;
    QString Text;
    QStringList Buttons; // in the order of the box
    QString Default;
    QString Escape;
};

// Answers every modal message box by keyboard as it opens: the next of
// Answers (a button's text, reached with Tab and pressed with Space;
// "Return" or "Escape" for that key alone), or Return when none is left.
class TBoxDriver {
public:
    std::vector<TSeenBox> Boxes;
    std::deque<QString> Answers;

    TBoxDriver()
    {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Drive(); });
        FTimer.start();
    }
    bool Wait(std::size_t Count) { return QTest::qWaitFor([&] { return Boxes.size() >= Count; }, 5000); }

private:
    void Drive()
    {
        auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!Box || !Box->isVisible() || Box == FLast)
            return;
        // Keys go where the user's would: to the box once it is active.
        if (QApplication::activeWindow() != Box) {
            Box->activateWindow();
            return;
        }
        FLast = Box;
        TSeenBox Seen{Box->objectName(), Box->windowTitle(), Box->text(), {}, {}, {}};
        for (QAbstractButton* Button : Box->findChild<QDialogButtonBox*>()->buttons())
            Seen.Buttons << Button->text();
        if (QPushButton* Default = Box->defaultButton())
            Seen.Default = Default->text();
        if (QAbstractButton* Escape = Box->escapeButton())
            Seen.Escape = Escape->text();
        Boxes.push_back(Seen);
        const QString Answer = Answers.empty() ? QStringLiteral("Return") : Answers.front();
        if (!Answers.empty())
            Answers.pop_front();
        if (Answer == "Return" || Answer == "Escape") {
            QTest::keyClick(Focused(Box), Answer == "Return" ? Qt::Key_Return : Qt::Key_Escape);
            return;
        }
        for (int Tabs = 0; Tabs < 8; ++Tabs) {
            auto* Button = qobject_cast<QAbstractButton*>(Focused(Box));
            if (Button && Button->text() == Answer) {
                QTest::keyClick(Button, Qt::Key_Space);
                return;
            }
            QTest::keyClick(Focused(Box), Qt::Key_Tab);
        }
        Box->reject(); // no such button: the test fails on what it recorded
    }
    static QWidget* Focused(QMessageBox* Box)
    {
        QWidget* Focus = QApplication::focusWidget();
        return Focus && Box->isAncestorOf(Focus) ? Focus : Box;
    }

    QTimer FTimer;
    QPointer<QMessageBox> FLast;
};
