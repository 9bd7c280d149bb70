// Test support for the TLS tests: certificates and keys made at test time
// with the openssl command, in a temporary folder, and small OpenSSL helpers.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

class TTlsFiles {
public:
    struct TPair {
        QString Cert, Key;
        std::string CertPath() const { return Cert.toStdString(); }
        std::string KeyPath() const { return Key.toStdString(); }
    };

    bool Valid() const { return FDir.isValid(); }
    QString Path(const QString& Name) const { return FDir.filePath(Name); }

    // A self-signed P-256 pair for CN (with localhost and 127.0.0.1 as its
    // names), valid for a day, in Name.crt and Name.key (owner-only). Empty
    // paths when openssl fails.
    TPair Make(const QString& Name, const QString& Cn = "localhost")
    {
        TPair P{Path(Name + ".crt"), Path(Name + ".key")};
        if (!Run({"req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-days", "1",
                  "-subj", "/CN=" + Cn, "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", P.Key,
                  "-out", P.Cert}))
            return {};
        QFile::setPermissions(P.Key, QFile::ReadOwner | QFile::WriteOwner);
        return P;
    }

    // Runs the openssl command; whether it succeeded.
    static bool Run(const QStringList& Args)
    {
        QProcess P;
        P.start("openssl", Args);
        return P.waitForFinished(60000) && P.exitStatus() == QProcess::NormalExit && P.exitCode() == 0;
    }

    static QByteArray Read(const QString& Path)
    {
        QFile F(Path);
        return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
    }
    static bool Write(const QString& Path, const QByteArray& Bytes)
    {
        QFile F(Path);
        return F.open(QIODevice::WriteOnly | QIODevice::Truncate) && F.write(Bytes) == Bytes.size();
    }

    // The SHA-256 digest of a certificate in DER, as the peer saw it.
    static QByteArray Digest(X509* Cert)
    {
        unsigned char Md[EVP_MAX_MD_SIZE];
        unsigned int Size = 0;
        if (Cert == nullptr || X509_digest(Cert, EVP_sha256(), Md, &Size) != 1)
            return {};
        return QByteArray(reinterpret_cast<const char*>(Md), static_cast<int>(Size));
    }
    // The digest of the certificate in the PEM file at Path.
    static QByteArray FileDigest(const QString& Path)
    {
        const QByteArray Pem = Read(Path);
        BIO* B = BIO_new_mem_buf(Pem.constData(), static_cast<int>(Pem.size()));
        X509* X = PEM_read_bio_X509(B, nullptr, nullptr, nullptr);
        const QByteArray D = Digest(X);
        X509_free(X);
        BIO_free(B);
        return D;
    }

private:
    QTemporaryDir FDir;
};
