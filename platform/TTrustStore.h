// TTrustStore: the trust file, the certificates the user accepted for
// servers whose certificate does not verify (trust on first use).
//
// The file is text, one line per server:
//   host:port FINGERPRINT
// host in lower case (an IPv6 address in brackets), port a number, and the
// SHA-256 fingerprint of the server's certificate as colon-separated
// upper-case hex pairs, as `openssl x509 -fingerprint -sha256` prints it.
// Blank lines, lines starting with "#" and lines that do not read so are
// ignored and kept when the file is written. Its place is
// $XDG_CONFIG_HOME/voxlin/known-servers ($HOME/.config when the variable is
// unset, empty or not an absolute path); it is readable by its owner only.
#pragma once

#include <QSslCertificate>
#include <QString>

#include <optional>
#include <string>

class TTrustStore {
public:
    // A file larger than this is read up to this size only; the lines
    // beyond are not consulted, and Pin refuses to write such a file.
    static constexpr qint64 MaxFileSize = 1024 * 1024; // bytes

    enum class TVerdict {
        Accepted, // pinned and matching, or not pinned and verified
        Unknown,  // not pinned, and the certificate does not verify
        Changed,  // pinned to another certificate
    };

    // The store kept in Path.
    explicit TTrustStore(QString Path = DefaultPath());

    // $XDG_CONFIG_HOME/voxlin/known-servers, as described above.
    static QString DefaultPath();
    // "host:port" of the server Host:Port as the file names it.
    static QString Key(const std::string& Host, quint16 Port);
    // The SHA-256 fingerprint of Certificate in the file's form.
    static QString Fingerprint(const QSslCertificate& Certificate);

    const QString& Path() const { return FPath; }
    // The fingerprint pinned for Key (host names compared in any case), as
    // written in the file, or none. The file is read at each call.
    std::optional<QString> Pinned(const QString& Key) const;
    // What to do with Certificate, presented by the server Key; Verified
    // says whether it verified against the trusted authorities and the host
    // name. A pinned certificate is accepted whatever its issuer, names or
    // dates; the fingerprints are compared in any case, colons aside.
    TVerdict Check(const QString& Key, const QSslCertificate& Certificate, bool Verified) const;
    // Pins Fingerprint for Key: replaces the line of Key, or adds one, and
    // writes the file anew through QSaveFile with mode 0600 (its folder is
    // made with mode 0700 when missing). Returns false, with the reason in
    // Error, when the file cannot be written, or when Key or Fingerprint is
    // empty or holds a blank or a control character; the file is then
    // unchanged.
    bool Pin(const QString& Key, const QString& Fingerprint, QString* Error = nullptr) const;

private:
    QString FPath;
};
