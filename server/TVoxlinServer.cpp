#include "TVoxlinServer.h"

#include "TElementFramer.h"
#include "TVoxlin.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {
constexpr int DigestIterations = 1000;
constexpr int SaltBytes = 16;
constexpr int DigestBytes = 32;
constexpr int ClosingGraceMs = 10000;
constexpr qint64 ReadBufferBytes = 256 * 1024;

// The decoded value of the attribute Name, or empty text.
std::string Attribute(const TVoxlin::tag& Tag, std::string_view Name)
{
    return TVoxlin::Unescape(TVoxlin::FindAttribute(Tag.attributes.get(), Name));
}

// Whether the head of an element carries anything after its name. The
// attribute parser stores no pair with an empty value, so this is how
// «<get group=''/>» is told from «<get/>».
bool HeadHasAttributeText(std::string_view Consumed, std::string_view Name)
{
    const std::size_t Open = Consumed.find('<');
    if (Open == std::string_view::npos)
        return false;
    std::string_view Head = Consumed.substr(Open + 1);
    Head = Head.substr(0, Head.find('>'));
    const std::size_t NameAt = Head.find(Name);
    if (NameAt == std::string_view::npos)
        return false;
    Head.remove_prefix(NameAt + Name.size());
    if (!Head.empty() && Head.back() == '/')
        Head.remove_suffix(1);
    return Head.find_first_not_of(' ') != std::string_view::npos;
}

// Calls Visit(child, consumed text) for every complete child of Body, in order.
template <typename F> void ForEachChild(std::string_view Body, F&& Visit)
{
    TVoxlin::tag Child;
    std::string_view Rest = Body;
    for (;;) {
        const std::string_view Before = Rest;
        if (!TVoxlin::NextChild(Child, Rest))
            break;
        Visit(Child, Before.substr(0, Before.size() - Rest.size()));
    }
}

std::string NoteElement(std::string_view From, std::string_view FromNickName, std::string_view Subject,
                        std::string_view Thread, std::string_view Say, std::string_view Priority)
{
    std::string E = "<j type='message'><from name='";
    E += TVoxlin::EncodeAttribute(FromNickName);
    E += "'>";
    E += TVoxlin::EncodeBody(From);
    E += "</from><subject>";
    E += TVoxlin::EncodeBody(Subject);
    E += "</subject><thread>";
    E += TVoxlin::EncodeBody(Thread);
    E += "</thread><say>";
    E += TVoxlin::EncodeBody(Say);
    E += "</say><ext></ext><priority>";
    E += TVoxlin::EncodeBody(Priority);
    E += "</priority></j>";
    return E;
}
} // namespace

// One connection: its stream, and once logged in, its user and presence.
class TSession : public QObject {
public:
    enum class TState { Connected, LoggedIn, Closed };

    TSession(TVoxlinServer* Server, QTcpSocket* Socket)
        : QObject(Server), FServer(Server), FSocket(Socket)
    {
        Socket->setParent(this);
        Socket->setReadBufferSize(ReadBufferBytes);
        QObject::connect(Socket, &QTcpSocket::readyRead, this, [this] { Read(); });
        QObject::connect(Socket, &QTcpSocket::disconnected, this, [this] { Close(false); });
    }

    void Send(std::string_view Text)
    {
        if (State == TState::Closed)
            return;
        FSocket->write(Text.data(), static_cast<qint64>(Text.size()));
        if (FSocket->bytesToWrite() > TVoxlinServer::MaxUnsentBytes)
            Close(false);
    }

