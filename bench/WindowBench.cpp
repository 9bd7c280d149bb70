// The roster fetch cycle with the real main window against a reference
// window, interleaved in one process.
//
// client: the real TForm1 with its TTCPClient, connected to a loopback peer
// in the same process that answers every request at once with texts made in
// advance: the group listing, then one roster answer per group. A cycle
// ends when the list holds every line.
// reference: what one would write without the engine: a QListView with the
// list's settings over a minimal list model of strings, fed the same lines
// in the same bursts as the client's list took them in (the row counts that
// a recording client cycle of the same shape added per turn of the event
// loop), one burst per turn, each appended with one insert of rows.
//
// "first" is the cycle of a new connection (Connect to the last line);
// "second" is Get Groups on a connection whose list is full (the list is
// reset and filled again). The longest time the client's window did not
// react (the longest gap between ticks of a 1 ms timer) is taken over every
// cycle. Memory per entry is the heap in use for a full list of 1M entries.
#include "Summary.h"
#include "Workloads.h"

#include <Controls.h>
#include <Unit1.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace voxlin_bench;

namespace {

struct TShape {
    std::size_t groups;
    std::size_t users; // per group
    std::size_t Entries() const { return groups * users; }
    std::string Name() const
    {
        return groups == 100 ? std::to_string(Entries()) : std::to_string(groups) + "-groups";
    }
};

constexpr TShape Shapes[] = {{100, 10}, {100, 100}, {100, 1000}, {100, 10000}, {30000, 1}};

// The texts of one shape, made once.
struct TTexts {
    std::string listing;
    std::map<std::string, std::string> answers; // by the group attribute as requested
    std::vector<std::vector<std::string>> lines; // the reference's lines, answer by answer
};

const TTexts& TextsOf(const TShape& Shape)
{
    static std::map<std::size_t, std::unique_ptr<TTexts>> made;
    auto& texts = made[Shape.groups * 1000003 + Shape.users];
    if (!texts) {
        texts = std::make_unique<TTexts>();
        texts->listing = GroupListing(Shape.groups);
        for (std::size_t g = 0; g < Shape.groups; ++g) {
            texts->answers[TVoxlin::EncodeAttribute(GroupName(g))] = GroupAnswer(g, Shape.users);
            TVoxlin engine;
            engine.ReceiveData(texts->answers[TVoxlin::EncodeAttribute(GroupName(g))]);
            TStringList users;
            engine.GetGroupUsers(GroupName(g), users);
            auto& lines = texts->lines.emplace_back();
            for (const AnsiString& user : users)
                lines.push_back(user + " - [" + GroupName(g) + "]");
        }
    }
    return *texts;
}

// Answers the client's roster requests with texts made in advance.
class TPeer {
public:
    explicit TPeer(const TTexts& Texts) : FTexts(Texts)
    {
        FServer.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
            FSocket = FServer.nextPendingConnection();
            FSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            QObject::connect(FSocket, &QTcpSocket::readyRead, [this] { Read(); });
        });
    }
    quint16 Port() const { return FServer.serverPort(); }

private:
    void Read()
    {
        FBuffer += FSocket->readAll().toStdString();
        static constexpr std::string_view get = "<get group='";
        std::size_t at = 0;
        for (std::size_t end; (end = FBuffer.find("</j>", at)) != std::string::npos; at = end + 4) {
            const std::string_view element = std::string_view(FBuffer).substr(at, end - at);
            if (element.find("<get/>") != std::string_view::npos) {
                Write(FTexts.listing);
            } else if (const std::size_t name = element.find(get); name != std::string_view::npos) {
                const std::string_view rest = element.substr(name + get.size());
                auto answer = FTexts.answers.find(std::string(rest.substr(0, rest.find('\''))));
                if (answer != FTexts.answers.end())
                    Write(answer->second);
            }
        }
        FBuffer.erase(0, at);
    }
    void Write(const std::string& Text) { FSocket->write(Text.data(), static_cast<qint64>(Text.size())); }

    const TTexts& FTexts;
    QTcpServer FServer;
    QTcpSocket* FSocket = nullptr;
    std::string FBuffer;
};

