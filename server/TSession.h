// TSession: one connection: its socket, the framer that cuts its stream into
// elements, and once logged in, its user and presence.
//
// Owned by TVoxlinServer (as a Qt child); it deletes itself later once
// closed. Every complete element is handed to the router, whose Detach is
// called once when the session closes.
#pragma once

#include "TElementFramer.h"
#include "TVoxlin.h"

#include <QObject>

#include <string>
#include <string_view>

class QTcpSocket;
class TRouter;

class TSession : public QObject {
public:
    enum class TState { Connected, LoggingIn, LoggedIn, Closed };

    // Text read from the socket at a time.
    static constexpr qint64 ReadBufferBytes = 256 * 1024;
    // A connection whose peer lets more than this wait unread is dropped.
    static constexpr qint64 MaxUnsentBytes = 64 * 1024 * 1024;
    // A graceful close waits at most this long for the peer to take the rest.
    static constexpr int ClosingGraceMs = 10000;

    TSession(TRouter& Router, QTcpSocket* Socket, QObject* Parent);

    // Writes one element to the connection.
    void Send(std::string_view Text);
    // Ends the session. Gracefully, what was written still leaves before the
    // connection is closed; otherwise the connection is cut at once.
    void Close(bool Graceful);

    TState State = TState::Connected;
    std::string User;
    std::string NickName;
    std::string Status;
    std::string Show;
    std::string Priority;
    std::string Presence;

private:
    void Read();

    TRouter& FRouter;
    QTcpSocket* FSocket;
    TElementFramer FFramer;
    TVoxlin::tag FElement;
};
