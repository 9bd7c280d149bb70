// Test support shared by the server's process tests: a client made of the
// engine and a socket, as the client window does it. What OnSendData delivers
// is written to the socket, and what the socket receives is fed to
// ReceiveData in pieces of at most 1024 bytes. Once connected, it logs in and
// asks for the groups. The server's notices about the login ("Account created",
// "Login refused") are kept apart from the other messages.
#pragma once

#include "ServerProcess.h"
#include "TVoxlin.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One received message, every value as OnNewNote gave it.
struct TNote {
    std::string From, FromNickName, Ext, Thread, Priority, Subject, Message;
    bool operator==(const TNote&) const = default;
};

inline char* DescribeNote(const TNote& N)
{
    return qstrdup(("{from=" + N.From + " nick=" + N.FromNickName + " ext=" + N.Ext + " thread=" + N.Thread +
                    " priority=" + N.Priority + " subject=" + N.Subject + " message=" + N.Message + "}")
                       .c_str());
}

class TPeer {
public:
    TPeer(std::string User, std::string Password, std::string NickName = {})
    {
        Voxlin.SetUserName(std::move(User));
        Voxlin.SetUserPassword(std::move(Password));
        Voxlin.SetUserNickName(std::move(NickName));
        Voxlin.SetOnSendData([this](TVoxlin*, AnsiString Data) {
            Socket.write(Data.data(), static_cast<qint64>(Data.size()));
        });
        Voxlin.SetOnServerInfo([this](TVoxlin*, AnsiString Version, AnsiString Protocol) {
            ServerInfo.push_back({std::move(Version), std::move(Protocol)});
        });
        Voxlin.SetOnNewNote([this](TVoxlin*, AnsiString From, AnsiString FromNickName, AnsiString Ext,
                                   AnsiString Thread, AnsiString Priority, AnsiString Subject, AnsiString Message) {
            const std::string_view Sender = From, Title = Subject;
            const bool AboutLogin =
                Sender == "voxlin-server" && (Title == "Account created" || Title == "Login refused");
            std::vector<TNote>& To = AboutLogin ? LoginNotes : Notes;
            To.push_back({From, FromNickName, Ext, Thread, Priority, Subject, Message});
        });
        Voxlin.SetOnRosterUpdate([this](TVoxlin*) { ++RosterUpdates; });
        QObject::connect(&Socket, &QTcpSocket::connected, [this] {
            Voxlin.Login();
            Voxlin.RequestGroups();
        });
        QObject::connect(&Socket, &QTcpSocket::readyRead, [this] {
            while (Socket.bytesAvailable() > 0) {
                const QByteArray Piece = Socket.read(1024);
                Voxlin.ReceiveData(std::string_view(Piece.constData(), static_cast<std::size_t>(Piece.size())));
            }
        });
    }
    // Connects; once connected, logs in and asks for the groups.
    void Open(quint16 Port) { Socket.connectToHost(QHostAddress::LocalHost, Port); }
    TStringList Groups() const
    {
        TStringList L;
        Voxlin.GetGroups(L);
        return L;
    }
    TStringList Users(const std::string& Group) const
    {
        TStringList L;
        Voxlin.GetGroupUsers(Group, L);
        return L;
    }
    bool HasEcho() const { return Users("online") == TStringList{"echo"}; }
    bool Closed() const { return Socket.state() == QAbstractSocket::UnconnectedState; }
    // Logged in (the roster came) or refused (the server closed).
    bool Settled() const { return HasEcho() || Closed(); }
    // A round trip through echo: every note sent before it has reached the
    // server once its answer is here.
    bool Sync()
    {
        const std::size_t Before = Notes.size();
        Voxlin.SendNote("echo", "", "sync", "", "sync", "");
        return WaitFor([&] { return Notes.size() > Before && Notes.back().Subject == "Re: sync"; });
    }

    TVoxlin Voxlin;
    QTcpSocket Socket;
    std::vector<std::pair<std::string, std::string>> ServerInfo;
    std::vector<TNote> Notes;
    // The server's notices about the login itself, kept apart from Notes.
    std::vector<TNote> LoginNotes;
    int RosterUpdates = 0;
};