// The longest time between two ticks of a 1 ms timer while it runs.
class TTicker {
public:
    TTicker()
    {
        FTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { FLongest = std::max(FLongest, FSince.restart()); });
    }
    void Start()
    {
        FSince.start();
        FTimer.start(1);
    }
    qint64 Stop()
    {
        FTimer.stop();
        return std::max(FLongest, FSince.elapsed());
    }

private:
    QTimer FTimer;
    QElapsedTimer FSince;
    qint64 FLongest = 0;
};

// Runs the event loop until Done holds or Ms milliseconds have passed.
template <class F>
bool RunUntil(F&& Done, int Ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!Done() && waited.elapsed() < Ms)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return Done();
}

std::map<std::string, qint64> Freezes; // ms, the longest per case

void Freeze(const std::string& Name, qint64 Ms)
{
    Freezes[Name] = std::max(Freezes[Name], Ms);
}

// A connected client window whose list is full.
struct TClient {
    TPeer peer;
    TForm1 form;
    std::size_t entries;

    TClient(const TShape& Shape) : peer(TextsOf(Shape)), entries(Shape.Entries())
    {
        form.show();
        form.UName->setText("bench");
        form.TCP1.Host = "127.0.0.1";
        form.TCP1.Port = std::to_string(peer.Port());
    }
    bool Full() const { return form.List->count() == static_cast<int>(entries); }
    // Connect (straight to the TCP client) or Get Groups, until the list is
    // full again.
    bool Cycle(bool First)
    {
        const std::size_t generation = form.Voxlin1->RosterGeneration();
        if (First)
            form.TCP1.Open();
        else
            form.Button1->click();
        // The listing resets the roster before the answers fill the list.
        const bool done =
            RunUntil([&] { return form.Voxlin1->RosterGeneration() != generation && Full(); }, 120000);
        QApplication::processEvents(); // the repaint of the filled list
        return done;
    }
};

void ClientCycle(benchmark::State& State, TShape Shape, bool First)
{
    const std::string name = std::string(First ? "first" : "second") + "/client/" + Shape.Name();
    TextsOf(Shape);
    std::unique_ptr<TClient> client;
    if (!First) {
        client = std::make_unique<TClient>(Shape);
        if (!client->Cycle(true)) {
            State.SkipWithError("the first fetch cycle did not complete");
            return;
        }
    }
    TTicker ticker;
    for (auto _ : State) {
        if (First) {
            State.PauseTiming();
            client.reset();
            client = std::make_unique<TClient>(Shape);
            QApplication::processEvents();
            State.ResumeTiming();
        }
        ticker.Start();
        const bool done = client->Cycle(First);
        Freeze(name, ticker.Stop());
        if (!done) {
            State.SkipWithError("a fetch cycle did not complete");
            break;
        }
    }
    if (client)
        client->form.DButton->click();
}

// The rows the client's list added per turn of the event loop in one cycle
// of Shape ("first" or "second"), recorded once from a client cycle of its
// own: a zero timer samples the row count at every turn.
const std::vector<std::size_t>& BurstsOf(const TShape& Shape, bool First)
{
    static std::map<std::string, std::vector<std::size_t>> made;
    auto [found, fresh] = made.try_emplace(std::string(First ? "first/" : "second/") + Shape.Name());
    std::vector<std::size_t>& bursts = found->second;
    if (!fresh)
        return bursts;
    TClient client(Shape);
    if (!First)
        client.Cycle(true);
    const QAbstractItemModel* model = client.form.List->model();
    std::size_t seen = First ? 0 : static_cast<std::size_t>(model->rowCount());
    bool reset = !First; // the second cycle starts by emptying the list
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const std::size_t rows = static_cast<std::size_t>(model->rowCount());
        if (reset && rows < seen) {
            seen = rows;
            reset = false;
        }
        if (rows > seen && !reset)
            bursts.push_back(rows - seen);
        if (!reset)
            seen = rows;
    });
    sampler.start(0);
    client.Cycle(First);
    sampler.stop();
    std::size_t total = 0;
    for (const std::size_t n : bursts)
        total += n;
    if (total < Shape.Entries())
        bursts.push_back(Shape.Entries() - total);
    client.form.DButton->click();
    return bursts;
}

