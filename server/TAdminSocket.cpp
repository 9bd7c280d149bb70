/*
 * Serves account changes over a local socket, one request line and one reply line per connection.
 * Listen claims the path, Take admits a connection only when its peer runs under the server's own
 * user and waits for a full line, and Answer turns that line into directory calls. Answer is
 * static and touches no socket, so it also works on a directory without a listening server. Names
 * cross the wire as hex, which keeps a space inside a name from splitting the request.
 */
#include "TAdminSocket.h"

#include "TDirectory.h"
#include "TLog.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {
// Splits at single spaces into views of Line, which must outlive the result. Two spaces in a row
// give an empty word between them, so "a  b" has three words, while a trailing space adds none.
std::vector<std::string_view> Words(std::string_view Line)
{
    std::vector<std::string_view> Out;
    while (!Line.empty()) {
        const std::size_t Space = Line.find(' ');
        Out.push_back(Line.substr(0, Space));
        if (Space == std::string_view::npos)
            break;
        Line.remove_prefix(Space + 1);
    }
    return Out;
}

// A hash as TPasswords makes it: Argon2id, printable, of a sane length.
bool PlausibleHash(std::string_view Hash)
{
    // The length bound and the character range below keep spaces, control characters and non-ASCII
    // bytes out of what is stored as a hash.
    if (!Hash.starts_with("$argon2id$") || Hash.size() > 255)
        return false;
    for (const char C : Hash)
        if (C <= ' ' || C > '~')
            return false;
    return true;
}

// The kernel supplies the peer's user id, so the client cannot choose it. A failed query counts as
// a stranger.
bool FromOwner(qintptr Descriptor)
{
    ucred Credentials = {};
    socklen_t Size = sizeof Credentials;
    return ::getsockopt(static_cast<int>(Descriptor), SOL_SOCKET, SO_PEERCRED, &Credentials, &Size) == 0 &&
           Credentials.uid == ::geteuid();
}
} // namespace

TAdminSocket::TAdminSocket(TDirectory& Directory, TDisconnect Disconnect, QObject* Parent)
    : QObject(Parent), FDirectory(Directory), FDisconnect(std::move(Disconnect))
{
    // Must be set before listen, which applies the access option when it creates the socket.
    FServer.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&FServer, &QLocalServer::newConnection, this, [this] { Take(); });
}

TAdminSocket::~TAdminSocket()
{
    // FPath is set only by a successful Listen, so a failed one leads to no file being removed
    // here.
    if (FServer.isListening()) {
        FServer.close();
        QFile::remove(FPath);
    }
}

bool TAdminSocket::Listen(const QString& Given)
{
    const QString Path = QFileInfo(Given).absoluteFilePath();
    // The limit is on encoded bytes, not characters: in UTF-8 an accented letter takes two.
    if (static_cast<std::size_t>(QFile::encodeName(Path).size()) > MaxPathBytes) {
        FError = "its path is longer than " + QString::number(MaxPathBytes) + " bytes";
        return false;
    }
    // Binding fails on a path that already exists, so a leftover socket file has to go first. The
    // caller must already know that no live server uses it.
    QLocalServer::removeServer(Path);
    if (!FServer.listen(Path)) {
        FError = FServer.errorString();
        return false;
    }
    QFile::setPermissions(Path, QFile::ReadOwner | QFile::WriteOwner);
    FPath = Path;
    return true;
}

