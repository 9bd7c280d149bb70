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
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <deque>
#include <vector>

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

    explicit TTlsServer(TCertificate Certificate) : Identity(std::move(Certificate)) {}
    bool Listen() { return listen(QHostAddress(QHostAddress::LocalHost), 0); }
    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }
    bool WaitReceived(qsizetype Size)
    {
        return QTest::qWaitFor([&] { return Received.size() >= Size; }, 5000);
    }

protected:
    void incomingConnection(qintptr Descriptor) override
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
