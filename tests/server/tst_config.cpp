// The configuration file: its lines read into a parser of the server's kind
// of options, then the real server with the packaged file and with bad ones.
#include "TConfigFile.h"

#include <QCommandLineParser>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Listen and port take values with defaults, memory is a switch.
struct TParser {
    // Every call of Parse in these tests gets a TParser of its own, so values set by one run
    // cannot show up in the next.
    QCommandLineParser Parser;
    TParser()
    {
        // The help row of lines_data needs this: help must be an option the parser knows, so that
        // it is refused as not settable and not as unknown. No config option is added here
        // although the cases pass --config, so dealing with that one is left to TConfigFile.
        Parser.addHelpOption();
        Parser.addVersionOption();
        Parser.addOption({"listen", "Address.", "ADDRESS", "127.0.0.1"});
        Parser.addOption({"port", "Port.", "N", "5222"});
        Parser.addOption({"memory", "In memory."});
    }
};

// Truncating matters because paths are written more than once, and a longer earlier text would
// leave its tail behind. Empty text gives 0 == 0 and counts as written. The file is closed when
// File goes out of scope, so a reader started afterwards finds the whole text.
bool Write(const QString& Path, const QByteArray& Text)
{
    QFile File(Path);
    return File.open(QIODevice::WriteOnly | QIODevice::Truncate) && File.write(Text) == Text.size();
}

// The options of the server's --help, long names only.
QStringList ServerOptions()
{
    QProcess P;
    P.start(VOXLIN_SERVER_PATH, {"--help"});
    // A server that does not start or finish gives an empty list; the caller has to check for
    // that.
    if (!P.waitForFinished(20000))
        return {};
    QStringList Names;
    // Matches an indented line that starts with an option, with or without a one-letter form
    // before it: "  -v, --version  Displays..." gives "version" and "  --port <N>" gives "port".
    // Wrapped description lines do not match.
    const QRegularExpression Option("^\\s+(?:-\\w, )?--([a-z0-9-]+)");
    for (const QString& Line : QString::fromUtf8(P.readAllStandardOutput()).split('\n'))
        if (const QRegularExpressionMatch M = Option.match(Line); M.hasMatch())
            Names << M.captured(1);
    return Names;
}
} // namespace

class TConfigTest : public QObject {
    Q_OBJECT
private slots:
    // When this fails, Qt Test runs none of the other tests, which all write into Dir.
    void initTestCase() { QVERIFY(Dir.isValid()); }
    void lines_data();
    void lines();
    void whichFile();
    void locate();
    void packagedFileListsEveryOption();
    void serverTakesThePackagedDefaults();
    void serverRefusesBadValue();

private:
    // Shared by the tests, which keep apart by file name. absent.conf and missing.conf must never
    // be written: cases rely on their not existing. The directory is removed with the test object.
    QTemporaryDir Dir;
};

void TConfigTest::lines_data()
{
    // Rows are filled in the order of these columns, and lines() fetches them by name, so a change
    // here has to be made in both.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("arguments");
    // Empty when the file is taken; "%1" stands for the file's path.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("memory");

    const QStringList None;
    QTest::newRow("empty file") << QByteArray() << None << "" << "127.0.0.1" << "5222" << false;
    QTest::newRow("comments and blanks")
        << QByteArray("# a comment\n\n   # indented comment\n\t \nport = 6000\n") << None << "" << "127.0.0.1"
        << "6000" << false;
    // Blanks on both sides of the key and the value go, and so does the carriage return: the first
    // line yields listen and "::1".
    QTest::newRow("spaces, tabs, CRLF, no final newline")
        << QByteArray("  listen\t=  ::1 \r\nport=7") << None << "" << "::1" << "7" << false;
    // Only the first '=' splits the line, and '#' opens a comment only at the start of a line.
    QTest::newRow("a '#' or '=' inside a value is kept")
        << QByteArray("listen = a#b=c\n") << None << "" << "a#b=c" << "5222" << false;
    QTest::newRow("switch true") << QByteArray("memory = true\n") << None << "" << "127.0.0.1" << "5222" << true;
    QTest::newRow("switch false") << QByteArray("memory = false\n") << None << "" << "127.0.0.1" << "5222" << false;
    // The two sources are merged option by option: port comes from the command line, while listen
    // still comes from the file.
    QTest::newRow("command line wins")
        << QByteArray("port = 6000\nlisten = ::1\n") << QStringList{"--port", "7000"} << "" << "::1" << "7000" << false;
    QTest::newRow("command line switch wins over false")
        << QByteArray("memory = false\n") << QStringList{"--memory"} << "" << "127.0.0.1" << "5222" << true;

    // Adds a row whose file must be refused. The listen, port and memory columns are mere fillers,
    // since lines() returns before it reads them.
    auto Refused = [](const char* Name, const QByteArray& Text, const QString& Error, QStringList Args = {}) {
        QTest::newRow(Name) << Text << Args << Error << "" << "" << false;
    };
    Refused("unknown key", "port = 1\nprot = 2\n", "%1:2: unknown option 'prot'");
    Refused("short name", "p = 1\n", "%1:1: unknown option 'p'");
    Refused("dashes", "--port = 1\n", "%1:1: unknown option '--port'");
    Refused("key given twice", "port = 1\n\nport = 2\n", "%1:3: 'port' is already set on line 1");
    Refused("switch with another word", "memory = yes\n", "%1:1: 'memory' takes true or false, not 'yes'");
    Refused("empty value", "port =\n", "%1:1: 'port' needs a value");
    Refused("no '='", "# fine\nport 5222\n", "%1:2: expected 'key = value', not 'port 5222'");
    Refused("no key", "= 5222\n", "%1:1: no option name before '='");
    Refused("help", "help = true\n", "%1:1: 'help' cannot be set in a configuration file");
    Refused("config in the file", "config = /etc/other.conf\n", "%1:1: 'config' cannot be set in a configuration file");
    Refused("not UTF-8", "listen = \xff\xfe\n", "%1:1: not UTF-8 text");
    // A line is checked even when the command line sets its option.
    Refused("bad line under a command-line option", "port =\n", "%1:1: 'port' needs a value", {"--port", "1"});
}

