/*
 * Builds metrics text and serves it over short-lived HTTP connections on Qt's event loop. Take
 * gives each accepted socket a deadline, a request buffer and a read handler. Once the handler has
 * a blank line it passes the head to Respond, which calls the render function only for a
 * well-formed request for the metrics path, and then closes the connection. FScrapers counts a
 * socket until it is destroyed, not just disconnected.
 */
#include "TMetricsServer.h"

#include <QTcpSocket>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>

void TMetricsText::Family(std::string_view Name, std::string_view Type, std::string_view Help)
{
    FText += "# TYPE ";
    FText += Name;
    FText += ' ';
    FText += Type;
    FText += "\n# HELP ";
    FText += Name;
    FText += ' ';
    FText += Help;
    FText += '\n';
}

void TMetricsText::Sample(std::string_view Name, std::string_view Labels, double Value)
{
    FText += Name;
    if (!Labels.empty()) {
        FText += '{';
        FText += Labels;
        FText += '}';
    }
    char Number[64];
    // Whole numbers are printed in full, as %.9g would turn 12345678901 into 1.23456789e+10. Below
    // 1e15 a double holds every whole number exactly.
    if (std::floor(Value) == Value && std::fabs(Value) < 1e15)
        std::snprintf(Number, sizeof Number, " %.0f\n", Value);
    else
        std::snprintf(Number, sizeof Number, " %.9g\n", Value);
    FText += Number;
}

std::string TMetricsText::Finish()
{
    FText += "# EOF\n";
    // The text is moved out, so Finish must be the last call on this object.
    return std::move(FText);
}

TMetricsServer::TMetricsServer(TRender Render, QObject* Parent) : QObject(Parent), FRender(std::move(Render))
{
    FListener.setMaxPendingConnections(MaxScrapers * 4);
    QObject::connect(&FListener, &QTcpServer::newConnection, this, [this] { Take(); });
}

bool TMetricsServer::Listen(const QHostAddress& Address, quint16 Port) { return FListener.listen(Address, Port); }

std::string TMetricsServer::Respond(std::string_view Head, const TRender& Render)
{
    auto Answer = [](std::string_view Status, std::string_view Type, const std::string& Body) {
        std::string A = "HTTP/1.1 ";
        A += Status;
        A += "\r\nContent-Type: ";
        A += Type;
        A += "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\nConnection: close\r\n\r\n";
        return A + Body;
    };
    const std::string_view Line = Head.substr(0, Head.find("\r\n"));
    // For "GET /metrics HTTP/1.1", Space is 3 and Last is 12, which leaves the 8 characters of the
    // target between them. With only one space the two are equal and the answer is 400.
    const std::size_t Space = Line.find(' '), Last = Line.rfind(' ');
    if (Space == std::string_view::npos || Last == Space || !Line.substr(Last + 1).starts_with("HTTP/1."))
        return Answer("400 Bad Request", "text/plain; charset=utf-8", "bad request\n");
    const std::string_view Method = Line.substr(0, Space);
    std::string_view Target = Line.substr(Space + 1, Last - Space - 1);
    Target = Target.substr(0, Target.find('?'));
    if ((Method != "GET" && Method != "HEAD") || Target != "/metrics")
        return Answer("404 Not Found", "text/plain; charset=utf-8", "only GET /metrics is served here\n");
    std::string Response =
        Answer("200 OK", "application/openmetrics-text; version=1.0.0; charset=utf-8", Render ? Render() : "# EOF\n");
    // HEAD keeps the headers, with the Content-Length of the full body, and the blank line.
    if (Method == "HEAD")
        Response.erase(Response.find("\r\n\r\n") + 4);
    return Response;
}

void TMetricsServer::Take()
{
    while (QTcpSocket* Socket = FListener.nextPendingConnection()) {
        if (FScrapers >= MaxScrapers) {
            Socket->abort();
            Socket->deleteLater();
            continue;
        }
        ++FScrapers;
        Socket->setParent(this);
        // One byte above the limit, so that a head that is too long can be told from one still
        // incomplete at the limit.
        Socket->setReadBufferSize(static_cast<qint64>(MaxRequestBytes) + 1);
        QObject::connect(Socket, &QObject::destroyed, this, [this] { --FScrapers; });
        QObject::connect(Socket, &QTcpSocket::disconnected, Socket, &QObject::deleteLater);
        QTimer::singleShot(DeadlineMs, Socket, [Socket] {
            Socket->abort();
            Socket->deleteLater();
        });
        struct TRequest {
            std::string Head;
            bool Answered = false;
        };
        auto Request = std::make_shared<TRequest>();
        auto Read = [this, Socket, Request] {
            if (Request->Answered)
                return;
            std::string& Head = Request->Head;
            const QByteArray Bytes = Socket->read(static_cast<qint64>(MaxRequestBytes + 1 - Head.size()));
            Head.append(Bytes.constData(), static_cast<std::size_t>(Bytes.size()));
            // Searched from the start each time, as the blank line can arrive split over two
            // reads.
            const std::size_t End = Head.find("\r\n\r\n");
            if (End == std::string::npos) {
                if (Head.size() > MaxRequestBytes) {
                    Socket->abort();
                    Socket->deleteLater();
                }
                return;
            }
            Request->Answered = true;
            Head.resize(End + 4);
            const std::string Answer = Respond(Head, FRender);
            Socket->write(Answer.data(), static_cast<qint64>(Answer.size()));
            // Unlike abort, this lets the bytes already written go out before the connection
            // closes.
            Socket->disconnectFromHost();
        };
        QObject::connect(Socket, &QTcpSocket::readyRead, Socket, Read);
        // Bytes that came before readyRead was connected may raise no further signal, so one read
        // is tried from the loop. Answered prevents a second answer.
        QTimer::singleShot(0, Socket, Read);
    }
}
