/*
 * Runs a libpq connection as a state machine driven by socket notifiers and timers. Connect and
 * Poll make the connection, Connected sends what is queued, and from then on Send writes batches
 * while Readable matches answers to the front of FQueue. FQueue and FSent are the shared state:
 * batches leave the queue only when their sync is answered, so those left over are sent again on
 * the next connection. Libpq errors on a connection end in Lost, which closes it and starts the
 * retry timer, so code that calls something able to fail must check FConn or FState afterwards.
 */
#include "TPgLink.h"

#include <QSocketNotifier>

#include <libpq-fe.h>

#include <algorithm>

TPgLink::TPgLink(std::string ConnInfo, QObject* Parent) : QObject(Parent), FConnInfo(std::move(ConnInfo))
{
    FRetry.setSingleShot(true);
    connect(&FRetry, &QTimer::timeout, this, [this] { Connect(); });
    FConnectTimer.setSingleShot(true);
    FConnectTimer.setInterval(ConnectTimeoutMs);
    connect(&FConnectTimer, &QTimer::timeout, this, [this] { Lost("the connection was not made in time"); });
}

TPgLink::~TPgLink()
{
    // The notifiers go before PQfinish closes the socket they watch.
    FRead.reset();
    FWrite.reset();
    if (FConn)
        PQfinish(FConn);
}

bool TPgLink::Check(const std::string& ConnInfo, QString& Error)
{
    char* Message = nullptr;
    PQconninfoOption* Options = PQconninfoParse(ConnInfo.c_str(), &Message);
    if (!Options) {
        Error = Message ? QString::fromUtf8(Message).trimmed() : QString("out of memory");
        PQfreemem(Message);
        return false;
    }
    // libpq has already parsed the text, so a password is found in the URI form as well as the
    // key=value form. An empty value does not count as one.
    bool HasPassword = false;
    for (const PQconninfoOption* O = Options; O->keyword; ++O)
        if (std::string_view(O->keyword) == "password" && O->val && *O->val)
            HasPassword = true;
    PQconninfoFree(Options);
    if (HasPassword)
        Error = "the connection string holds a password; keep it in a password file (PGPASSFILE or ~/.pgpass)";
    return !HasPassword;
}

std::string TPgLink::ArrayOf(const std::vector<std::string>& Items)
{
    // The items a"b and c give {"a\"b","c"}, and no items give {}. Quoting every item keeps
    // commas, braces and the word NULL as plain text, and an empty item still shows as "".
    std::string Out = "{";
    for (const std::string& Item : Items) {
        if (Out.size() > 1)
            Out += ',';
        Out += '"';
        for (char C : Item) {
            if (C == '"' || C == '\\')
                Out += '\\';
            Out += C;
        }
        Out += '"';
    }
    return Out + "}";
}

