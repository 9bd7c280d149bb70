// The message viewer with the real main window: how long a viewer takes to
// open and paint for the largest texts the engine delivers, and what a flood
// of 10,000 messages in one second does to the window's memory and to its
// responsiveness, the messages arriving through the real TTCPClient from a
// loopback peer in the same process.
//
// Targets (exit status 2 when one is missed; a figure that was not measured,
// for an error or because its case did not run, is missed, with the reason
// printed):
// - a viewer for 4 MiB of text, one line or many, opens and paints within
//   250 ms (median of the repetitions);
// - during the flood the event loop is never held longer than 250 ms (a
//   prober timer every 5 ms measures how late it fires), every message is
//   taken in (at most MaxViewers viewers, the rest waiting) within 5 s, and
//   the window grows by less than 1 GB.
#include <Unit1.h>
#include <Unit2.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double ViewerLimitMs = 250;
constexpr double StallLimitMs = 250;
constexpr double TakeInLimitMs = 5000;
constexpr double GrowthLimitMB = 1000;
constexpr int FloodMessages = 10000;

std::map<std::string, std::vector<double>> Times; // ms per iteration
std::map<std::string, std::string> Errors;        // why a case stopped

void Fail(benchmark::State& State, const std::string& Name, const char* Why)
{
    Errors.try_emplace(Name, Why);
    State.SkipWithError(Why);
}