    // Ends the session. Gracefully, what was written still leaves before the
    // connection is closed; otherwise the connection is cut at once.
    void Close(bool Graceful)
    {
        if (State == TState::Closed)
            return;
        FServer->Detach(*this);
        State = TState::Closed;
        QObject::disconnect(FSocket, nullptr, this, nullptr);
        if (Graceful && FSocket->state() == QAbstractSocket::ConnectedState) {
            QObject::connect(FSocket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
            QTimer::singleShot(ClosingGraceMs, this, [this] {
                FSocket->abort();
                deleteLater();
            });
            FSocket->disconnectFromHost();
        } else {
            if (FSocket->state() != QAbstractSocket::UnconnectedState)
                FSocket->abort();
            deleteLater();
        }
    }

    TState State = TState::Connected;
    std::string User;
    std::string NickName;
    std::string Status;
    std::string Show;
    std::string Priority;
    std::string Presence;

private:
    void Read()
    {
        while (State != TState::Closed && FSocket->bytesAvailable() > 0) {
            const QByteArray Piece = FSocket->read(ReadBufferBytes);
            FFramer.Append(std::string_view(Piece.constData(), static_cast<std::size_t>(Piece.size())));
            while (State != TState::Closed) {
                const TElementFramer::TResult Result = FFramer.Next(FElement);
                if (Result == TElementFramer::TResult::NeedMore)
                    break;
                if (Result != TElementFramer::TResult::Element) {
                    Close(false);
                    break;
                }
                const std::string Type = TVoxlin::FindAttribute(FElement.attributes.get(), "type");
                FServer->Dispatch(*this, Type, FElement.body);
            }
        }
    }

    TVoxlinServer* FServer;
    QTcpSocket* FSocket;
    TElementFramer FFramer;
    TVoxlin::tag FElement;
};

TVoxlinServer::TVoxlinServer(QString Version, QObject* Parent)
    : QObject(Parent), FServerVersion(Version.toStdString())
{
    FListener.setListenBacklogSize(1024);
    FListener.setMaxPendingConnections(1024);
    connect(&FListener, &QTcpServer::newConnection, this, &TVoxlinServer::Accept);
}

TVoxlinServer::~TVoxlinServer()
{
    FListener.close();
    FOnline.clear();
    for (TSession* Session : findChildren<TSession*>(Qt::FindDirectChildrenOnly))
        delete Session;
}

bool TVoxlinServer::Listen(const QHostAddress& Address, quint16 Port)
{
    return FListener.listen(Address, Port);
}

void TVoxlinServer::Accept()
{
    while (QTcpSocket* Socket = FListener.nextPendingConnection())
        new TSession(this, Socket);
}

void TVoxlinServer::Detach(TSession& Session)
{
    if (Session.State != TSession::TState::LoggedIn)
        return;
    auto It = FOnline.find(Session.User);
    if (It == FOnline.end())
        return;
    std::erase(It->second, &Session);
    if (It->second.empty())
        FOnline.erase(It);
}

void TVoxlinServer::Dispatch(TSession& Session, std::string_view Type, std::string_view Body)
{
    if (Type == "connection") {
        std::string E = "<j type='connection'><ver>";
        E += TVoxlin::EncodeBody(FServerVersion);
        E += "</ver><protocol>19981001</protocol></j>";
        Session.Send(E);
        return;
    }
    if (Type == "login") {
        if (Session.State == TSession::TState::Connected)
            HandleLogin(Session, Body);
        return;
    }
    if (Type != "status" && Type != "message" && Type != "roster" && Type != "logout")
        return;
    if (Session.State != TSession::TState::LoggedIn) {
        Session.Close(false);
        return;
    }
    if (Type == "status")
        HandleStatus(Session, Body);
    else if (Type == "message")
        HandleMessage(Session, Body);
    else if (Type == "roster")
        HandleRoster(Session, Body);
    else
        Session.Close(true);
}

QByteArray TVoxlinServer::Digest(const std::string& Password, const QByteArray& Salt)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256,
                                              QByteArray(Password.data(), static_cast<qsizetype>(Password.size())),
                                              Salt, DigestIterations, DigestBytes);
}

void TVoxlinServer::File(TAccount& Account, const std::string& Group, const std::string& User)
{
    auto [It, New] = Account.GroupIndex.try_emplace(Group, Account.Groups.size());
    if (New)
        Account.Groups.push_back(TGroup{Group, {}, {}});
    TGroup& G = Account.Groups[It->second];
    if (G.Known.insert(User).second)
        G.Users.push_back(User);
}

