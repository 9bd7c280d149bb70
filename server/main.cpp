// voxlin-server: a Voxlin server, and its admin's commands (TAdmin).
#include "TAdmin.h"
#include "TConfigFile.h"
#include "TLog.h"
#include "TPgLink.h"
#include "TServiceNotifier.h"
#include "TTlsContext.h"
#include "TVoxlinServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QHostAddress>
#include <QSocketNotifier>

#include <climits>
#include <tuple>
#include <utility>
#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {
// OnSignal writes to end 1 and the event loop reads end 0. Both are -1 until main makes the pair,
// which it does before it installs the handlers.
int SignalPipe[2] = {-1, -1};
// At namespace scope because Fail passes its messages through Locate, while main does the parsing.
TConfigFile Config(VOXLIN_CONFIG_PATH);

// Runs in signal context, where only async-signal-safe calls such as write are allowed; logging or
// quitting here could deadlock on a lock the interrupted code holds. It therefore just sends the
// signal's number as one byte, and the notifier in main acts on it from the event loop.
void OnSignal(int Signal)
{
    const char Byte = static_cast<char>(Signal);
    [[maybe_unused]] const ssize_t Written = ::write(SignalPipe[1], &Byte, 1);
}

// Every connection takes a descriptor; the usual soft limit of 1024 would
// cap the number of users far below what the server can carry.
void RaiseDescriptorLimit()
{
    rlimit Limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur >= Limit.rlim_max)
        return;
    // A process may raise its soft limit up to the hard one without privileges. Should it fail all
    // the same, the server runs on with the limit it has.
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
    // Setting these values also stops glibc from moving the mmap threshold by itself as blocks are
    // freed. The 64 MiB of a password hash stay above the 4 MiB threshold, so they are still
    // mapped apart from the heap.
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

// Returns the exit status, so that main can write "return Fail(...)". The 2 tells a setting that
// cannot be used from a certificate, database or listener that fails later, which ends the process
// with 1.
int Fail(const QString& Message)
{
    std::fprintf(stderr, "voxlin-server: %s\n", qPrintable(Config.Locate(Message)));
    return 2;
}

QString Endpoint(const QHostAddress& Address, quint16 Port)
{
    const QString Host = Address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + Address.toString() + "]"
                                                                              : Address.toString();
    return Host + ":" + QString::number(Port);
}

// Reads "RATE,BURST" (two positive numbers, BURST at least 1) into Rate and
// Burst; false when Text is not such a pair.
bool RateAndBurst(const QString& Text, double& Rate, double& Burst)
{
    const QStringList Parts = Text.split(',');
    bool RateOk = false, BurstOk = false;
    if (Parts.size() != 2)
        return false;
    Rate = Parts[0].toDouble(&RateOk);
    Burst = Parts[1].toDouble(&BurstOk);
    // "0.5,10" passes; "5" and "1,2,3" already failed on the number of parts, and "5,0.5" fails
    // here because its burst is below 1. The upper bounds also turn away "inf", and "nan" fails
    // each comparison. Rate and Burst have been overwritten by now even if the result is false, so
    // a caller must not go on with them.
    return RateOk && BurstOk && Rate > 0 && Burst >= 1 && Rate < 1e9 && Burst < 1e9;
}