double Median(std::vector<double> Values)
{
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

double ResidentMB()
{
    std::ifstream Statm("/proc/self/statm");
    long Pages = 0, Resident = 0;
    Statm >> Pages >> Resident;
    return double(Resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

std::string OneLine()
{
    std::string Text;
    while (Text.size() < TVoxlin::MaxReceiveBuffer - 64)
        Text += "word\xe2\x82\xac" "and more ";
    return Text;
}

std::string ManyLines()
{
    std::string Text;
    while (Text.size() < TVoxlin::MaxReceiveBuffer - 128)
        Text += "a line of a long message, about seventy characters long, give or take\r\n";
    return Text;
}

std::string EmptyLines()
{
    std::string Text;
    while (Text.size() < TVoxlin::MaxReceiveBuffer - 2)
        Text += "\r\n";
    return Text;
}

void OpenViewer(benchmark::State& State, const std::string& Name, const std::string& Text)
{
    TForm1 Form;
    Form.show();
    for (auto _ : State) {
        QElapsedTimer Clock;
        Clock.start();
        Form.ShowNote("alice@example", "Alice", "", "t", "5", "big", Text);
        TMForm* Viewer = Form.findChildren<TMForm*>().value(0);
        if (!Viewer) {
            Fail(State, Name, "no viewer opened");
            break;
        }
        Viewer->repaint(); // lays out and paints what shows
        QApplication::processEvents();
        Times[Name].push_back(double(Clock.nsecsElapsed()) / 1e6);
        State.PauseTiming();
        delete Viewer;
        State.ResumeTiming();
    }
}

// The reference, measured in the same run: a plain QPlainTextEdit that wraps
// at its width, given one line of ReferenceBytes the way the viewer's memo
// was filled before it held its text in blocks.
constexpr std::size_t ReferenceBytes = 1000 * 1000;

void PlainMemo(benchmark::State& State)
{
    const QString Line = QString::fromStdString(OneLine().substr(0, ReferenceBytes));
    for (auto _ : State) {
        QElapsedTimer Clock;
        Clock.start();
        QPlainTextEdit Memo;
        Memo.setGeometry(0, 0, 273, 193);
        Memo.setLineWrapMode(QPlainTextEdit::WidgetWidth);
        Memo.appendPlainText(Line);
        Memo.show();
        Memo.repaint();
        QApplication::processEvents();
        Times["reference/plain-memo-one-line-1MB"].push_back(double(Clock.nsecsElapsed()) / 1e6);
    }
}

struct TFloodResult {
    double TakeInMs = 0, MaxStallMs = 0, GrowthMB = 0;
    std::size_t Viewers = 0, Waiting = 0;
    std::string Error; // why the flood was not measured, or empty
};

TFloodResult Flood()
{
    TFloodResult Result;
    QTcpServer Listener;
    if (!Listener.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        Result.Error = "cannot listen on loopback";
        return Result;
    }
    TForm1 Form;
    Form.show();
    Form.Server->setText(QStringLiteral("127.0.0.1:%1").arg(Listener.serverPort()));
    Form.Button5->click();
    if (!Listener.waitForNewConnection(5000)) {
        Result.Error = "the window did not connect";
        return Result;
    }
    QTcpSocket* Peer = Listener.nextPendingConnection();
    QApplication::processEvents();

    std::string Element;
    for (int I = 0; I < 100; ++I)
        Element += "<j type='message'><from name='Flood'>flood@example</from><subject>m</subject><thread>t</thread>"
                   "<say>a message of a flood, about two hundred and fifty bytes on the wire in all, sent one hundred at "
                   "a time</say><ext>e</ext><priority>1</priority></j>";
    const double Before = ResidentMB();
    QElapsedTimer Clock;
    Clock.start();
    int Sent = 0;
    QTimer Sender;
    QObject::connect(&Sender, &QTimer::timeout, [&] {
        if (Sent < FloodMessages) {
            Peer->write(Element.data(), qint64(Element.size()));
            Sent += 100;
        }
    });
    Sender.start(10); // 100 messages every 10 ms: 10,000 in one second
    QElapsedTimer Probe;
    Probe.start();
    QTimer Prober;
    QObject::connect(&Prober, &QTimer::timeout, [&] {
        Result.MaxStallMs = std::max(Result.MaxStallMs, double(Probe.nsecsElapsed()) / 1e6 - 5);
        Probe.restart();
    });
    Prober.start(5);
    const auto TakenIn = [&] {
        return Form.findChildren<TMForm*>().size() + Form.WaitingNotes() >= std::size_t(FloodMessages);
    };
    while (!TakenIn() && Clock.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    Result.TakeInMs = double(Clock.nsecsElapsed()) / 1e6;
    Result.GrowthMB = ResidentMB() - Before;
    Result.Viewers = std::size_t(Form.findChildren<TMForm*>().size());
    Result.Waiting = Form.WaitingNotes();
    Prober.stop();
    Sender.stop();
    Form.DButton->click();
    return Result;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication App(argc, argv);
    const TFloodResult F = Flood(); // first, on a heap that no 4 MiB viewer has grown yet
    const std::map<std::string, std::string> Loads = {
        {"viewer/one-line-4MiB", OneLine()}, {"viewer/lines-4MiB", ManyLines()}, {"viewer/empty-lines-4MiB", EmptyLines()}};
    for (const auto& [Name, Text] : Loads)
        benchmark::RegisterBenchmark(Name.c_str(), [&Name = Name, &Text = Text](benchmark::State& S) { OpenViewer(S, Name, Text); })
            ->Iterations(5)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("reference/plain-memo-one-line-1MB", PlainMemo)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool Met = true;
    std::printf("\nviewer open and paint, median (target < %.0f ms):\n", ViewerLimitMs);
    for (const auto& [Name, Text] : Loads) {
        (void)Text;
        if (Errors.contains(Name) || !Times.contains(Name)) {
            std::printf("  %-34s not measured (MISSED): %s\n", Name.c_str(),
                        Errors.contains(Name) ? Errors[Name].c_str() : "did not run");
            Met = false;
        }
    }
    for (const auto& [Name, Values] : Times) {
        if (Errors.contains(Name))
            continue;
        const double Ms = Median(Values);
        if (Name.starts_with("reference/")) {
            std::printf("  %-34s %8.1f ms (reference, no target)\n", Name.c_str(), Ms);
            continue;
        }
        Met = Met && Ms < ViewerLimitMs;
        std::printf("  %-34s %8.1f ms %s\n", Name.c_str(), Ms, Ms < ViewerLimitMs ? "ok" : "MISSED");
    }
    const bool Whole = F.Viewers + F.Waiting == std::size_t(FloodMessages) && F.Viewers <= TForm1::MaxViewers;
    std::printf("flood of %d messages in one second:\n", FloodMessages);
    if (!F.Error.empty()) {
        std::printf("  not measured (MISSED): %s\n", F.Error.c_str());
        return 2;
    }
    std::printf("  taken in after            %8.1f ms (target < %.0f) %s\n", F.TakeInMs, TakeInLimitMs,
                F.TakeInMs < TakeInLimitMs && Whole ? "ok" : "MISSED");
    std::printf("  viewers open / waiting    %8zu / %zu\n", F.Viewers, F.Waiting);
    std::printf("  longest event-loop stall  %8.1f ms (target < %.0f) %s\n", F.MaxStallMs, StallLimitMs,
                F.MaxStallMs < StallLimitMs ? "ok" : "MISSED");
    std::printf("  resident memory growth    %8.1f MB (target < %.0f) %s\n", F.GrowthMB, GrowthLimitMB,
                F.GrowthMB < GrowthLimitMB ? "ok" : "MISSED");
    Met = Met && Whole && F.TakeInMs < TakeInLimitMs && F.MaxStallMs < StallLimitMs && F.GrowthMB < GrowthLimitMB;
    return Met ? 0 : 2;
}