void TConfigTest::lines()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const QString Path = Dir.filePath("lines.conf");
    QVERIFY(Write(Path, text));
    TParser P;
    TConfigFile Config(Dir.filePath("absent.conf"));
    const bool Ok = Config.Parse(P.Parser, QStringList{"voxlin-server", "--config", Path} + arguments);
    // Compared before the result, so that a failure shows the message. An empty error skips arg(),
    // which would warn about a missing %1.
    QCOMPARE(Config.ErrorText(), error.isEmpty() ? QString() : error.arg(Path));
    QCOMPARE(Ok, error.isEmpty());
    if (!Ok)
        return;
    QTEST(P.Parser.value("listen"), "listen");
    QTEST(P.Parser.value("port"), "port");
    QTEST(P.Parser.isSet("memory"), "memory");
    // The path given after --config must not be left over as a positional argument.
    QVERIFY(P.Parser.positionalArguments().isEmpty());
}

void TConfigTest::whichFile()
{
    const QString Default = Dir.filePath("default.conf");
    const QString Other = Dir.filePath("other.conf");
    // The first four blocks need the default file to be absent; it is written only after them, so
    // their order matters.
    QFile::remove(Default);
    {
        // No file at the default path: the command line alone.
        TParser P;
        TConfigFile Config(Default);
        QVERIFY(Config.Parse(P.Parser, {"voxlin-server", "--port", "1", "extra"}));
        QCOMPARE(Config.Path(), QString());
        QCOMPARE(P.Parser.value("port"), "1");
        QCOMPARE(P.Parser.positionalArguments(), QStringList{"extra"});
    }
    {
        TParser P;
        TConfigFile Config(Default);
        // Unlike the default file, a file named by --config has to exist.
        QVERIFY(!Config.Parse(P.Parser, {"voxlin-server", "--config", Dir.filePath("missing.conf")}));
        QVERIFY2(Config.ErrorText().startsWith("cannot read " + Dir.filePath("missing.conf") + ": "),
                 qPrintable(Config.ErrorText()));
    }
    {
        TParser P;
        TConfigFile Config(Default);
        QVERIFY(!Config.Parse(P.Parser, {"voxlin-server", "--config="}));
        QCOMPARE(Config.ErrorText(), "empty path for --config");
    }
    {
        TParser P;
        TConfigFile Config(Default);
        QVERIFY(!Config.Parse(P.Parser, {"voxlin-server", "--bogus"}));
        QCOMPARE(Config.ErrorText(), P.Parser.errorText());
    }
    // Different ports tell which file was read: 2 means the default one, 3 the one named.
    QVERIFY(Write(Default, "port = 2\n"));
    QVERIFY(Write(Other, "port = 3\n"));
    {
        TParser P;
        TConfigFile Config(Default);
        QVERIFY(Config.Parse(P.Parser, {"voxlin-server"}));
        QCOMPARE(Config.Path(), Default);
        QCOMPARE(P.Parser.value("port"), "2");
    }
    {
        // --config names another file, and the default one is not read.
        TParser P;
        TConfigFile Config(Default);
        QVERIFY(Config.Parse(P.Parser, {"voxlin-server", "--config", Other}));
        QCOMPARE(Config.Path(), Other);
        QCOMPARE(P.Parser.value("port"), "3");
    }
    {
        // One long comment line that, with its newline, is exactly MaxFileBytes long is still
        // taken; one byte more is refused. The message below spells the limit out, so it changes
        // with the constant.
        QVERIFY(Write(Other, QByteArray(TConfigFile::MaxFileBytes - 1, '#') + "\n"));
        TParser P;
        TConfigFile Config(Default);
        QVERIFY(Config.Parse(P.Parser, {"voxlin-server", "--config", Other}));
        QVERIFY(Write(Other, QByteArray(TConfigFile::MaxFileBytes, '#') + "\n"));
        TParser Again;
        QVERIFY(!Config.Parse(Again.Parser, {"voxlin-server", "--config", Other}));
        QCOMPARE(Config.ErrorText(), "cannot read " + Other + ": larger than 1048576 bytes");
    }
}

