// The server's TLS context and transport on their own: loading and checking
// the pair, reloading it, and one connection driven over a BIO pair against
// an OpenSSL client (small pipes force every wait and partial write).
#include "TTlsContext.h"
#include "TTlsTransport.h"
#include "TlsFiles.h"

#include <QFile>
#include <QTest>

#include <openssl/err.h>

#include <memory>
#include <sys/stat.h>
#include <vector>

using TResult = TTlsTransport::TResult;
// QTest carries column values by their metatype, so Ends_data can give a TResult for each row and
// Ends can fetch it.
Q_DECLARE_METATYPE(TResult)

namespace {

// An OpenSSL client over one end of a BIO pair; the server's transport
// takes the other end.
struct TLink {
    SSL_CTX* ClientContext = nullptr;
    SSL* Client = nullptr;
    // Belongs to Client once SSL_set_bio has taken it. The pointer is kept so that tests can write
    // raw bytes, end the stream or count what waits below the TLS layer.
    BIO* ClientEnd = nullptr;
    std::unique_ptr<TTlsTransport> Server;
    // Counts the sessions OpenSSL reports to the client as new: a TLS 1.3 ticket when it is read,
    // a TLS 1.2 session during the handshake.
    int Tickets = 0;

    // Pipe is the capacity in bytes of each direction. A MaxVersion of 0 leaves the client's upper
    // limit alone, so the newest version both sides know is chosen.
    TLink(const TTlsContext& Context, std::size_t Pipe, int MaxVersion = 0)
    {
        BIO* ServerEnd = nullptr;
        BIO_new_bio_pair(&ServerEnd, Pipe, &ClientEnd, Pipe);
        Server = std::make_unique<TTlsTransport>(Context, ServerEnd);
        ClientContext = SSL_CTX_new(TLS_client_method());
        // The low minimum here and security level 0 below let the client really offer TLS 1.1.
        // With stricter settings it could fail by itself, and the refusal in Ends would prove
        // nothing about the server.
        SSL_CTX_set_min_proto_version(ClientContext, TLS1_VERSION);
        if (MaxVersion != 0)
            SSL_CTX_set_max_proto_version(ClientContext, MaxVersion);
        SSL_CTX_set_security_level(ClientContext, 0);
        // OpenSSL calls the new-session callback only while client caching is on. Without this
        // line Tickets would stay 0 whatever the server sent.
        SSL_CTX_set_session_cache_mode(ClientContext, SSL_SESS_CACHE_CLIENT);
        // The callback is a plain function pointer and cannot capture, so it finds its TLink
        // through this slot. The stored address requires the TLink to stay where it was built.
        SSL_CTX_set_ex_data(ClientContext, 0, this);
        SSL_CTX_sess_set_new_cb(ClientContext, [](SSL* S, SSL_SESSION*) {
            ++static_cast<TLink*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(S), 0))->Tickets;
            // Zero tells OpenSSL that the callback kept no reference, so the session is still
            // OpenSSL's to free.
            return 0;
        });
        Client = SSL_new(ClientContext);
        SSL_set_connect_state(Client);
        // One BIO serves both reading and writing. SSL_set_bio then takes a single reference,
        // which SSL_free gives back, so the destructor must not free ClientEnd itself.
        SSL_set_bio(Client, ClientEnd, ClientEnd);
    }
    ~TLink()
    {
        Server.reset();
        SSL_free(Client);
        SSL_CTX_free(ClientContext);
    }

    // Drives both sides until the handshake is done, or either fails.
    bool Handshake()
    {
        // The bound turns a handshake that makes no progress into a failed test instead of a hang.
        for (int Round = 0; Round < 200; ++Round) {
            // Both sides run in one thread and share its OpenSSL error queue. An error left by the
            // server would make SSL_get_error report a failure where the client merely waits for
            // input.
            ERR_clear_error();
            const int R = SSL_do_handshake(Client);
            if (R <= 0 && SSL_get_error(Client, R) != SSL_ERROR_WANT_READ)
                return false;
            char Buffer[64];
            std::size_t Got = 0;
            // Reading is what moves the server's handshake on. No application data has been sent
            // yet, so Data counts as a failure here, just as an ended connection does.
            const TResult S = Server->Read(Buffer, sizeof Buffer, Got);
            if (S != TResult::WantRead && S != TResult::WantWrite)
                return false;
            // Both sides must be done, since a TLS 1.3 client finishes before the server has seen
            // its last message. When each flight fits the pipe, round 0 brings the hello and the
            // server's answer; in round 1 the client finishes and the server reads that final
            // message. SSL_do_handshake goes on returning 1 if the server needs more rounds.
            if (R == 1 && Server->Established())
                return true;
        }
        return false;
    }
    // What the server reads now, until it waits (or ends: Last); whether the
    // transport said, after data, that it held more input than it gave.
    std::string Drain(std::size_t BufferSize, TResult& Last)
    {
        std::string In;
        std::vector<char> Buffer(BufferSize);
        std::size_t Got = 0;
        for (;;) {
            // Last is never Data on return. The text read before an end is still returned, so
            // callers check both the text and Last.
            Last = Server->Read(Buffer.data(), Buffer.size(), Got);
            if (Last != TResult::Data)
                return In;
            In.append(Buffer.data(), Got);
            PendingSeen = PendingSeen || Server->HasPending();
        }
    }
    // Stays true once set, over all Drain calls on this link.
    bool PendingSeen = false;
    // What the client reads now.
    std::string ClientDrain()
    {
        std::string In;
        char Buffer[4096];
        std::size_t Got = 0;
        ERR_clear_error();
        // A wait, a close and a failure all end this loop alike, so callers judge by the text.
        // Reading also takes in TLS 1.3 tickets and makes room in the pipe for the server's next
        // write.
        while (SSL_read_ex(Client, Buffer, sizeof Buffer, &Got) == 1)
            In.append(Buffer, Got);
        ERR_clear_error();
        return In;
    }
    // The server's certificate as the client saw it.
    QByteArray PeerDigest() const
    {
        // The get1 call adds a reference, which has to be freed after the digest is taken.
        X509* Cert = SSL_get1_peer_certificate(Client);
        const QByteArray D = TTlsFiles::Digest(Cert);
        X509_free(Cert);
        return D;
    }
    // Bytes the server has written that the client has not read.
    std::size_t Unread() const { return BIO_ctrl_pending(ClientEnd); }
};