void TAdminSocket::Take()
{
    // One newConnection signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* Socket = FServer.nextPendingConnection()) {
        Socket->setParent(this);
        QObject::connect(Socket, &QLocalSocket::disconnected, Socket, &QObject::deleteLater);
        if (!FromOwner(Socket->socketDescriptor())) {
            Socket->abort();
            Socket->deleteLater();
            continue;
        }
        // The socket is the timer's context, so the timer dies with it. The limit also covers a
        // reply that the client is slow to take.
        QTimer::singleShot(RequestTimeoutMs, Socket, [Socket] { Socket->abort(); });
        // Read is copied into two connections below. The shared flag lets whichever copy runs
        // first with a full line answer, and makes the other do nothing.
        auto Read = [this, Socket, Answered = std::make_shared<bool>(false)] {
            if (*Answered)
                return;
            if (!Socket->canReadLine()) {
                // Without this bound a client that never sends a newline could make the buffer
                // grow until the timeout.
                if (Socket->bytesAvailable() > static_cast<qint64>(MaxRequestBytes))
                    Socket->abort();
                return;
            }
            *Answered = true;
            const QByteArray Line = Socket->readLine(MaxRequestBytes + 1).trimmed();
            const std::string Reply =
                Answer(FDirectory, FDisconnect, std::string_view(Line.constData(), static_cast<std::size_t>(Line.size()))) +
                "\n";
            Socket->write(Reply.data(), static_cast<qint64>(Reply.size()));
            // Closes only after the pending reply has been written, unlike abort, which would drop
            // it.
            Socket->disconnectFromServer();
        };
        QObject::connect(Socket, &QLocalSocket::readyRead, Socket, Read);
        // What came before the connection above is read too.
        QTimer::singleShot(0, Socket, Read);
    }
}

std::string TAdminSocket::Answer(TDirectory& Directory, const TDisconnect& Disconnect, std::string_view Request)
{
    const std::vector<std::string_view> W = Words(Request);
    std::string Name;
    if (W.size() == 1 && W[0] == "list") {
        std::string Reply = "ok";
        for (const std::string& N : Directory.Names())
            Reply += " " + Hex(N);
        return Reply;
    }
    // The remaining requests all carry a name as their second word, so it is decoded once here:
    // "remove 626f62" gives Name "bob".
    if (W.size() < 2 || !FromHex(W[1], Name))
        return "error unknown request";
    std::string Error;
    if (W[0] == "add" && W.size() == 3 && PlausibleHash(W[2])) {
        Error = Directory.AddAccount(Name, std::string(W[2]));
        if (Error.empty())
            TLog::Info("account " + Name + " added by the admin");
    } else if (W[0] == "passwd" && W.size() == 3 && PlausibleHash(W[2])) {
        Error = Directory.SetHash(Name, std::string(W[2]));
        if (Error.empty())
            TLog::Info("password of " + Directory.Find(Name) + " changed by the admin");
    } else if (W[0] == "remove" && W.size() == 2) {
        // The name is looked up before the removal, because afterwards the directory could no
        // longer give it for the log line. Disconnect may be an empty function, and calling one
        // would throw.
        const std::string User = Directory.Find(Name);
        if (!User.empty() && Disconnect)
            Disconnect(User);
        Error = Directory.RemoveAccount(Name);
        if (Error.empty())
            TLog::Info("account " + User + " removed by the admin");
    } else {
        // Reached by an unknown verb, a wrong number of words or an implausible hash alike.
        return "error unknown request";
    }
    return Error.empty() ? "ok" : "error " + Error;
}

std::string TAdminSocket::Hex(std::string_view Text)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Out;
    for (const char C : Text) {
        // Bytes above 127 may be negative as char and would index before Digits. As unsigned, 0xC3
        // gives 12 and 3, written "c3".
        const auto U = static_cast<unsigned char>(C);
        Out += Digits[U >> 4];
        Out += Digits[U & 15];
    }
    return Out;
}

// Accepts lowercase digits only, as Hex writes them. Empty input gives empty text and true. After
// a bad digit Text holds the bytes decoded so far, so use it only on true.
bool TAdminSocket::FromHex(std::string_view Hex, std::string& Text)
{
    auto Value = [](char C) {
        return C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : -1;
    };
    if (Hex.size() % 2 != 0)
        return false;
    Text.clear();
    for (std::size_t I = 0; I < Hex.size(); I += 2) {
        const int High = Value(Hex[I]), Low = Value(Hex[I + 1]);
        if (High < 0 || Low < 0)
            return false;
        // "4a" gives 4 * 16 + 10 = 74, the letter J.
        Text += static_cast<char>(High * 16 + Low);
    }
    return true;
}
