/*
 * Judges server certificates against a text file of pinned fingerprints and rewrites that file
 * when a pin is added or replaced. Nothing is cached: each lookup and each write reads the file
 * again, through the same line parser, so both agree on what counts as an entry. Check only reads;
 * a caller that decides to accept an unknown or changed certificate records it with Pin. The key
 * given to either should come from Key, so that the same server is found again.
 */
#include "TTrustStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>

namespace {

// The fingerprint reduced to upper-case hex digits, for comparing.
QString Digits(const QString& Fingerprint)
{
    // Both "ab:cd" and "AB:CD" become "ABCD".
    QString Result = Fingerprint.toUpper();
    Result.remove(QLatin1Char(':'));
    return Result;
}

// Splits Line into its key and fingerprint; false when it holds no entry.
bool ReadLine(const QString& Line, QString& Key, QString& Fingerprint)
{
    // Trimming also removes the carriage return of a file with CRLF line ends.
    const QString Text = Line.trimmed();
    if (Text.isEmpty() || Text.startsWith(QLatin1Char('#')))
        return false;
    const QStringList Fields = Text.split(QRegularExpression(QStringLiteral("\\s+")));
    if (Fields.size() != 2)
        return false;
    Key = Fields[0];
    Fingerprint = Fields[1];
    return true;
}

// A file that cannot be opened gives no lines, so its servers count as not pinned. Text ending in
// a newline gives an empty last line.
QStringList ReadLines(const QString& Path)
{
    QFile File(Path);
    if (!File.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(File.read(TTrustStore::MaxFileSize)).split(QLatin1Char('\n'));
}

} // namespace

TTrustStore::TTrustStore(QString Path) : FPath(std::move(Path)) {}

QString TTrustStore::DefaultPath()
{
    QString Base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (Base.isEmpty() || !QDir::isAbsolutePath(Base))
        Base = QDir::homePath() + QStringLiteral("/.config");
    return Base + QStringLiteral("/voxlin/known-servers");
}

QString TTrustStore::Key(const std::string& Host, quint16 Port)
{
    const QString Name = QString::fromStdString(Host).toLower();
    // The brackets keep the port apart from an IPv6 address: "::1" with port 443 becomes
    // "[::1]:443", and "Example.org" becomes "example.org:443". Host is expected without brackets.
    const QString Shown = Name.contains(QLatin1Char(':')) ? QLatin1Char('[') + Name + QLatin1Char(']') : Name;
    return Shown + QLatin1Char(':') + QString::number(Port);
}

QString TTrustStore::Fingerprint(const QSslCertificate& Certificate)
{
    return QString::fromLatin1(Certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

std::optional<QString> TTrustStore::Pinned(const QString& Wanted) const
{
    // The first matching line wins if a server is listed twice.
    for (const QString& Line : ReadLines(FPath)) {
        QString Key, Fingerprint;
        if (ReadLine(Line, Key, Fingerprint) && Key.compare(Wanted, Qt::CaseInsensitive) == 0)
            return Fingerprint;
    }
    return std::nullopt;
}

TTrustStore::TVerdict TTrustStore::Check(const QString& Key, const QSslCertificate& Certificate,
                                         bool Verified) const
{
    const std::optional<QString> Pin = Pinned(Key);
    if (!Pin)
        return Verified ? TVerdict::Accepted : TVerdict::Unknown;
    // The pin outranks Verified: a renewed certificate that verifies still gives Changed until it
    // is pinned.
    return Digits(*Pin) == Digits(Fingerprint(Certificate)) ? TVerdict::Accepted : TVerdict::Changed;
}

bool TTrustStore::Pin(const QString& Wanted, const QString& Fingerprint, QString* Error) const
{
    auto Refuse = [Error](const QString& Reason) {
        if (Error)
            *Error = Reason;
        return false;
    };
    // One line per server: a key or fingerprint that would break the line
    // (or add one) is refused.
    auto Breaks = [](QChar C) { return C.isSpace() || C.category() == QChar::Other_Control; };
    for (const QString& Field : {Wanted, Fingerprint})
        if (Field.isEmpty() || std::any_of(Field.begin(), Field.end(), Breaks))
            return Refuse(QStringLiteral("\"%1\" cannot be written as one field of a line").arg(Field));
    const QFileInfo Info(FPath);
    // ReadLines stops at MaxFileSize, so rewriting a larger file would lose the lines beyond it.
    if (Info.exists() && Info.size() > MaxFileSize)
        return Refuse(QStringLiteral("the file is larger than %1 bytes").arg(MaxFileSize));
    const QString Folder = Info.absolutePath();
    if (!QFileInfo::exists(Folder)) {
        if (!QDir().mkpath(Folder))
            return Refuse(QStringLiteral("cannot make the folder %1").arg(Folder));
        ::chmod(QFile::encodeName(Folder).constData(), 0700);
    }
    QStringList Lines;
    for (const QString& Line : ReadLines(FPath)) {
        QString Key, Pinned;
        // Drops every entry for Wanted, duplicates included, and keeps comments and unreadable
        // lines as they stand.
        if (!(ReadLine(Line, Key, Pinned) && Key.compare(Wanted, Qt::CaseInsensitive) == 0))
            Lines << Line;
    }
    // Without this, the empty last line from the split would leave a blank line before the new
    // entry at each write.
    while (!Lines.isEmpty() && Lines.last().trimmed().isEmpty())
        Lines.removeLast();
    Lines << Wanted + QLatin1Char(' ') + Fingerprint;
    // The text goes to a temporary file that replaces the old one only at commit, so an earlier
    // return leaves the old file whole.
    QSaveFile File(FPath);
    if (!File.open(QIODevice::WriteOnly))
        return Refuse(File.errorString());
    // Owner-only before the first byte is written.
    if (::fchmod(File.handle(), 0600) != 0)
        return Refuse(QStringLiteral("cannot make the file private"));
    File.write((Lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    // A failed write also shows up here, which is why the result of write is not tested.
    if (!File.commit())
        return Refuse(File.errorString());
    return true;
}
