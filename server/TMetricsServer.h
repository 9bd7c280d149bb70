// TMetricsServer: the server's metrics over HTTP, for a scraper: GET
// /metrics answers the OpenMetrics text format (TMetricsText builds it);
// anything else is answered 404, or 400 when it is no HTTP request.
//
// Owned by TVoxlinServer, on the event loop's thread. A plain HTTP/1.1
// responder for one path, made so that a slow or hostile scraper cannot stall
// the loop or hold memory: at most MaxScrapers connections at once (a
// connection beyond them is closed at once); a request head of at most
// MaxRequestBytes (a longer one is closed); every connection closed
// DeadlineMs after it was accepted, answered or not; one request per
// connection (Connection: close). The answer is a few KiB, written without
// waiting: a scraper that never reads holds no more than that until its
// deadline.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The OpenMetrics text of metric families, each with its samples.
class TMetricsText {
public:
    // A family: Type is "gauge", "counter" or "summary"; a counter's samples
    // are named Name_total, a summary's Name_count and Name_sum.
    void Family(std::string_view Name, std::string_view Type, std::string_view Help);
    // A sample of the family last begun; Labels is empty or like
    // state="waiting" (values are the server's own words, never peer text).
    void Sample(std::string_view Name, std::string_view Labels, double Value);
    // The text, ended by "# EOF".
    std::string Finish();

private:
    std::string FText;
};

class TMetricsServer : public QObject {
public:
    static constexpr int MaxScrapers = 4;
    static constexpr std::size_t MaxRequestBytes = 8192;
    static constexpr int DeadlineMs = 10000;

    using TRender = std::function<std::string()>;

    explicit TMetricsServer(TRender Render, QObject* Parent = nullptr);

    bool Listen(const QHostAddress& Address, quint16 Port);
    QString ErrorString() const { return FListener.errorString(); }
    QHostAddress Address() const { return FListener.serverAddress(); }
    quint16 Port() const { return FListener.serverPort(); }

    // The whole HTTP answer to a request whose head (up to its blank line)
    // is Head.
    static std::string Respond(std::string_view Head, const TRender& Render);

private:
    void Take();

    TRender FRender;
    QTcpServer FListener;
    int FScrapers = 0;
};