// The reference's model: the lines as strings, appended a block at a time.
class TLines : public QAbstractListModel {
public:
    int rowCount(const QModelIndex& Parent = {}) const override
    {
        return Parent.isValid() ? 0 : static_cast<int>(FLines.size());
    }
    QVariant data(const QModelIndex& Index, int Role) const override
    {
        if (Role != Qt::DisplayRole || !Index.isValid() || Index.row() >= static_cast<int>(FLines.size()))
            return {};
        return FLines[static_cast<std::size_t>(Index.row())];
    }
    void Append(std::vector<QString>&& Lines)
    {
        if (Lines.empty())
            return;
        const int row = static_cast<int>(FLines.size());
        beginInsertRows({}, row, row + static_cast<int>(Lines.size()) - 1);
        FLines.insert(FLines.end(), std::make_move_iterator(Lines.begin()), std::make_move_iterator(Lines.end()));
        endInsertRows();
    }
    void Clear()
    {
        beginResetModel();
        FLines.clear();
        endResetModel();
    }

private:
    std::vector<QString> FLines;
};

// The reference window: one list with the main window's list settings.
class TReference {
public:
    TReference()
    {
        FWindow.resize(240, 283);
        FList = new QListView(&FWindow);
        FList->setModel(&FModel);
        FList->setGeometry(8, 8, 81, 137);
        FList->setFrameShape(QFrame::NoFrame);
        FList->setFont(SansFont());
        FList->setUniformItemSizes(true);
        FList->setLayoutMode(QListView::Batched);
        FList->setSelectionMode(QAbstractItemView::SingleSelection);
        FList->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
        FList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        FList->setItemDelegate(new TFixedHeight(FList));
        FWindow.show();
    }
    // Clears the list and appends the lines, one burst per turn of the
    // event loop, until all are in.
    bool Cycle(const TTexts& Texts, const std::vector<std::size_t>& Bursts)
    {
        FModel.Clear();
        std::size_t burst = 0, group = 0, line = 0;
        std::function<void()> add = [&] {
            std::vector<QString> lines;
            lines.reserve(Bursts[burst]);
            while (lines.size() < Bursts[burst] && group < Texts.lines.size()) {
                lines.push_back(FromWire(Texts.lines[group][line]));
                if (++line == Texts.lines[group].size())
                    ++group, line = 0;
            }
            FModel.Append(std::move(lines));
            if (++burst < Bursts.size())
                QTimer::singleShot(0, &FWindow, add);
        };
        QTimer::singleShot(0, &FWindow, add);
        const bool done = RunUntil([&] { return burst == Bursts.size(); }, 120000);
        QApplication::processEvents();
        return done;
    }
    int Count() const { return FModel.rowCount(); }

private:
    class TFixedHeight : public QStyledItemDelegate {
    public:
        using QStyledItemDelegate::QStyledItemDelegate;
        QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {1, 13}; }
    };
    TLines FModel; // made before the view and gone after it
    QWidget FWindow;
    QListView* FList;
};

void ReferenceCycle(benchmark::State& State, TShape Shape, bool First)
{
    const TTexts& texts = TextsOf(Shape);
    const std::vector<std::size_t>& bursts = BurstsOf(Shape, First);
    std::unique_ptr<TReference> reference;
    if (!First) {
        reference = std::make_unique<TReference>();
        reference->Cycle(texts, BurstsOf(Shape, true));
    }
    for (auto _ : State) {
        if (First) {
            State.PauseTiming();
            reference.reset();
            reference = std::make_unique<TReference>();
            QApplication::processEvents();
            State.ResumeTiming();
        }
        if (!reference->Cycle(texts, bursts) || reference->Count() != static_cast<int>(Shape.Entries())) {
            State.SkipWithError("the reference did not fill its list");
            break;
        }
    }
}

