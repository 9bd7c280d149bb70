// voxlin-server: a local Voxlin server for trying the client.
#include "TVoxlinServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>

#include <climits>
#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int SignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = ::write(SignalPipe[1], &Byte, 1);
}

// Every connection takes a descriptor; the usual soft limit of 1024 would
// cap the number of users far below what the server can carry.
void RaiseDescriptorLimit()
{
    rlimit Limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur >= Limit.rlim_max)
        return;
    Limit.rlim_cur = Limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &Limit);
}

// The password pool's hashes map and unmap 64 MiB each; while they do, any
// growth or trim of the event loop's heap waits for the same address-space
// lock (up to hundreds of milliseconds under a flood of logins). Growing the
// heap in larger steps, keeping up to 32 MiB free at its top and serving
// blocks below 4 MiB from it makes those waits rare.
void TuneHeap()
{
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

int Fail(const QString& Message)
{
    std::fprintf(stderr, "voxlin-server: %s\n", qPrintable(Message));
    return 2;
}

QString Endpoint(const QHostAddress& Address, quint16 Port)
{
    const QString Host = Address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + Address.toString() + "]"
                                                                              : Address.toString();
    return Host + ":" + QString::number(Port);
}

// Reads Text as a whole number of at least 1 into Value; false when it is none.
bool Positive(const QString& Text, qint64& Value)
{
    bool Ok = false;
    Value = Text.toLongLong(&Ok);
    return Ok && Value > 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Qt's own Unix event dispatcher, which measured the lower latency under
    // load (the connections themselves are polled through one epoll set, see
    // TRouter). Setting QT_NO_GLIB (to empty text for GLib) overrides this.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication App(argc, argv);
    QCoreApplication::setApplicationName("voxlin-server");
    QCoreApplication::setApplicationVersion(VOXLIN_VERSION);

    QCommandLineParser Parser;
    Parser.setApplicationDescription(
        "A local Voxlin server for trying the Voxlin client on this machine.\n"
        "The first login of a user name creates that account with its password;\n"
        "every new account has the group \"online\" holding the contact \"echo\",\n"
        "who answers every message. Accounts, rosters and messages kept for users\n"
        "who are not connected are stored in a database file (see --database) and\n"
        "survive a restart. The server runs until SIGINT or SIGTERM.");
    Parser.addHelpOption();
    Parser.addVersionOption();
    const QCommandLineOption ListenOption("listen", "Listen on the IP address <ADDRESS> (default 127.0.0.1).",
                                          "ADDRESS", "127.0.0.1");
    const QCommandLineOption PortOption("port", "Listen on TCP port <N> (default 5222; 0 takes a free port).", "N",
                                        "5222");
    const QCommandLineOption DatabaseOption(
        "database",
        "Keep accounts, rosters and messages in the SQLite file <PATH> (default " + TStore::DefaultPath() + ").",
        "PATH");
    const QCommandLineOption MemoryOption("memory",
                                          "Keep everything in memory only: it is gone when the server stops.");
    const QCommandLineOption TestHashOption(
        "test-low-hash-cost",
        "Hash new passwords at the lowest cost. Meant for tests only: such hashes are quick to crack.");
    const QCommandLineOption LoginTimeoutOption(
        "test-login-timeout", "Close connections not logged in within <MS> milliseconds (default 30000; meant for tests).",
        "MS");
    const QCommandLineOption ElementTimeoutOption(
        "test-element-timeout",
        "Close connections whose element has not completed within <MS> milliseconds (default 60000; meant for tests).",
        "MS");
    const QCommandLineOption SilentTimeoutOption(
        "test-silent-timeout",
        "Close connections that have sent nothing within <MS> milliseconds (default 5000; meant for tests).", "MS");
    const QCommandLineOption BudgetOption(
        "test-total-budget",
        "Hold at most <BYTES> of unsent output and unread input over all connections (default 268435456; meant for "
        "tests).",
        "BYTES");
    const QCommandLineOption MaxPagesOption(
        "test-max-pages", "Let the database grow to at most <N> pages (meant for tests that fill it).", "N");
    Parser.addOption(MaxPagesOption);
    Parser.addOption(ListenOption);
    Parser.addOption(PortOption);
    Parser.addOption(LoginTimeoutOption);
    Parser.addOption(ElementTimeoutOption);
    Parser.addOption(BudgetOption);
    Parser.addOption(SilentTimeoutOption);
    Parser.addOption(DatabaseOption);
    Parser.addOption(MemoryOption);
    Parser.addOption(TestHashOption);

    if (!Parser.parse(QCoreApplication::arguments()))
        return Fail(Parser.errorText());
    if (Parser.isSet("help"))
        Parser.showHelp(0);
    if (Parser.isSet("version"))
        Parser.showVersion();
    if (!Parser.positionalArguments().isEmpty())
        return Fail("unexpected argument '" + Parser.positionalArguments().first() + "'");

    const QString ListenText = Parser.value(ListenOption);
    QHostAddress Address;
    if (ListenText == "localhost")
        Address = QHostAddress(QHostAddress::LocalHost);
    else if (!Address.setAddress(ListenText))
        return Fail("invalid address '" + ListenText + "' for --listen (expected an IP address)");
    bool PortOk = false;
    const uint Port = Parser.value(PortOption).toUInt(&PortOk);
    if (!PortOk || Port > 65535)
        return Fail("invalid port '" + Parser.value(PortOption) + "' for --port (expected 0 to 65535)");

    if (Parser.isSet(DatabaseOption) && Parser.isSet(MemoryOption))
        return Fail("--database and --memory exclude each other");
    if (Parser.isSet(DatabaseOption) && Parser.value(DatabaseOption).isEmpty())
        return Fail("empty path for --database");
    const QString Database = Parser.isSet(MemoryOption)     ? TStore::MemoryPath
                             : Parser.isSet(DatabaseOption) ? Parser.value(DatabaseOption)
                                                            : TStore::DefaultPath();
    const TPasswords::TCost Cost =
        Parser.isSet(TestHashOption) ? TPasswords::TCost::TestsOnly : TPasswords::TCost::Interactive;

    TRouter::TOptions Options;
    qint64 Value = 0;
    if (Parser.isSet(LoginTimeoutOption)) {
        if (!Positive(Parser.value(LoginTimeoutOption), Value) || Value > INT_MAX)
            return Fail("invalid time '" + Parser.value(LoginTimeoutOption) + "' for --test-login-timeout");
        Options.LoginTimeoutMs = static_cast<int>(Value);
    }
    if (Parser.isSet(ElementTimeoutOption)) {
        if (!Positive(Parser.value(ElementTimeoutOption), Value) || Value > INT_MAX)
            return Fail("invalid time '" + Parser.value(ElementTimeoutOption) + "' for --test-element-timeout");
        Options.ElementTimeoutMs = static_cast<int>(Value);
    }
    if (Parser.isSet(SilentTimeoutOption)) {
        if (!Positive(Parser.value(SilentTimeoutOption), Value) || Value > INT_MAX)
            return Fail("invalid time '" + Parser.value(SilentTimeoutOption) + "' for --test-silent-timeout");
        Options.SilentTimeoutMs = static_cast<int>(Value);
    }
    if (Parser.isSet(BudgetOption)) {
        if (!Positive(Parser.value(BudgetOption), Value))
            return Fail("invalid size '" + Parser.value(BudgetOption) + "' for --test-total-budget");
        Options.MaxTotalBytes = static_cast<std::size_t>(Value);
    }

    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    TuneHeap();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0)
        return Fail("cannot set up signal handling");
    struct sigaction Action = {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    QSocketNotifier SignalNotifier(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&SignalNotifier, &QSocketNotifier::activated, &App, [] {
        char Byte;
        [[maybe_unused]] const ssize_t Read = ::read(SignalPipe[0], &Byte, 1);
        QCoreApplication::quit();
    });

    TVoxlinServer Server("voxlin-server " VOXLIN_VERSION, Options);
    if (Parser.isSet(MaxPagesOption)) {
        if (!Positive(Parser.value(MaxPagesOption), Value))
            return Fail("invalid count '" + Parser.value(MaxPagesOption) + "' for --test-max-pages");
        Server.SetTestMaxPages(Value);
    }
    if (!Server.Open(Database, Cost)) {
        std::fprintf(stderr, "voxlin-server: cannot open the database %s: %s\n", qPrintable(Database),
                     qPrintable(Server.StoreError()));
        return 1;
    }
    QObject::connect(&Server, &TVoxlinServer::StoreFailed, &App, [](const QString& Reason) {
        std::fprintf(stderr, "voxlin-server: database error: %s (changes are rolled back until it can keep them)\n",
                     qPrintable(Reason));
    });
    if (!Server.Listen(Address, static_cast<quint16>(Port))) {
        std::fprintf(stderr, "voxlin-server: cannot listen on %s: %s\n",
                     qPrintable(Endpoint(Address, static_cast<quint16>(Port))), qPrintable(Server.ErrorString()));
        return 1;
    }
    std::printf("voxlin-server: listening on %s\n", qPrintable(Endpoint(Server.Address(), Server.Port())));
    std::fflush(stdout);
    const int Code = QCoreApplication::exec();
    // Everything accepted is committed and every connection is closed. The
    // process then ends without waiting for password hashes still running on
    // the pool: under a flood of logins each takes a large part of a second,
    // and the server must end within one.
    Server.Close();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(Code);
}