bool TPgLink::ValidChannel(const std::string& Name)
{
    // The name is put into the text of LISTEN, which takes no parameters, so this check is what
    // keeps other SQL out of that statement. Lower case matters too, since PostgreSQL folds
    // unquoted names.
    if (Name.empty() || Name.size() > MaxChannelLength || Name[0] < 'a' || Name[0] > 'z')
        return false;
    return std::all_of(Name.begin(), Name.end(),
                       [](char C) { return (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_'; });
}

void TPgLink::Start()
{
    if (FStarted)
        return;
    FStarted = true;
    Connect();
}

void TPgLink::Connect()
{
    // FConn must be null here, or the old connection would leak; Lost sees to that before it
    // starts the retry timer.
    FState = TState::Connecting;
    FConn = PQconnectStart(FConnInfo.c_str());
    if (!FConn || PQstatus(FConn) == CONNECTION_BAD) {
        Lost(FConn ? QString::fromUtf8(PQerrorMessage(FConn)).trimmed() : QString("out of memory"));
        return;
    }
    // The server's messages outside a statement (a shutdown, a lost
    // connection) come back as LastError and OnDisconnected, not on stderr.
    PQsetNoticeProcessor(FConn, [](void*, const char*) {}, nullptr);
    FConnectTimer.start();
    // As if PQconnectPoll had asked for the socket to be writable.
    Watch(false, true);
}

void TPgLink::Poll()
{
    // Each answer of PQconnectPoll says which socket event to wait for before calling it again.
    // The socket may differ from the one of the last call, which Watch handles.
    switch (PQconnectPoll(FConn)) {
    case PGRES_POLLING_READING:
        Watch(true, false);
        break;
    case PGRES_POLLING_WRITING:
        Watch(false, true);
        break;
    case PGRES_POLLING_OK:
        Connected();
        break;
    default:
        Lost(QString::fromUtf8(PQerrorMessage(FConn)).trimmed());
        break;
    }
}

void TPgLink::Connected()
{
    FConnectTimer.stop();
    // Pipeline mode lets batches go out before earlier answers are read, and non-blocking mode
    // keeps a full socket from holding the event loop. Both must be set before the first Put.
    if (PQsetnonblocking(FConn, 1) != 0 || PQenterPipelineMode(FConn) != 1) {
        Lost(QString::fromUtf8(PQerrorMessage(FConn)).trimmed());
        return;
    }
    FState = TState::Ready;
    FRetryMs = RetryFirstMs;
    ++FConnections;
    // The old connection may have ended in the middle of a batch. Its position means nothing here,
    // as each kept batch is sent again from its first statement.
    FSent = 0;
    FStatementAt = 0;
    FInResult = false;
    if (!FChannels.empty()) {
        TBatch Listens;
        Listens.Internal = true;
        for (const std::string& Channel : FChannels)
            Listens.Statements.push_back({"LISTEN " + Channel, {}}); // a ValidChannel name, never peer text
        // Put at the front so that listening is in force before OnConnected has the owner look for
        // what it missed.
        FQueue.push_front(std::move(Listens));
    }
    for (TBatch& Batch : FQueue) {
        // A failed Put has gone through Lost, which erases from FQueue and so invalidates this
        // loop's iterator; return without touching the queue.
        if (!Put(Batch))
            return;
        ++FSent;
    }
    Watch(true, false);
    Flush();
    if (FState == TState::Ready && OnConnected)
        OnConnected();
}

void TPgLink::Lost(const QString& Error)
{
    // Only the loss of a ready connection is told to the owner; a failed attempt just sets
    // LastError.
    const bool WasReady = FState == TState::Ready;
    FLastError = Error;
    FConnectTimer.stop();
    FRead.reset();
    FWrite.reset();
    FSocket = -1;
    if (FConn)
        PQfinish(FConn);
    FConn = nullptr;
    // Connected builds a fresh LISTEN batch from FChannels, so the old ones would only be
    // repeated. The owner's batches stay, in order.
    FQueue.erase(std::remove_if(FQueue.begin(), FQueue.end(), [](const TBatch& B) { return B.Internal; }),
                 FQueue.end());
    FSent = 0;
    FState = TState::Waiting;
    // The delay is used before it doubles: 50, 100, 200, 400, 800, 1600, then 2000 ms each time,
    // until Connected sets it back to 50.
    FRetry.start(FRetryMs);
    FRetryMs = std::min(FRetryMs * 2, RetryMaxMs);
    if (WasReady && OnDisconnected)
        OnDisconnected(Error);
}

void TPgLink::Watch(bool Read, bool Write)
{
    const int Socket = PQsocket(FConn);
    // libpq can move to another socket while connecting, for instance when it tries the next
    // address, so the notifiers are made anew whenever the descriptor changes.
    if (Socket != FSocket) {
        FRead.reset();
        FWrite.reset();
        FSocket = Socket;
        if (Socket < 0)
            return;
        FRead = std::make_unique<QSocketNotifier>(Socket, QSocketNotifier::Read);
        FWrite = std::make_unique<QSocketNotifier>(Socket, QSocketNotifier::Write);
        // The same notifiers serve both phases, so the state is read at each event and not when
        // connecting them.
        connect(FRead.get(), &QSocketNotifier::activated, this, [this] {
            FState == TState::Connecting ? Poll() : Readable();
        });
        connect(FWrite.get(), &QSocketNotifier::activated, this, [this] {
            FState == TState::Connecting ? Poll() : Writable();
        });
    }
    FRead->setEnabled(Read);
    FWrite->setEnabled(Write);
}

bool TPgLink::Send(std::vector<TStatement> Batch, TCallback Done)
{
    if (Batch.empty() || FQueue.size() >= MaxQueued)
        return false;
    // The batch is queued before it is sent because Put prepares its results in place and a loss
    // during Put must find it in the queue. While Ready, the batches before it have been sent, so
    // FSent covers the whole queue again afterwards.
    FQueue.push_back({std::move(Batch), std::move(Done), {}, false});
    if (FState == TState::Ready) {
        if (!Put(FQueue.back()))
            return true; // kept, and sent again on the next connection
        ++FSent;
        Flush();
    }
    return true;
}

bool TPgLink::Listen(const std::string& Channel)
{
    if (!ValidChannel(Channel))
        return false;
    if (!FChannels.insert(Channel).second)
        return true;
    // When not ready, the name in FChannels is enough: Connected listens on it.
    if (FState == TState::Ready) {
        FQueue.push_back({{{"LISTEN " + Channel, {}}}, {}, {}, true});
        if (Put(FQueue.back())) {
            ++FSent;
            Flush();
        }
    }
    return true;
}

bool TPgLink::Put(TBatch& Batch)
{
    // Results start as Aborted, which also clears partial answers from an earlier connection.
    Batch.Results.assign(Batch.Statements.size(), TResult{});
    for (const TStatement& S : Batch.Statements) {
        std::vector<const char*> Values;
        Values.reserve(S.Params.size());
        for (const TValue& V : S.Params)
            Values.push_back(V ? V->c_str() : nullptr);
        // No parameter types are given, so the server infers them, and a null pointer stands for
        // SQL NULL. The pointers need to hold only for this call, as libpq copies the values.
        if (!PQsendQueryParams(FConn, S.Sql.c_str(), static_cast<int>(Values.size()), nullptr, Values.data(),
                               nullptr, nullptr, 0)) {
            Lost(QString::fromUtf8(PQerrorMessage(FConn)).trimmed());
            return false;
        }
    }
    if (!PQpipelineSync(FConn)) {
        Lost(QString::fromUtf8(PQerrorMessage(FConn)).trimmed());
        return false;
    }
    return true;
}

void TPgLink::Flush()
{
    if (FState != TState::Ready)
        return;
    // PQflush returns 1 while data is left, 0 when all is written and -1 on failure. The write
    // notifier is on only for 1; an idle socket is nearly always writable and would keep firing.
    const int Left = PQflush(FConn);
    if (Left < 0) {
        Lost(QString::fromUtf8(PQerrorMessage(FConn)).trimmed());
        return;
    }
    FWrite->setEnabled(Left == 1);
}

void TPgLink::Writable() { Flush(); }

void TPgLink::Readable()
{
    if (!PQconsumeInput(FConn)) {
        Lost(QString::fromUtf8(PQerrorMessage(FConn)).trimmed());
        return;
    }
    TakeResults();
    // OnNotify may call Send, and a failure there closes the connection, so FConn is tested on
    // every round.
    while (FConn) {
        PGnotify* Notify = PQnotifies(FConn);
        if (!Notify)
            break;
        const std::string Channel = Notify->relname, Payload = Notify->extra ? Notify->extra : "";
        PQfreemem(Notify);
        if (OnNotify)
            OnNotify(Channel, Payload);
    }
    if (FConn && PQstatus(FConn) == CONNECTION_BAD)
        Lost(QString::fromUtf8(PQerrorMessage(FConn)).trimmed());
    else
        Flush();
}

namespace {
TPgLink::TResult Convert(const PGresult* R)
{
    TPgLink::TResult Out;
    switch (PQresultStatus(R)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
        Out.Status = TPgLink::TStatus::Ok;
        for (int Row = 0; Row < PQntuples(R); ++Row) {
            std::vector<TPgLink::TValue>& Values = Out.Rows.emplace_back();
            for (int Col = 0; Col < PQnfields(R); ++Col)
                Values.push_back(PQgetisnull(R, Row, Col) ? TPgLink::TValue()
                                                          : TPgLink::TValue(PQgetvalue(R, Row, Col)));
        }
        // PQcmdTuples gives the count as text, and empty text for commands without one, such as
        // LISTEN, which becomes 0.
        Out.Affected = std::atol(PQcmdTuples(const_cast<PGresult*>(R)));
        break;
    case PGRES_PIPELINE_ABORTED:
        Out.Status = TPgLink::TStatus::Aborted;
        break;
    default:
        Out.Status = TPgLink::TStatus::Failed;
        if (const char* Message = PQresultErrorField(R, PG_DIAG_MESSAGE_PRIMARY))
            Out.Error = Message;
        else
            Out.Error = PQresultErrorMessage(R);
        if (const char* State = PQresultErrorField(R, PG_DIAG_SQLSTATE))
            Out.SqlState = State;
        break;
    }
    return Out;
}
} // namespace

// Results come as: for each statement, its result and a null; for each
// sync, one PGRES_PIPELINE_SYNC. A batch is done at its sync only.
void TPgLink::TakeResults()
{
    // PQgetResult would block while libpq is still waiting for input, so it is called only when
    // PQisBusy says no.
    while (FConn && !PQisBusy(FConn)) {
        PGresult* R = PQgetResult(FConn);
        if (!R) {
            // A null right after a result ends that statement; a null with no result before it
            // means nothing more is there. Two statements give result, null, result, null, sync,
            // and FStatementAt goes 0, 1, 2 and back to 0.
            if (!FInResult)
                break;
            FInResult = false;
            ++FStatementAt;
            continue;
        }
        const ExecStatusType Status = PQresultStatus(R);
        if (FSent == 0) { // an error of the connection itself, outside any batch
            PQclear(R);
            continue;
        }
        if (Status == PGRES_PIPELINE_SYNC) {
            PQclear(R);
            // The batch is taken out and the counters are set before its callback runs, because
            // the callback may call Send and change FQueue.
            TBatch Done = std::move(FQueue.front());
            FQueue.pop_front();
            --FSent;
            FStatementAt = 0;
            if (!Done.Internal && Done.Done)
                Done.Done(Done.Results);
            continue;
        }
        TBatch& Batch = FQueue.front();
        if (FStatementAt < Batch.Results.size())
            Batch.Results[FStatementAt] = Convert(R);
        PQclear(R);
        FInResult = true;
    }
}

bool TPgLink::IsConnectionString(const QString& Text)
{
    if (Text.startsWith("postgresql://") || Text.startsWith("postgres://"))
        return true;
    // In "host = db" the keyword is "host", so it is a connection string; in "/data/a=b.db" it is
    // "/data/a", whose slashes make it a path.
    const QString Keyword = Text.section('=', 0, 0).trimmed();
    if (!Text.contains('=') || Keyword.isEmpty())
        return false;
    for (const QChar C : Keyword)
        if (!(C.isLetter() && C.unicode() < 128) && C != '_')
            return false;
    return true;
}