void TVoxlinServer::HandleLogin(TSession& Session, std::string_view Body)
{
    std::string User, Password, NickName;
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view) {
        if (Child.name == "user")
            User = TVoxlin::Unescape(Child.body);
        else if (Child.name == "pass")
            Password = TVoxlin::Unescape(Child.body);
        else if (Child.name == "nick")
            NickName = TVoxlin::Unescape(Child.body);
    });
    if (User.empty() || User == EchoUser) {
        Session.Close(true);
        return;
    }
    auto [It, New] = FAccounts.try_emplace(User);
    TAccount& Account = It->second;
    if (New) {
        Account.Salt.resize(SaltBytes);
        QRandomGenerator::system()->generate(Account.Salt.begin(), Account.Salt.end());
        Account.Hash = Digest(Password, Account.Salt);
        File(Account, "online", std::string(EchoUser));
    } else {
        const QByteArray Hash = Digest(Password, Account.Salt);
        unsigned char Differ = Hash.size() == Account.Hash.size() ? 0 : 1;
        for (qsizetype I = 0; I < std::min(Hash.size(), Account.Hash.size()); ++I)
            Differ |= static_cast<unsigned char>(Hash[I] ^ Account.Hash[I]);
        if (Differ != 0) {
            Session.Close(true);
            return;
        }
    }
    Session.State = TSession::TState::LoggedIn;
    Session.User = User;
    Session.NickName = NickName;
    FOnline[User].push_back(&Session);

    auto Box = FMailboxes.find(User);
    if (Box != FMailboxes.end()) {
        TMailbox Mail = std::move(Box->second);
        FMailboxes.erase(Box);
        for (const std::string& Note : Mail.Notes)
            Session.Send(Note);
    }
}

void TVoxlinServer::HandleStatus(TSession& Session, std::string_view Body)
{
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view) {
        if (Child.name == "say") {
            Session.Status = TVoxlin::Unescape(Child.body);
            const std::string Presence = Attribute(Child, "type");
            if (!Presence.empty())
                Session.Presence = Presence;
        } else if (Child.name == "priority") {
            Session.Priority = TVoxlin::Unescape(Child.body);
        } else if (Child.name == "status") {
            Session.Show = TVoxlin::Unescape(Child.body);
        }
    });
}

void TVoxlinServer::HandleMessage(TSession& Session, std::string_view Body)
{
    std::string To, Thread, Priority, Subject, Say;
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view) {
        if (Child.name == "to")
            To = TVoxlin::Unescape(Child.body);
        else if (Child.name == "thread")
            Thread = TVoxlin::Unescape(Child.body);
        else if (Child.name == "priority")
            Priority = TVoxlin::Unescape(Child.body);
        else if (Child.name == "subject")
            Subject = TVoxlin::Unescape(Child.body);
        else if (Child.name == "say")
            Say = TVoxlin::Unescape(Child.body);
    });
    if (To.empty())
        return;
    const std::string From = Session.User;
    if (To == EchoUser) {
        Deliver(From, NoteElement(EchoUser, EchoUser, "Re: " + Subject, Thread, Say, Priority));
        return;
    }
    Deliver(To, NoteElement(From, Session.NickName, Subject, Thread, Say, Priority));
}

void TVoxlinServer::Deliver(const std::string& User, const std::string& Element)
{
    auto It = FOnline.find(User);
    if (It != FOnline.end()) {
        const std::vector<TSession*> Sessions = It->second;
        for (TSession* Session : Sessions)
            Session->Send(Element);
        return;
    }
    TMailbox& Box = FMailboxes[User];
    Box.Notes.push_back(Element);
    Box.Bytes += Element.size();
    while (Box.Notes.size() > MaxStoredNotes || (Box.Bytes > MaxStoredBytes && Box.Notes.size() > 1)) {
        Box.Bytes -= Box.Notes.front().size();
        Box.Notes.pop_front();
    }
}

void TVoxlinServer::HandleRoster(TSession& Session, std::string_view Body)
{
    TAccount& Account = FAccounts[Session.User];
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view Consumed) {
        if (Child.name == "add") {
            const std::string Group = Attribute(Child, "group");
            const std::string User = TVoxlin::Unescape(Child.body);
            if (!Group.empty() && !User.empty())
                File(Account, Group, User);
            return;
        }
        if (Child.name != "get")
            return;
        if (!HeadHasAttributeText(Consumed, Child.name)) {
            std::string E = "<j type='roster'>";
            for (const TGroup& G : Account.Groups) {
                E += "<group name='";
                E += TVoxlin::EncodeAttribute(G.Name);
                E += "'/>";
            }
            E += "</j>";
            Session.Send(E);
            return;
        }
        auto It = Account.GroupIndex.find(Attribute(Child, "group"));
        if (It == Account.GroupIndex.end())
            return;
        const TGroup& G = Account.Groups[It->second];
        const std::string Name = TVoxlin::EncodeAttribute(G.Name);
        std::string E = "<j type='roster'>";
        for (const std::string& User : G.Users) {
            E += "<group name='";
            E += Name;
            E += "'>";
            E += TVoxlin::EncodeBody(User);
            E += "</group>";
        }
        E += "</j>";
        Session.Send(E);
    });
}