// Text in which lost, repeated or swapped pieces show. The step of 7 alone would repeat every 26
// bytes; adding I / 251 shifts the letters at each 251-byte block, so the whole repeats only after
// 3,263 bytes. Byte 0 is 'a' and byte 260 is 'b' (1820 + 1 = 1821, remainder 1), so a gap of 260
// bytes is noticed although 260 is a multiple of 26.
std::string Pattern(std::size_t Size)
{
    std::string S(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        S[I] = static_cast<char>('a' + (I * 7 + I / 251) % 26);
    return S;
}

} // namespace

class TTlsTest : public QObject {
    Q_OBJECT

    TTlsFiles Files;
    // Two separate pairs: mixing them gives a mismatch, and their digests tell which one a
    // connection was served with.
    TTlsFiles::TPair Good, Other;

private slots:
    // QTest runs this before the other tests, and a failure here skips them, so they may rely on
    // both pairs.
    void initTestCase()
    {
        QVERIFY(Files.Valid());
        Good = Files.Make("good");
        Other = Files.Make("other", "other.example");
        QVERIFY2(!Good.Cert.isEmpty() && !Other.Cert.isEmpty(), "the openssl command is needed");
    }

    void Load_data()
    {
        QTest::addColumn<QString>("Cert");
        QTest::addColumn<QString>("Key");
        QTest::addColumn<int>("KeyMode"); // octal; 0: as made (0600)
        QTest::addColumn<QString>("Error"); // a part of the error text; empty: loads

        // A chain: the server's certificate, then its issuer.
        const QString Chain = Files.Path("chain.crt");
        // Order matters in this file: the rows below expect the key to be matched against the
        // first certificate, so Good's key loads and Other's does not.
        QVERIFY(TTlsFiles::Write(Chain, TTlsFiles::Read(Good.Cert) + TTlsFiles::Read(Other.Cert)));
        const QString NotPem = Files.Path("not-pem.txt");
        QVERIFY(TTlsFiles::Write(NotPem, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"));
        const QString NotPemKey = Files.Path("not-pem.key");
        QVERIFY(TTlsFiles::Write(NotPemKey, "just text\n"));
        // Only the owner may read it, so the row reaches the parsing error instead of being
        // refused for its permissions.
        QFile::setPermissions(NotPemKey, QFile::ReadOwner);
        const QString Encrypted = Files.Path("encrypted.key");
        // A sound key behind a passphrase. Load is given only the two paths, and its row expects
        // an ordinary read error.
        QVERIFY(TTlsFiles::Run({"pkey", "-in", Good.Key, "-out", Encrypted, "-aes256", "-passout", "pass:secret"}));

        QTest::newRow("a pair") << Good.Cert << Good.Key << 0 << "";
        QTest::newRow("owner read only") << Good.Cert << Good.Key << 0400 << "";
        QTest::newRow("a chain") << Chain << Good.Key << 0 << "";
        QTest::newRow("group may read") << Good.Cert << Good.Key << 0640 << "is readable by group or others";
        QTest::newRow("others may read") << Good.Cert << Good.Key << 0604 << "is readable by group or others";
        QTest::newRow("everyone may read") << Good.Cert << Good.Key << 0644 << "is readable by group or others";
        QTest::newRow("another pair's key") << Good.Cert << Other.Key << 0 << "does not match the certificate";
        QTest::newRow("a chain, the second one's key") << Chain << Other.Key << 0 << "does not match the certificate";
        QTest::newRow("no certificate file") << Files.Path("missing.crt") << Good.Key << 0 << "cannot read the certificate";
        QTest::newRow("no key file") << Good.Cert << Files.Path("missing.key") << 0 << "cannot read the key";
        QTest::newRow("a folder as certificate") << Files.Path("") << Good.Key << 0 << "cannot read the certificate";
        QTest::newRow("certificate not PEM") << NotPem << Good.Key << 0 << "cannot read the certificate";
        QTest::newRow("key not PEM") << Good.Cert << NotPemKey << 0 << "cannot read the key";
        QTest::newRow("key encrypted") << Good.Cert << Encrypted << 0 << "cannot read the key";
        QTest::newRow("key as certificate") << Good.Key << Good.Key << 0 << "cannot read the certificate";
    }

    void Load()
    {
        QFETCH(QString, Cert);
        QFETCH(QString, Key);
        QFETCH(int, KeyMode);
        QFETCH(QString, Error);
        // Rows share the same key files. Without restoring the mode, a row that sets 0644 would
        // make later rows fail for the wrong reason.
        const QFile::Permissions Before = QFile::permissions(Key);
        if (KeyMode != 0)
            QVERIFY(::chmod(Key.toLocal8Bit().constData(), static_cast<mode_t>(KeyMode)) == 0);
        TTlsContext Context;
        const bool Loaded = Context.Load(Cert.toStdString(), Key.toStdString());
        // Done before the checks, because a failing QVERIFY or QCOMPARE returns from the function
        // at once.
        QFile::setPermissions(Key, Before);
        const QString Text = QString::fromStdString(Context.ErrorString());
        QCOMPARE(Loaded, Error.isEmpty());
        QCOMPARE(Context.Loaded(), Loaded);
        QVERIFY2(Text.contains(Error), qPrintable(Text));
        if (!Loaded) {
            // One line naming the file, and nothing of the key's text.
            QVERIFY(!Text.contains('\n'));
            // The expected error chooses the path to look for. "does not match the certificate"
            // contains "certificate", so that case looks for the certificate's path; "cannot read
            // the key" looks for the key's.
            QVERIFY(Text.contains(Error.contains("certificate") ? Cert : Key));
            // PEM marker lines and lines of up to 8 characters are left out, as they could appear
            // in a message by chance. The 9 characters of "just text" are still checked.
            for (const QByteArray& Line : TTlsFiles::Read(Key).split('\n'))
                if (Line.size() > 8 && !Line.startsWith("-----"))
                    QVERIFY(!Text.contains(QString::fromLatin1(Line)));
        }
    }

    // A reload takes effect for new connections; an open one keeps its pair;
    // a failed one keeps the pair in use.
    void Reload()
    {
        const QString Cert = Files.Path("live.crt"), Key = Files.Path("live.key");
        // Overwrites the two live files in place, the certificate from C and the key from K, so
        // that a mismatched pair can be installed too. The mode is set last, which also undoes the
        // wider one set further down.
        const auto Install = [&](const TTlsFiles::TPair& C, const TTlsFiles::TPair& K) {
            return TTlsFiles::Write(Cert, TTlsFiles::Read(C.Cert)) && TTlsFiles::Write(Key, TTlsFiles::Read(K.Key)) &&
                   QFile::setPermissions(Key, QFile::ReadOwner | QFile::WriteOwner);
        };
        QVERIFY(Install(Good, Good));
        TTlsContext Context;
        QVERIFY(Context.Load(Cert.toStdString(), Key.toStdString()));
        TLink Open(Context, 4096);
        QVERIFY(Open.Handshake());
        QCOMPARE(Open.PeerDigest(), TTlsFiles::FileDigest(Good.Cert));

        QVERIFY(Install(Other, Other));
        QVERIFY(Context.Reload());
        TLink Renewed(Context, 4096);
        QVERIFY(Renewed.Handshake());
        QCOMPARE(Renewed.PeerDigest(), TTlsFiles::FileDigest(Other.Cert));

        // The first connection goes on with its own pair.
        std::size_t Written = 0;
        // Writing after the reload shows that the open connection does not depend on the context's
        // current pair.
        QCOMPARE(Open.Server->Write("still here", 10, Written), TResult::Data);
        QCOMPARE(Open.ClientDrain(), std::string("still here"));

        QVERIFY(Install(Good, Other));
        QVERIFY(!Context.Reload());
        QVERIFY(QString::fromStdString(Context.ErrorString()).contains("does not match"));
        // Puts a matching pair back first, so that the permissions are the only reason left for
        // the next reload to fail.
        QVERIFY(Install(Other, Other));
        QVERIFY(QFile::setPermissions(Key, QFile::ReadOwner | QFile::ReadOther));
        QVERIFY(!Context.Reload());
        QVERIFY(QString::fromStdString(Context.ErrorString()).contains("readable by group or others"));
        // Connects after both failed reloads, so it shows that neither of them disturbed the pair
        // loaded before.
        TLink Kept(Context, 4096);
        QVERIFY(Kept.Handshake());
        QCOMPARE(Kept.PeerDigest(), TTlsFiles::FileDigest(Other.Cert));
    }

    // Data both ways in full, through pipes small enough that every write
    // waits and is partial; the server reads with a buffer smaller than a
    // record, and writes from a buffer that moves between retries.
    void Exchange_data()
    {
        QTest::addColumn<int>("Size");
        QTest::addColumn<int>("Pipe");
        QTest::addColumn<int>("ReadBuffer");
        QTest::addColumn<int>("Version");
        QTest::newRow("one byte") << 1 << 4096 << 16384 << 0;
        QTest::newRow("1000 bytes, read 100 at a time") << 1000 << 4096 << 100 << 0;
        // At 512 bytes a time, 1 MiB needs at least 2,048 fills of the pipe, and one full record
        // of 16,384 bytes more than 32.
        QTest::newRow("1 MiB, 512-byte pipe") << 1024 * 1024 << 512 << 16384 << 0;
        QTest::newRow("1 MiB, 64 KiB pipe, small reads") << 1024 * 1024 << 65536 << 1000 << 0;
        QTest::newRow("TLS 1.2, 100 KiB, 512-byte pipe") << 100 * 1024 << 512 << 16384 << TLS1_2_VERSION;
    }

    void Exchange()
    {
        QFETCH(int, Size);
        QFETCH(int, Pipe);
        QFETCH(int, ReadBuffer);
        QFETCH(int, Version);
        TTlsContext Context;
        QVERIFY(Context.Load(Good.CertPath(), Good.KeyPath()));
        TLink L(Context, static_cast<std::size_t>(Pipe), Version);
        // Building the transport is not enough to start it; that waits for the client's first
        // byte.
        QVERIFY(!L.Server->Started());
        QVERIFY(L.Handshake());
        QCOMPARE(SSL_version(L.Client), Version == 0 ? TLS1_3_VERSION : Version);
        const std::string Data = Pattern(static_cast<std::size_t>(Size));

        // Client to server.
        std::string In;
        std::size_t Sent = 0;
        for (int Round = 0; In.size() < Data.size(); ++Round) {
            QVERIFY(Round < 1000000);
            std::size_t W = 0;
            ERR_clear_error();
            // OpenSSL wants a waiting write repeated with the same data and length. Sent moves
            // only on success, so each retry passes the same arguments, while the Drain below
            // empties the pipe between tries.
            if (Sent < Data.size() && SSL_write_ex(L.Client, Data.data() + Sent, Data.size() - Sent, &W) == 1)
                Sent += W;
            TResult Last;
            In += L.Drain(static_cast<std::size_t>(ReadBuffer), Last);
            // The server must stop because it lacks input, not because the connection ended or
            // failed.
            QCOMPARE(Last, TResult::WantRead);
        }
        QVERIFY(In == Data);
        // Reads smaller than a record leave the rest with OpenSSL, where the
        // socket never reports it.
        QCOMPARE(L.PendingSeen, ReadBuffer < 16384);

        // Server to client, every retry from a fresh copy of what is left.
        std::string Out;
        std::size_t Written = 0;
        int Waits = 0;
        for (int Round = 0; Out.size() < Data.size(); ++Round) {
            QVERIFY(Round < 1000000);
            if (Written < Data.size()) {
                // The copy is freed at the end of each round, so a retry comes from new memory
                // with the same bytes. A transport that held on to the old pointer, or insisted on
                // the same address, would fail here.
                const auto Moved = std::make_unique<std::string>(Data.substr(Written));
                std::size_t W = 0;
                const TResult R = L.Server->Write(Moved->data(), Moved->size(), W);
                if (R == TResult::Data)
                    Written += W;
                else {
                    QCOMPARE(R, TResult::WantWrite);
                    ++Waits;
                }
            }
            // Emptying the pipe is what lets a waiting server write go on.
            Out += L.ClientDrain();
        }
        QVERIFY(Out == Data);
        // Guards the test itself: if no write had to wait with so small a pipe, the retry path was
        // never tried.
        if (Pipe < 1024 && Size >= 100 * 1024)
            QVERIFY(Waits > 0);
    }

    // How a connection ends: the server's result, and whether its Shutdown
    // then sends close_notify (only after a clean close of an established
    // connection).
    void Ends_data()
    {
        QTest::addColumn<bool>("Established");
        QTest::addColumn<QByteArray>("Sent"); // raw bytes from the client; "close_notify" or "EOF" for those
        QTest::addColumn<int>("Version");
        QTest::addColumn<TResult>("Result");
        QTest::addColumn<bool>("Notifies");
        QTest::newRow("close_notify") << true << QByteArray("close_notify") << 0 << TResult::Closed << true;
        QTest::newRow("EOF without close_notify") << true << QByteArray("EOF") << 0 << TResult::Closed << false;
        QTest::newRow("EOF before any byte") << false << QByteArray("EOF") << 0 << TResult::Closed << false;
        // The length is given because the zero byte would otherwise end the literal. The 5-byte
        // header announces the 5 bytes of "hello", which were not encrypted with the connection's
        // keys and so cannot be accepted as a record.
        QTest::newRow("a bad record") << true << QByteArray("\x17\x03\x03\x00\x05hello", 10) << 0
                                      << TResult::Failed << false;
        QTest::newRow("plain protocol text") << false << QByteArray("<j type='connection'></j>") << 0
                                             << TResult::Failed << false;
        QTest::newRow("an HTTP request") << false << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << 0
                                         << TResult::Failed << false;
        QTest::newRow("a handshake record of garbage") << false << QByteArray("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9)
                                                       << 0 << TResult::Failed << false;
        // Not marked as established because the handshake itself is the thing that must fail.
        QTest::newRow("TLS 1.1 client") << false << QByteArray("handshake") << TLS1_1_VERSION << TResult::Failed
                                        << false;
    }

    void Ends()
    {
        QFETCH(bool, Established);
        QFETCH(QByteArray, Sent);
        QFETCH(int, Version);
        QFETCH(TResult, Result);
        QFETCH(bool, Notifies);
        TTlsContext Context;
        QVERIFY(Context.Load(Good.CertPath(), Good.KeyPath()));
        TLink L(Context, 4096, Version);
        if (Established)
            QVERIFY(L.Handshake());
        if (Sent == "close_notify") {
            // Zero means that close_notify was sent and the peer's has not come yet.
            QCOMPARE(SSL_shutdown(L.Client), 0);
        } else if (Sent == "EOF") {
            // The server reads what is already in the pipe and then meets the end of the stream,
            // as when a peer drops the connection.
            BIO_shutdown_wr(L.ClientEnd);
        } else if (Sent == "handshake") {
            QVERIFY(!L.Handshake());
        } else {
            // Goes straight into the pipe, past the client's TLS layer, so the server sees exactly
            // these bytes.
            QCOMPARE(BIO_write(L.ClientEnd, Sent.constData(), static_cast<int>(Sent.size())), Sent.size());
        }
        TResult Last;
        QCOMPARE(L.Drain(64, Last), std::string());
        QCOMPARE(Last, Result);
        // Once ended it stays so, and reads nothing more.
        QCOMPARE(L.Drain(64, Last), std::string());
        QVERIFY(Last == TResult::Closed || Last == TResult::Failed);
        // Taken after the drains, since a failure may already have sent an alert. Only what
        // Shutdown itself adds is counted.
        const std::size_t Before = L.Unread();
        QCOMPARE(L.Server->Shutdown(), TResult::Closed);
        QCOMPARE(L.Unread() > Before, Notifies);
        // Once only.
        const std::size_t After = L.Unread();
        QCOMPARE(L.Server->Shutdown(), TResult::Closed);
        QCOMPARE(L.Unread(), After);
    }

    // Every handshake is a full one: no ticket reaches the client, and a
    // TLS 1.2 client's renegotiation is refused.
    void NoResumptionNoRenegotiation()
    {
        TTlsContext Context;
        QVERIFY(Context.Load(Good.CertPath(), Good.KeyPath()));
        TLink L(Context, 4096);
        QVERIFY(L.Handshake());
        std::size_t W = 0;
        // TLS 1.3 tickets follow the handshake and are noticed only when the client reads. Without
        // this exchange, a count of 0 would prove nothing.
        QCOMPARE(L.Server->Write("hello", 5, W), TResult::Data);
        QCOMPARE(L.ClientDrain(), std::string("hello"));
        QCOMPARE(L.Tickets, 0);

        TLink Old(Context, 4096, TLS1_2_VERSION);
        QVERIFY(Old.Handshake());
        QCOMPARE(Old.Tickets, 0);
        // A result of 1 only means that a renegotiation is scheduled; SSL_do_handshake below sends
        // its hello.
        QCOMPARE(SSL_renegotiate(Old.Client), 1);
        bool Renegotiated = false;
        for (int Round = 0; Round < 20 && !Renegotiated; ++Round) {
            ERR_clear_error();
            if (SSL_do_handshake(Old.Client) == 1 && SSL_renegotiate_pending(Old.Client) == 0)
                Renegotiated = Round > 0;
            TResult Last;
            Old.Drain(64, Last);
            // Ending the connection counts as a refusal. So does leaving the request unfinished
            // for all 20 rounds.
            if (Last == TResult::Failed || Last == TResult::Closed)
                break;
        }
        QVERIFY(!Renegotiated);
    }

    // Until the first byte comes no SSL object exists; with it, one does.
    void MadeAtFirstByte()
    {
        TTlsContext Context;
        QVERIFY(Context.Load(Good.CertPath(), Good.KeyPath()));
        TLink L(Context, 4096);
        char Buffer[16];
        std::size_t Got = 0;
        QCOMPARE(L.Server->Read(Buffer, sizeof Buffer, Got), TResult::WantRead);
        std::size_t W = 0;
        // Writing cannot begin the handshake, which is the client's to open, so the transport asks
        // for input instead.
        QCOMPARE(L.Server->Write("x", 1, W), TResult::WantRead);
        // With no session there is nothing to announce: Shutdown reports Closed and leaves the
        // pipe empty. The handshake further down shows that it does not stop a later start either.
        QCOMPARE(L.Server->Shutdown(), TResult::Closed);
        QVERIFY(!L.Server->Started());
        QCOMPARE(L.Unread(), std::size_t(0));
        QVERIFY(L.Handshake());
        QVERIFY(L.Server->Started());
    }
};

QTEST_GUILESS_MAIN(TTlsTest)
#include "tst_tls.moc"