// The heap in use, in bytes.
double HeapInUse()
{
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Heap bytes per entry of a full list of Shape, for the client and for the
// reference.
std::pair<double, double> MemoryPerEntry(const TShape& Shape)
{
    const TTexts& texts = TextsOf(Shape);
    double client = 0, reference = 0;
    {
        auto window = std::make_unique<TClient>(Shape);
        QApplication::processEvents();
        const double before = HeapInUse();
        window->Cycle(true);
        client = (HeapInUse() - before) / static_cast<double>(Shape.Entries());
        window->form.DButton->click();
    }
    {
        auto window = std::make_unique<TReference>();
        QApplication::processEvents();
        const double before = HeapInUse();
        window->Cycle(texts, BurstsOf(Shape, true));
        reference = (HeapInUse() - before) / static_cast<double>(Shape.Entries());
    }
    return {client, reference};
}

const char* Verdict(bool Met) { return Met ? "met" : "MISSED"; }

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    InitializeBenchmarks(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);
    for (const TShape& shape : Shapes)
        for (bool first : {true, false}) {
            const std::string suffix = std::string(first ? "first" : "second");
            benchmark::RegisterBenchmark((suffix + "/client/" + shape.Name()).c_str(), ClientCycle, shape, first)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((suffix + "/reference/" + shape.Name()).c_str(), ReferenceCycle, shape,
                                         first)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    TSummary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();

    bool met = true;
    std::printf("\n%-22s %12s %14s %8s %16s %8s\n", "fetch cycle", "client ms", "reference ms", "ratio",
                "longest freeze", "bursts");
    for (const TShape& shape : Shapes)
        for (const char* kind : {"first", "second"}) {
            const std::string name = std::string(kind) + "/" + shape.Name();
            const double client = summary.Ms(std::string(kind) + "/client/" + shape.Name());
            const double reference = summary.Ms(std::string(kind) + "/reference/" + shape.Name());
            if (client == 0 || reference == 0) {
                const std::string why = summary.Unmeasured(std::string(kind) + (client == 0 ? "/client/" : "/reference/") +
                                                           shape.Name());
                std::printf("%-22s not measured (MISSED): %s\n", name.c_str(), why.c_str());
                met = false;
                continue;
            }
            const double ratio = client / reference;
            const bool ratioMet = ratio <= 1.5;
            const qint64 freeze = Freezes[std::string(kind) + "/client/" + shape.Name()];
            const qint64 freezeLimit = shape.Entries() == 100000 && shape.groups == 100   ? 50
                                       : shape.Entries() == 1000000 && shape.groups == 100 ? 250
                                                                                           : 0;
            const bool freezeMet = freezeLimit == 0 || freeze < freezeLimit;
            met = met && ratioMet && freezeMet;
            std::printf("%-22s %12.2f %14.2f %7.2fx %13lld ms %8zu  (ratio target 1.5x: %s", name.c_str(), client,
                        reference, ratio, static_cast<long long>(freeze),
                        BurstsOf(shape, std::string_view(kind) == "first").size(), Verdict(ratioMet));
            if (freezeLimit)
                std::printf("; freeze under %lld ms: %s", static_cast<long long>(freezeLimit), Verdict(freezeMet));
            std::printf(")\n");
        }
    // The target kept from before: the second cycle of 10,000 contacts.
    met = summary.PrintCycle("second/client/10000", 100) && met;
    if (qEnvironmentVariableIsEmpty("VOXLIN_BENCH_NO_MEMORY")) {
        const auto [client, reference] = MemoryPerEntry({100, 10000});
        const double ratio = client / reference;
        const bool ok = ratio <= 1.2;
        met = met && ok;
        std::printf("memory per entry at 1M entries: client %.1f B, reference %.1f B, %.2fx  (target 1.2x: %s)\n",
                    client, reference, ratio, Verdict(ok));
    }
    return met ? 0 : 2;
}
