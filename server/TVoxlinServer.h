// TVoxlinServer: a small Voxlin server for trying the client on one machine.
//
// One thread, event-driven. It owns the listener and puts the server
// together: every accepted connection becomes a TSession, whose elements the
// TRouter acts on, using the accounts of the TDirectory and the mail kept in
// the TStore. Accounts, rosters and stored messages are kept in the store's
// database (a file, or memory); sessions live in memory only.
//
// A connection accepted while TRouter::MaxWaitingLogins others wait for
// their login is closed at once. The limits on sessions, values, output and
// memory are the router's and the session's (TRouter.h, TSession.h).
//
// It reads exactly the elements the client writes and answers with exactly the
// shapes the client reads. Every value it reads is decoded and every value it
// writes is encoded with the engine's own codec.
//
// A peer that breaks the stream (text outside `j` elements, another element,
// more than TElementFramer::MaxPending bytes without a complete element, a
// session element before its login) is disconnected; an element of an
// unknown type is ignored. No other connection is affected.
#pragma once

#include "TDirectory.h"
#include "TRouter.h"
#include "TStore.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <string>

// A listener that hands each accepted descriptor on, with no socket object.
class TListener : public QTcpServer {
public:
    std::function<void(qintptr Descriptor)> OnConnection;

protected:
    void incomingConnection(qintptr Descriptor) override { OnConnection(Descriptor); }
};

class TVoxlinServer : public QObject {
    Q_OBJECT
public:
    explicit TVoxlinServer(QString Version, TRouter::TOptions Options = {}, QObject* Parent = nullptr);
    ~TVoxlinServer() override;

    // Opens the database at DatabasePath (TStore::MemoryPath for one in
    // memory) and loads the accounts, hashing new passwords at Cost; false,
    // with StoreError, when the database cannot be opened or its accounts
    // and rosters cannot all be read. Called once, before Listen.
    bool Open(const QString& DatabasePath, TPasswords::TCost Cost);
    // The store's page limit (TStore::SetMaxPages), before Open; for tests.
    void SetTestMaxPages(std::int64_t Pages) { FStore.SetMaxPages(Pages); }
    QString StoreError() const { return FStore.ErrorString(); }

    bool Listen(const QHostAddress& Address, quint16 Port);
    QString ErrorString() const { return FListener.errorString(); }
    QHostAddress Address() const { return FListener.serverAddress(); }
    quint16 Port() const { return FListener.serverPort(); }
    // Stops listening, closes every connection and commits everything
    // accepted (TRouter::Finish). Called again, or by the destructor, it does
    // nothing more. The store stays open until the object goes.
    void Close();
    // The text of the connection element's `ver`.
    const std::string& ServerVersion() const { return FServerVersion; }

signals:
    // A batch of the database failed after Open and was rolled back (see
    // TStore); sent once per run of failures. The server goes on: users
    // still chat, mail that cannot be kept is refused with a notice, and the
    // store keeps changes again once it can.
    void StoreFailed(const QString& Reason);

private:
    void Accept(qintptr Descriptor);

    std::string FServerVersion;
    TStore FStore;
    TDirectory FDirectory;
    TRouter FRouter;
    TListener FListener;
    bool FClosed = false;
};
