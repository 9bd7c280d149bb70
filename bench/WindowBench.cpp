// The roster fetch cycle with the real main window: Get Groups, the group
// listing, the 101 roster requests, 100 answers of 100 contacts and the 100
// rebuilds of the roster list, against a loopback peer that answers at once.
#include "Summary.h"
#include "Workloads.h"

#include <Unit1.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <map>

using namespace voxlin_bench;

namespace {

constexpr std::size_t Groups = 100;
constexpr std::size_t UsersPerGroup = 100;

// Answers the client's roster requests with texts made in advance.
class TPeer {
public:
    TPeer()
    {
        FListing = GroupListing(Groups);
        for (std::size_t g = 0; g < Groups; ++g)
            FAnswers[TVoxlin::EncodeAttribute(GroupName(g))] = GroupAnswer(g, UsersPerGroup);
        FServer.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
            FSocket = FServer.nextPendingConnection();
            QObject::connect(FSocket, &QTcpSocket::readyRead, [this] { Read(); });
        });
    }
    quint16 Port() const { return FServer.serverPort(); }

private:
    void Read()
    {
        FBuffer += FSocket->readAll().toStdString();
        static constexpr std::string_view get = "<get group='";
        for (std::size_t end; (end = FBuffer.find("</j>")) != std::string::npos; FBuffer.erase(0, end + 4)) {
            const std::string_view element = std::string_view(FBuffer).substr(0, end);
            if (element.find("<get/>") != std::string_view::npos) {
                Write(FListing);
            } else if (const std::size_t at = element.find(get); at != std::string_view::npos) {
                const std::string_view rest = element.substr(at + get.size());
                auto answer = FAnswers.find(std::string(rest.substr(0, rest.find('\''))));
                if (answer != FAnswers.end())
                    Write(answer->second);
            }
        }
    }
    void Write(const std::string& Text) { FSocket->write(Text.data(), static_cast<qint64>(Text.size())); }

    QTcpServer FServer;
    QTcpSocket* FSocket = nullptr;
    std::string FBuffer;
    std::string FListing;
    std::map<std::string, std::string> FAnswers;
};

// Runs the event loop until Done holds or Ms milliseconds have passed.
template <class F>
bool RunUntil(F&& Done, int Ms)
{
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, [&] { if (Done()) loop.quit(); });
    QObject::connect(&limit, &QTimer::timeout, [&] { loop.quit(); });
    poll.start(0);
    limit.start(Ms);
    if (!Done())
        loop.exec();
    return Done();
}

void WindowFetchCycle(benchmark::State& State)
{
    TPeer peer;
    TForm1 form;
    form.show();
    form.UName->setText("bench");
    form.Server->setText("127.0.0.1");
    form.TCP1.Port = std::to_string(peer.Port());

    std::size_t updates = 0;
    QEventLoop* cycle = nullptr;
    const TRosterUpdateEvent window = form.Voxlin1->OnRosterUpdate();
    form.Voxlin1->SetOnRosterUpdate([&](TVoxlin* Sender) {
        window(Sender);
        if (++updates == Groups && cycle)
            cycle->quit();
    });
    const auto complete = [&] { return updates == Groups && form.List->count() == int(Groups * UsersPerGroup); };

    form.Button5->click(); // Connect: login, then the first cycle
    if (!RunUntil(complete, 10000)) {
        State.SkipWithError("the first fetch cycle did not complete");
        return;
    }
    for (auto _ : State) {
        updates = 0;
        QEventLoop loop;
        cycle = &loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        form.Button1->click(); // Get Groups
        if (updates != Groups)
            loop.exec();
        cycle = nullptr;
        if (!complete()) {
            State.SkipWithError("a fetch cycle did not complete");
            break;
        }
        QApplication::processEvents(); // the repaint of the rebuilt list
    }
    form.DButton->click();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    InitializeBenchmarks(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);
    benchmark::RegisterBenchmark("fetch-cycle/window", WindowFetchCycle)->UseRealTime()->Unit(benchmark::kMillisecond);
    TSummary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    return summary.PrintCycle("fetch-cycle/window", 100) ? 0 : 2;
}