void TConfigTest::locate()
{
    const QString Path = Dir.filePath("locate.conf");
    QVERIFY(Write(Path, "# options\nlisten = nowhere\nport = 99999\n"));
    TParser P;
    TConfigFile Config(Dir.filePath("absent.conf"));
    QVERIFY(Config.Parse(P.Parser, {"voxlin-server", "--config", Path, "--memory"}));
    QCOMPARE(Config.Locate("invalid port '99999' for --port (expected 0 to 65535)"),
             Path + ":3: invalid port '99999' for --port (expected 0 to 65535)");
    // The first option named that came from the file.
    QCOMPARE(Config.Locate("--memory, --port and --listen"), Path + ":3: --memory, --port and --listen");
    // A longer name that only begins like a file's option, an option from the
    // command line, and no option at all.
    QCOMPARE(Config.Locate("bad --port-range"), "bad --port-range");
    QCOMPARE(Config.Locate("bad --memory"), "bad --memory");
    QCOMPARE(Config.Locate("cannot set up signal handling"), "cannot set up signal handling");
}

void TConfigTest::packagedFileListsEveryOption()
{
    QFile File(VOXLIN_PACKAGED_CONFIG);
    QVERIFY(File.open(QIODevice::ReadOnly));
    const QString Text = QString::fromUtf8(File.readAll());
    const QStringList Options = ServerOptions();
    // Without this check an empty list from ServerOptions would let the loop pass with nothing
    // tested.
    QVERIFY(Options.contains("listen") && Options.contains("config"));
    for (const QString& Name : Options) {
        if (Name == "help" || Name == "help-all" || Name == "version" || Name == "config")
            continue;
        // Accepts "#port = 5222" and a bare "#port =", but not "# port = 5222". The " =" right
        // after the name keeps a longer option name from matching.
        QVERIFY2(Text.contains(QRegularExpression("^#" + Name + " =( \\S|$)", QRegularExpression::MultilineOption)),
                 qPrintable("the packaged configuration file lists no '#" + Name + " = DEFAULT'"));
    }
}

// Every commented default of the packaged file (options without one, such as
// the TLS pair, are listed with an empty value), made active, is a value the
// server takes; the database named there is overridden from the command line.
void TConfigTest::serverTakesThePackagedDefaults()
{
    QFile File(VOXLIN_PACKAGED_CONFIG);
    QVERIFY(File.open(QIODevice::ReadOnly));
    QString Text = QString::fromUtf8(File.readAll());
    // Turns "#port = 5222" into "port = 5222". Lines with an empty value stay comments, as the
    // parser refuses an empty value, and so does prose with a space after the '#'.
    Text.replace(QRegularExpression("^#([a-z0-9-]+ = \\S)", QRegularExpression::MultilineOption), "\\1");
    const QString Path = Dir.filePath("active.conf");
    QVERIFY(Write(Path, Text.toUtf8()));

    QProcess Server;
    // Port 0 lets the system pick a free port, so the test cannot clash with a running server; the
    // pattern below therefore takes any port number.
    Server.start(VOXLIN_SERVER_PATH, {"--config", Path, "--database", Dir.filePath("voxlin.db"), "--port", "0"});
    QVERIFY(Server.waitForStarted());
    QVERIFY(Server.waitForReadyRead(20000));
    const QString Line = QString::fromUtf8(Server.readLine()).trimmed();
    QVERIFY2(QRegularExpression("^voxlin-server: listening on 127\\.0\\.0\\.1:\\d+$").match(Line).hasMatch(),
             qPrintable(Line + QString::fromUtf8(Server.readAllStandardError())));
    // On Unix this sends SIGTERM, and the exit code checked below shows that the server ends in
    // good order on it.
    Server.terminate();
    QVERIFY(Server.waitForFinished(20000));
    QCOMPARE(Server.exitCode(), 0);
}

void TConfigTest::serverRefusesBadValue()
{
    const QString Path = Dir.filePath("bad.conf");
    QVERIFY(Write(Path, "# the port\nport = 99999\n"));
    QProcess Server;
    Server.start(VOXLIN_SERVER_PATH, {"--config", Path, "--memory"});
    QVERIFY(Server.waitForFinished(20000));
    QCOMPARE(Server.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(Server.readAllStandardError()),
             "voxlin-server: " + Path + ":2: invalid port '99999' for --port (expected 0 to 65535, or off)\n");
    // The same value on the command line wins over the file's.
    Server.start(VOXLIN_SERVER_PATH, {"--config", Path, "--memory", "--port", "70000"});
    QVERIFY(Server.waitForFinished(20000));
    // No path or line comes before this message, although the file sets port as well: the value at
    // fault is not the file's.
    QCOMPARE(QString::fromUtf8(Server.readAllStandardError()),
             "voxlin-server: invalid port '70000' for --port (expected 0 to 65535, or off)\n");
}

// Runs on a QCoreApplication, so no display is needed. The moc file has to be included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TConfigTest)
#include "tst_config.moc"