// Reads Text as a whole number of at least 1 into Value; false when it is none.
bool Positive(const QString& Text, qint64& Value)
{
    bool Ok = false;
    Value = Text.toLongLong(&Ok);
    // Text too large for 64 bits clears Ok, so it is refused like text that is no number. Value is
    // overwritten in either case.
    return Ok && Value > 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Has to come before the server's options are parsed, since the check for positional arguments
    // below would reject a command word such as "account".
    if (TAdmin::IsCommand(argc, argv))
        return TAdmin::Main(argc, argv);
    // Qt's own Unix event dispatcher, which measured the lower latency under
    // load (the connections themselves are polled through one epoll set, see
    // TRouter). Setting QT_NO_GLIB (to empty text for GLib) overrides this.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Qt chooses its event dispatcher when the application starts, so QT_NO_GLIB must be in the
    // environment before this line.
    QCoreApplication App(argc, argv);
    QCoreApplication::setApplicationName("voxlin-server");
    QCoreApplication::setApplicationVersion(VOXLIN_VERSION);

    QCommandLineParser Parser;
    Parser.setApplicationDescription(
        "A Voxlin server: for trying the Voxlin client on this machine, or for a team.\n"
        "While registration is open, the first login of a user name creates that\n"
        "account with its password; while it is closed, accounts are made with\n"
        "'voxlin-server account add NAME'. Registration is open by default when\n"
        "every listening address is a loopback address (only this machine's users\n"
        "can reach the server), and closed by default otherwise. Every new account\n"
        "has the group \"online\" holding the contact \"echo\", who answers every\n"
        "message. Accounts, rosters and messages kept for users\n"
        "who are not connected are stored in a database file (see --database) and\n"
        "survive a restart. The server runs until SIGINT or SIGTERM.");
    Parser.addHelpOption();
    Parser.addVersionOption();
    const QCommandLineOption ListenOption("listen", "Listen on the IP address <ADDRESS> (default 127.0.0.1).",
                                          "ADDRESS", "127.0.0.1");
    const QCommandLineOption PortOption("port", "Listen on TCP port <N> (default 5222; 0 takes a free port; off: TLS only).", "N",
                                        "5222");
    const QCommandLineOption DatabaseOption(
        "database",
        "Keep accounts, rosters and messages in the SQLite file <PATH> (default " + TStore::DefaultPath() +
            "), or in the PostgreSQL database of the connection URI (postgresql://USER@HOST:PORT/DB) or key=value "
            "string <PATH>, which several nodes may share; its password comes from PGPASSFILE or ~/.pgpass.",
        "PATH");
    const QCommandLineOption NodeOption(
        "node", "Call this node <NAME> among the nodes sharing a PostgreSQL database (default: the host name, ':' and "
                "the port).",
        "NAME");
    const QCommandLineOption PgPollOption(
        "test-pg-poll",
        "Read the users' kept mail from PostgreSQL every <MS> milliseconds (default 2000; meant for tests).", "MS");
    const QCommandLineOption RegistrationOption(
        "registration",
        "Whether the first login of a new name makes its account: open or closed (default: open when every "
        "listening address is a loopback address, closed otherwise).",
        "open|closed");
    const QCommandLineOption LogLevelOption(
        "log-level",
        "Log events of <LEVEL> and above to standard error, one line each: error, warning, info (the default) or "
        "debug. Under the journal the lines carry its priority prefixes.",
        "LEVEL", "info");
    const QCommandLineOption MetricsOption(
        "metrics",
        "Serve metrics in the OpenMetrics text format at http://<ADDRESS:PORT>/metrics (off unless given; the "
        "address is 127.0.0.1 when only :PORT is given).",
        "ADDRESS:PORT");
    using TLimits = TAddressLimits;
    const QCommandLineOption LimitLoopbackOption(
        "limit-loopback", "Apply the limits per source address to loopback addresses too (exempt by default).");
    // The defaults in these help texts are taken from the constants of TAddressLimits, so the help
    // follows when one of them changes.
    const QCommandLineOption LimitOpenOption(
        "limit-open",
        "Per source address, at most <N> connections open at once (default " + QString::number(TLimits::MaxOpen) + ").",
        "N");
    const QCommandLineOption LimitWaitingOption(
        "limit-waiting",
        "Per source address, at most <N> connections waiting for their login (default " +
            QString::number(TLimits::MaxWaiting) + ").",
        "N");
    const QCommandLineOption LimitConnectionsOption(
        "limit-connections",
        QString("Per source address, new connections at <RATE> a second with bursts of <BURST> (default %1,%2).")
            .arg(TLimits::ConnectionsPerSecond)
            .arg(TLimits::ConnectionBurst),
        "RATE,BURST");
    const QCommandLineOption LimitLoginsOption(
        "limit-logins",
        QString("Per source address, logins at <RATE> a minute with bursts of <BURST> (default %1,%2).")
            .arg(TLimits::LoginsPerMinute)
            .arg(TLimits::LoginBurst),
        "RATE,BURST");
    const QCommandLineOption LimitCreationsOption(
        "limit-creations",
        QString("Per source address, new accounts at <RATE> an hour with bursts of <BURST> (default %1,%2).")
            .arg(TLimits::CreationsPerHour)
            .arg(TLimits::CreationBurst),
        "RATE,BURST");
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
    // TLS: a second listener, on its own port.
    const QCommandLineOption TlsPortOption(
        "tls-port", "Listen for TLS connections on TCP port <N> (default 5223 when a certificate is given).", "N");
    const QCommandLineOption TlsCertOption(
        "tls-cert", "The server's certificate in PEM, the chain after it, at <FILE> (TLS is on with it).", "FILE");
    const QCommandLineOption TlsKeyOption(
        "tls-key", "The certificate's private key in PEM, unencrypted and readable by its owner only, at <FILE>.",
        "FILE");
    const QCommandLineOption HandshakeTimeoutOption(
        "test-handshake-timeout",
        "Close TLS connections whose handshake has not finished within <MS> milliseconds (default 10000; meant for "
        "tests).",
        "MS");
    const QCommandLineOption MaxPagesOption(
        "test-max-pages", "Let the database grow to at most <N> pages (meant for tests that fill it).", "N");
    // An option has to be added before Config.Parse runs: the parser rejects names it was not
    // given, and isSet and value work only for those it knows.
    Parser.addOption(MaxPagesOption);
    Parser.addOption(ListenOption);
    Parser.addOption(PortOption);
    Parser.addOptions({TlsPortOption, TlsCertOption, TlsKeyOption, HandshakeTimeoutOption});
    Parser.addOption(LoginTimeoutOption);
    Parser.addOption(ElementTimeoutOption);
    Parser.addOption(BudgetOption);
    Parser.addOption(SilentTimeoutOption);
    Parser.addOption(DatabaseOption);
    Parser.addOption(NodeOption);
    Parser.addOption(PgPollOption);
    Parser.addOption(RegistrationOption);
    Parser.addOption(LogLevelOption);
    Parser.addOption(MetricsOption);
    for (const QCommandLineOption* O : {&LimitLoopbackOption, &LimitOpenOption, &LimitWaitingOption,
                                        &LimitConnectionsOption, &LimitLoginsOption, &LimitCreationsOption})
        Parser.addOption(*O);
    Parser.addOption(MemoryOption);
    Parser.addOption(TestHashOption);

    if (!Config.Parse(Parser, QCoreApplication::arguments()))
        return Fail(Config.ErrorText());
    // QCommandLineParser answers --help and --version by itself only in process(); with the
    // parsing done through Config they are handled here. Both calls end the process.
    if (Parser.isSet("help"))
        Parser.showHelp(0);
    if (Parser.isSet("version"))
        Parser.showVersion();
    if (!Parser.positionalArguments().isEmpty())
        return Fail("unexpected argument '" + Parser.positionalArguments().first() + "'");

    const QString ListenText = Parser.value(ListenOption);
    QHostAddress Address;
    // The one host name accepted, taken as 127.0.0.1. Anything else must be a numeric address, as
    // setAddress looks up no names.
    if (ListenText == "localhost")
        Address = QHostAddress(QHostAddress::LocalHost);
    else if (!Address.setAddress(ListenText))
        return Fail("invalid address '" + ListenText + "' for --listen (expected an IP address)");
    bool PortOk = false;
    const bool PlainOff = QStringList{"off", "no", "none"}.contains(Parser.value(PortOption).toLower());
    const uint Port = PlainOff ? 0 : Parser.value(PortOption).toUInt(&PortOk);
    // toUInt accepts 32-bit numbers, so the range needs its own test: 70000 parses, and the later
    // cast to quint16 would make it port 4464. "-1" and "http" already fail in PortOk.
    if (!PlainOff && (!PortOk || Port > 65535))
        return Fail("invalid port '" + Parser.value(PortOption) + "' for --port (expected 0 to 65535, or off)");
    // Either file alone turns TLS on, so that the next check can report the other as lacking. If
    // both were required here, a forgotten key would start the server without TLS and without a
    // word.
    const bool TlsOn = Parser.isSet(TlsCertOption) || Parser.isSet(TlsKeyOption);
    if (TlsOn && (!Parser.isSet(TlsCertOption) || !Parser.isSet(TlsKeyOption)))
        return Fail("--tls-cert and --tls-key go together");
    if (Parser.isSet(TlsPortOption) && !TlsOn)
        return Fail("--tls-port needs --tls-cert and --tls-key");
    if (PlainOff && !TlsOn)
        return Fail("--port off leaves no listener without --tls-cert and --tls-key");
    // PortOk is used a second time here. It is assigned only when --tls-port is given, so the
    // check below asks for that first.
    const uint TlsPort = Parser.isSet(TlsPortOption) ? Parser.value(TlsPortOption).toUInt(&PortOk) : 5223;
    if (Parser.isSet(TlsPortOption) && (!PortOk || TlsPort > 65535))
        return Fail("invalid port '" + Parser.value(TlsPortOption) + "' for --tls-port (expected 0 to 65535)");

    if (Parser.isSet(DatabaseOption) && Parser.isSet(MemoryOption))
        return Fail("--database and --memory exclude each other");
    if (Parser.isSet(DatabaseOption) && Parser.value(DatabaseOption).isEmpty())
        return Fail("empty path for --database");
    // With neither option given, the store is the default file, never memory.
    const QString Database = Parser.isSet(MemoryOption)     ? TStore::MemoryPath
                             : Parser.isSet(DatabaseOption) ? Parser.value(DatabaseOption)
                                                            : TStore::DefaultPath();
    // The same test by which the server's constructor chooses its backend, so the choice between
    // OpenShared and Open below agrees with the store that was made.
    const bool Shared = TVoxlinServer::IsPostgres(Database);
    if (Shared) {
        QString Error;
        if (!TPgLink::Check(Database.toStdString(), Error))
            return Fail("invalid --database: " + Error);
        // A password handed over by systemd (LoadCredential=pgpass:...).
        const QString Credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
        // A PGPASSFILE already in the environment wins over the credential. libpq looks at the
        // variable as it connects, so it is set before the server and its links exist.
        if (!qEnvironmentVariableIsSet("PGPASSFILE") && !Credentials.isEmpty() &&
            QFileInfo::exists(Credentials + "/pgpass"))
            qputenv("PGPASSFILE", QFile::encodeName(Credentials + "/pgpass"));
    } else if (Parser.isSet(NodeOption)) {
        // Refused rather than ignored, because a node's name has a use only among nodes sharing
        // one database.
        return Fail("--node needs a PostgreSQL --database");
    }
    if (Parser.isSet(NodeOption) && (Parser.value(NodeOption).isEmpty() || Parser.value(NodeOption).contains('/')))
        return Fail("invalid name '" + Parser.value(NodeOption) + "' for --node (expected a name without '/')");
    const std::string Node = Parser.isSet(NodeOption)
                                 ? Parser.value(NodeOption).toStdString()
                                 : (QSysInfo::machineHostName() + ":" + QString::number(Port)).toStdString();
    TDirectory::TRegistration Registration = TVoxlinServer::DefaultRegistration({Address});
    if (Parser.isSet(RegistrationOption)) {
        const QString Text = Parser.value(RegistrationOption);
        if (Text != "open" && Text != "closed")
            return Fail("invalid value '" + Text + "' for --registration (expected open or closed)");
        Registration = Text == "open" ? TDirectory::TRegistration::Open : TDirectory::TRegistration::Closed;
    }
    TAddressLimits::TOptions Limits;
    Limits.LimitLoopback = Parser.isSet(LimitLoopbackOption);
    // Pairs each option with the field of Limits it fills. The pairs hold pointers, so the
    // assignment through Count reaches Limits itself; an option not given leaves the field's
    // default alone.
    for (auto [Option, Count] : {std::pair{&LimitOpenOption, &Limits.MaxOpen}, {&LimitWaitingOption, &Limits.MaxWaiting}})
        if (Parser.isSet(*Option)) {
            qint64 Number = 0;
            if (!Positive(Parser.value(*Option), Number))
                return Fail("invalid number '" + Parser.value(*Option) + "' for --" + Option->names().first());
            *Count = static_cast<std::size_t>(Number);
        }
    // The && order matters: RateAndBurst runs only for options that were given and writes straight
    // into Limits. A malformed pair may leave one of the two fields changed, which is why main
    // stops there.
    for (auto [Option, Rate, Burst] :
         {std::tuple{&LimitConnectionsOption, &Limits.ConnectionsPerSecond, &Limits.ConnectionBurst},
          {&LimitLoginsOption, &Limits.LoginsPerMinute, &Limits.LoginBurst},
          {&LimitCreationsOption, &Limits.CreationsPerHour, &Limits.CreationBurst}})
        if (Parser.isSet(*Option) && !RateAndBurst(Parser.value(*Option), *Rate, *Burst))
            return Fail("invalid rate '" + Parser.value(*Option) + "' for --" + Option->names().first() +
                        " (expected RATE,BURST)");

    QHostAddress MetricsAddress(QHostAddress::LocalHost);
    uint MetricsPort = 0;
    if (Parser.isSet(MetricsOption)) {
        const QString Text = Parser.value(MetricsOption);
        // The last colon separates the port, as an IPv6 address has colons of its own.
        // "[::1]:9100" gives the host ::1, once its brackets are removed, and port 9100; ":9100"
        // gives an empty host, and MetricsAddress stays at the loopback address it began with.
        const qsizetype Colon = Text.lastIndexOf(':');
        QString Host = Colon < 0 ? QString() : Text.left(Colon);
        if (Host.startsWith('[') && Host.endsWith(']'))
            Host = Host.mid(1, Host.size() - 2);
        bool Ok = Colon >= 0;
        MetricsPort = Text.mid(Colon + 1).toUInt(&Ok);
        // Colon is tested again because toUInt has overwritten Ok: for "9100" without a colon,
        // mid(0) is the whole text and parses as a valid port.
        if (Colon < 0 || !Ok || MetricsPort > 65535 || (!Host.isEmpty() && !MetricsAddress.setAddress(Host)))
            return Fail("invalid address '" + Text + "' for --metrics (expected ADDRESS:PORT)");
    }

    TLog::TLevel Level = TLog::TLevel::Info;
    if (!TLog::Parse(Parser.value(LogLevelOption).toStdString(), Level))
        return Fail("invalid level '" + Parser.value(LogLevelOption) +
                    "' for --log-level (expected error, warning, info or debug)");
    // Set before the server is made, so that its first messages already obey the level.
    TLog::SetLevel(Level);
    const TPasswords::TCost Cost =
        Parser.isSet(TestHashOption) ? TPasswords::TCost::TestsOnly : TPasswords::TCost::Interactive;

    TRouter::TOptions Options;
    qint64 Value = 0;
    // The test-only time-outs, each a whole number of milliseconds.
    const std::pair<const QCommandLineOption*, int*> TimeOptions[] = {
        {&LoginTimeoutOption, &Options.LoginTimeoutMs},
        {&ElementTimeoutOption, &Options.ElementTimeoutMs},
        {&HandshakeTimeoutOption, &Options.HandshakeTimeoutMs},
        {&SilentTimeoutOption, &Options.SilentTimeoutMs},
    };
    // The fields are int while Value has 64 bits, hence the test against INT_MAX: 3000000000 is a
    // valid qint64 but would not survive the cast. A time-out that is not given keeps the default
    // of TRouter::TOptions.
    for (const auto& [Option, Ms] : TimeOptions) {
        if (!Parser.isSet(*Option))
            continue;
        if (!Positive(Parser.value(*Option), Value) || Value > INT_MAX)
            return Fail("invalid time '" + Parser.value(*Option) + "' for --" + Option->names().first());
        *Ms = static_cast<int>(Value);
    }
    if (Parser.isSet(BudgetOption)) {
        if (!Positive(Parser.value(BudgetOption), Value))
            return Fail("invalid size '" + Parser.value(BudgetOption) + "' for --test-total-budget");
        Options.MaxTotalBytes = static_cast<std::size_t>(Value);
    }

    // A pair that cannot be used stops the start, before anything is opened.
    TTlsContext Tls;
    // Without TLS the context stays unloaded. It exists all the same, because the signal handling
    // below refers to it and asks Loaded.
    if (TlsOn && !Tls.Load(Parser.value(TlsCertOption).toStdString(), Parser.value(TlsKeyOption).toStdString())) {
        std::fprintf(stderr, "voxlin-server: %s\n", Tls.ErrorString().c_str());
        return 1;
    }

    // OpenSSL writes to its sockets with write(): a closed peer must not end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    TuneHeap();
    // Made before the handlers are installed, so OnSignal never writes to descriptor -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0)
        return Fail("cannot set up signal handling");
    struct sigaction Action = {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    // SA_RESTART lets system calls that can be restarted go on after the handler, rather than fail
    // with EINTR in code that does not expect it.
    Action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    // Installed without TLS too: the default action of SIGHUP would end the process, whereas here
    // it is read and passed over.
    sigaction(SIGHUP, &Action, nullptr);
    QSocketNotifier SignalNotifier(SignalPipe[0], QSocketNotifier::Read);
    TServiceNotifier Notifier;
    // The second half of the signal path. It runs as ordinary code on the event loop, so it may
    // log, load files and quit. Tls and Notifier are captured by reference and live in main's
    // frame for as long as the loop runs.
    QObject::connect(&SignalNotifier, &QSocketNotifier::activated, &App, [&Tls, &Notifier] {
        char Byte = 0;
        // Takes one byte for each activation. With two signals waiting, the notifier fires again
        // for the second, so none is merged into another.
        [[maybe_unused]] const ssize_t Read = ::read(SignalPipe[0], &Byte, 1);
        if (Byte != SIGHUP) {
            Notifier.Stopping();
            TLog::Info(std::string("stopping on ") + (Byte == SIGINT ? "SIGINT" : "SIGTERM"));
            // Ends whichever event loop is running: the one that serves at the end of main, or the
            // one that waits for PostgreSQL to open.
            QCoreApplication::quit();
            return;
        }
        // SIGHUP: new connections take the renewed pair; open ones keep theirs.
        if (!Tls.Loaded())
            return;
        if (Tls.Reload()) {
            TLog::Info("reloaded the TLS certificate and key");
            std::printf("voxlin-server: reloaded the TLS certificate and key\n");
        } else {
            TLog::Warning("TLS reload failed, the current certificate and key stay: " + Tls.ErrorString());
        }
        // Standard output is buffered in blocks when it goes to a file or pipe, and the line would
        // otherwise wait there.
        std::fflush(stdout);
    });

    // Declared after Tls, so that on an early return it is destroyed first; it keeps a pointer to
    // that context once ListenTls has been called.
    TVoxlinServer Server("voxlin-server " VOXLIN_VERSION, Options, Database, Node);
    // Registration and limits are set before any listener opens, so the first connection is
    // already judged by them.
    Server.SetRegistration(Registration);
    Server.SetLimits(Limits);
    // Goes before the store is opened, and so does the poll interval below. Each affects one kind
    // of store: with the other, the setter does nothing.
    if (Parser.isSet(MaxPagesOption)) {
        if (!Positive(Parser.value(MaxPagesOption), Value))
            return Fail("invalid count '" + Parser.value(MaxPagesOption) + "' for --test-max-pages");
        Server.SetTestMaxPages(Value);
    }
    if (Parser.isSet(PgPollOption)) {
        if (!Positive(Parser.value(PgPollOption), Value) || Value > INT_MAX)
            return Fail("invalid time '" + Parser.value(PgPollOption) + "' for --test-pg-poll");
        Server.SetTestPollMs(static_cast<int>(Value));
    }
    // A connection string never holds a password (TPgLink::Check).
    const QString Shown = Database;
    if (Shared) {
        // The event loop runs while the store opens; nothing listens before.
        int Opened = -1;
        // Keeps the console to one "cannot reach" line however often the error changes while the
        // server waits. A refusal is still printed after it, as that test comes first.
        bool Told = false;
        Server.OpenShared(
            Cost,
            [&Told, &Opened, &Shown](const QString& Error) {
                if (TVoxlinServer::Refused(Error)) {
                    std::fprintf(stderr, "voxlin-server: the database %s refused the connection: %s\n",
                                 qPrintable(Shown), qPrintable(Error.simplified()));
                    // Opened tells the code after the loop what happened: -1 still waiting, 0
                    // failed, 1 open. It is set along with the exit because exit() has no effect
                    // while no loop is running.
                    Opened = 0;
                    QCoreApplication::exit(1);
                    return;
                }
                if (!Told)
                    std::fprintf(stderr, "voxlin-server: cannot reach the database %s yet (%s); trying again\n",
                                 qPrintable(Shown), qPrintable(Error.simplified()));
                Told = true;
            },
            [&Opened](bool Ok) {
                Opened = Ok ? 1 : 0;
                QCoreApplication::exit(Ok ? 0 : 1);
            });
        // The callbacks may already have run inside OpenShared. Their exit() would then have been
        // lost, and exec would wait for an end that does not come again.
        if (Opened < 0)
            QCoreApplication::exec();
        // Also reached when a signal quit the loop while the database was still awaited: Opened is
        // then -1, and the process ends with 1. StoreError may be empty, for one after a refusal
        // that was printed above, and then nothing is added.
        if (Opened != 1) {
            if (!Server.StoreError().isEmpty())
                std::fprintf(stderr, "voxlin-server: cannot open the database %s: %s\n", qPrintable(Shown),
                             qPrintable(Server.StoreError()));
            std::fflush(stderr);
            ::_exit(1);
        }
    } else if (!Server.Open(Database, Cost)) {
        std::fprintf(stderr, "voxlin-server: cannot open the database %s: %s\n", qPrintable(Database),
                     qPrintable(Server.StoreError()));
        return 1;
    }
    // Only logs: a failed batch does not stop the server.
    QObject::connect(&Server, &TVoxlinServer::StoreFailed, &App, [](const QString& Reason) {
        TLog::Error("database error: " + Reason.toStdString() + " (changes are rolled back until it can keep them)");
    });
    // Comes after the accounts are loaded, as a login taken earlier would find none of them. An
    // error in either listener ends the start, and Server's destructor closes what was opened.
    if (!PlainOff && !Server.Listen(Address, static_cast<quint16>(Port))) {
        std::fprintf(stderr, "voxlin-server: cannot listen on %s: %s\n",
                     qPrintable(Endpoint(Address, static_cast<quint16>(Port))), qPrintable(Server.ErrorString()));
        return 1;
    }
    if (TlsOn && !Server.ListenTls(Address, static_cast<quint16>(TlsPort), Tls)) {
        std::fprintf(stderr, "voxlin-server: cannot listen on %s: %s\n",
                     qPrintable(Endpoint(Address, static_cast<quint16>(TlsPort))), qPrintable(Server.TlsErrorString()));
        return 1;
    }
    QStringList Endpoints;
    // Asks the listener for its port rather than repeating the option: with --port 0 the system
    // has chosen one, and this is where it becomes known. The TLS port is read back in the same
    // way.
    if (!PlainOff)
        Endpoints << Endpoint(Server.Address(), Server.Port());
    if (TlsOn)
        Endpoints << Endpoint(Address, Server.TlsPort()) + " (TLS)";
    const QString Listening = Endpoints.join(", ");
    TLog::Info("voxlin-server " VOXLIN_VERSION " started: database " + Database.toStdString() +
               (Shared ? ", node " + Node : std::string()) + ", registration " +
               (Registration == TDirectory::TRegistration::Open ? "open" : "closed"));
    TLog::Info("listening on " + Listening.toStdString());
    for (const QString& Listened : Endpoints)
        std::printf("voxlin-server: listening on %s\n", qPrintable(Listened));
    std::fflush(stdout);
    if (Parser.isSet(MetricsOption)) {
        // Started after the listeners, so a metrics address that cannot be used stops a server
        // that was already listening; the return runs Close through the destructor.
        if (!Server.ServeMetrics(MetricsAddress, static_cast<quint16>(MetricsPort))) {
            std::fprintf(stderr, "voxlin-server: cannot serve metrics on %s: %s\n",
                         qPrintable(Endpoint(MetricsAddress, static_cast<quint16>(MetricsPort))),
                         qPrintable(Server.MetricsError()));
            return 1;
        }
        // Read back from the server for the same reason as the ports above: port 0 is accepted for
        // --metrics too.
        const QString Metrics = Endpoint(Server.MetricsAddress(), Server.MetricsPort());
        TLog::Info("metrics on http://" + Metrics.toStdString() + "/metrics");
        std::printf("voxlin-server: metrics on http://%s/metrics\n", qPrintable(Metrics));
        std::fflush(stdout);
    }
    // Sent last, when the database is open and the listeners and metrics asked for are up, so that
    // whatever waits for readiness can connect at once.
    Notifier.Ready("listening on " + Listening.toStdString());
    const int Code = QCoreApplication::exec();
    // Everything accepted is committed and every connection is closed. The
    // process then ends without waiting for password hashes still running on
    // the pool: under a flood of logins each takes a large part of a second,
    // and the server must end within one.
    Server.Close();
    TLog::Info(Code == 0 ? "stopped" : "stopped on a database error");
    // _exit runs no destructors and does not flush stdio, so the log and both streams are emptied
    // by hand. It is also why Close is called explicitly: the server's destructor does not run on
    // this path.
    TLog::Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(Code);
}
