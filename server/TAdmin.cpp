/*
 * Carries out the account and backup commands of the server's command line and returns the exit
 * status. Main parses the options and hands a backup to TBackup and the account words to Account.
 * Account builds a one-line request from the verb, the name in hex and, for add and passwd, a
 * password hash; the plain password never goes into it. The request is answered by the PostgreSQL
 * database, by the server running on the SQLite file, or by that file opened directly. Each answer
 * is read the same way, as "ok" with optional words or "error" with a reason.
 */
#include "TAdmin.h"

#include "TAdminSocket.h"
#include "TBackup.h"
#include "TDirectory.h"
#include "TLog.h"
#include "TNames.h"
#include "TPgAdmin.h"
#include "TPasswords.h"
#include "TStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Bounds each single receive, not the answer as a whole.
constexpr int AnswerTimeoutSeconds = 60;

// Status 1 is a command that was understood but failed; BadCommandLine returns 2 for one that was
// not.
int Failed(const std::string& Reason)
{
    std::fprintf(stderr, "voxlin-server: %s\n", Reason.c_str());
    return 1;
}

int BadCommandLine(const QString& Reason)
{
    std::fprintf(stderr, "voxlin-server: %s\n", qPrintable(Reason));
    return 2;
}

// Reads one line from Fd into Line, at most Max bytes; false past Max.
bool ReadLine(int Fd, std::string& Line, std::size_t Max)
{
    if (Max <= TPasswords::MaxPasswordBytes)
        Line.reserve(Max + 2); // no reallocation leaves a copy behind
    char C;
    // Reading byte by byte takes nothing past the newline from Fd. The end of the input ends the
    // line too, so a piped password needs no newline.
    while (::read(Fd, &C, 1) == 1 && C != '\n') {
        // Lets Line reach Max + 1 bytes, so that a line of exactly Max bytes followed by "\r\n"
        // still passes once the '\r' is removed.
        if (Line.size() > Max)
            return false;
        Line.push_back(C);
    }
    if (!Line.empty() && Line.back() == '\r')
        Line.pop_back();
    return Line.size() <= Max;
}

// From the terminal without echo, or the first line of standard input.
std::string ReadPassword(const std::string& User, std::string& Password)
{
    const std::size_t Max = TPasswords::MaxPasswordBytes;
    // Without a terminal there is no prompt and no second entry to compare.
    if (!::isatty(STDIN_FILENO)) {
        if (!ReadLine(STDIN_FILENO, Password, Max))
            return "the password is longer than " + std::to_string(Max) + " bytes";
        return Password.empty() ? "the password is empty" : "";
    }
    termios Old = {};
    if (::tcgetattr(STDIN_FILENO, &Old) != 0)
        return "cannot read the terminal";
    termios Quiet = Old;
    Quiet.c_lflag &= ~tcflag_t(ECHO);
    // ECHONL still shows the newline with ECHO off, so the next prompt starts on its own line.
    Quiet.c_lflag |= ECHONL;
    std::string Again;
    std::string Error;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    std::fprintf(stderr, "Password for %s: ", User.c_str());
    std::fflush(stderr);
    // From here on failures are kept in Error instead of returned, because the old terminal
    // settings must be put back first.
    if (!ReadLine(STDIN_FILENO, Password, Max))
        Error = "the password is longer than " + std::to_string(Max) + " bytes";
    if (Error.empty() && !Password.empty()) {
        std::fprintf(stderr, "Again: ");
        std::fflush(stderr);
        if (!ReadLine(STDIN_FILENO, Again, Max) || Again != Password)
            Error = "the two passwords differ";
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Old);
    TPasswords::Wipe(Again);
    if (Error.empty() && Password.empty())
        Error = "the password is empty";
    return Error;
}

// The hash of Password at the server's real cost; wipes Password.
std::string HashOf(std::string& Password)
{
    TPasswords Pool(TPasswords::TCost::Interactive);
    QEventLoop Loop;
    std::string Hash;
    // The callback writes to the locals Hash and Loop, so this function must not return before it
    // has run; Loop.exec() waits for its quit().
    Pool.Hash(std::move(Password), [&](std::string H) {
        Hash = std::move(H);
        Loop.quit();
    });
    TPasswords::Wipe(Password);
    Loop.exec();
    return Hash;
}

// Asks the server running on Database; false when none answers there.
bool AskServer(const QString& Database, const std::string& Request, std::string& Answer)
{
    const QByteArray Path = QFile::encodeName(TAdminSocket::PathFor(Database));
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeroed Address still ends it with a zero
    // byte.
    if (static_cast<std::size_t>(Path.size()) >= sizeof Address.sun_path)
        return false;
    std::memcpy(Address.sun_path, Path.constData(), static_cast<std::size_t>(Path.size()));
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        return false;
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        ::close(Fd);
        return false;
    }
    timeval Timeout = {AnswerTimeoutSeconds, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
    const std::string Line = Request + "\n";
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would
    // end the process. A partial send counts as a failure.
    bool Ok = ::send(Fd, Line.data(), Line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Line.size());
    Answer.clear();
    // The account list comes back as one line, so this limit bounds how long the list can be.
    if (Ok && !ReadLine(Fd, Answer, 64 * 1024 * 1024))
        Ok = false;
    ::close(Fd);
    if (!Ok || Answer.empty())
        Answer = "error the server on " + Database.toStdString() + " did not answer";
    return true;
}

// Answers Request from the database itself, when no server runs on it.
std::string AskDatabase(const QString& Database, const std::string& Request)
{
    // A path with no file gets its own message before the store is opened.
    if (!QFileInfo(Database).isFile())
        return "error there is no database " + Database.toStdString();
    TStore Store;
    if (!Store.Open(Database))
        return "error cannot open the database " + Database.toStdString() + ": " + Store.ErrorString().toStdString();
    TDirectory Directory(Store);
    Directory.Load(TPasswords::TCost::Interactive);
    return TAdminSocket::Answer(Directory, {}, Request);
}

int Account(const QStringList& Words, const QString& Database)
{
    // value() gives an empty string for a missing word, so the verb can be compared before the
    // word count is known.
    const QString Verb = Words.value(1);
    const bool Named = Verb == "add" || Verb == "passwd" || Verb == "remove";
    if (!(Named && Words.size() == 3) && !(Verb == "list" && Words.size() == 2))
        return BadCommandLine("usage: voxlin-server account add|passwd|remove NAME, or account list");
    const std::string Name = Words.value(2).toStdString();
    std::string Request = Verb.toStdString();
    // In hex the name cannot contain the space that separates the words or the newline that ends
    // the request.
    if (Named)
        Request += " " + TAdminSocket::Hex(Name);
    if (Verb == "add") {
        // Checked before the password is asked for, and only for add: the other verbs refer to an
        // account by the name it already has.
        const TNames::TVerdict Verdict = TNames::Check(Name);
        if (Verdict != TNames::TVerdict::Valid)
            return Failed("the name " + Name + " is not allowed (" + TNames::Describe(Verdict) + ")");
    }
    if (Verb == "add" || Verb == "passwd") {
        std::string Password;
        const std::string Error = ReadPassword(Name, Password);
        if (!Error.empty()) {
            // HashOf wipes the password on the normal path; this return happens before it.
            TPasswords::Wipe(Password);
            return Failed(Error);
        }
        const std::string Hash = HashOf(Password);
        if (Hash.empty())
            return Failed("cannot hash the password (out of memory)");
        Request += " " + Hash;
    }
    // The file is opened directly only when AskServer reports that no server could be reached.
    std::string Answer;
    if (TPgAdmin::IsPostgres(Database))
        Answer = TPgAdmin::Answer(Database.toStdString(), Request);
    else if (!AskServer(Database, Request, Answer))
        Answer = AskDatabase(Database, Request);
    if (Answer.starts_with("error "))
        return Failed(Answer.substr(6));
    if (Answer != "ok" && !Answer.starts_with("ok "))
        return Failed("unexpected answer: " + Answer);
    if (Verb == "list") {
        // From "ok 616c 626f62" this leaves " 616c 626f62". Each turn drops the leading space and
        // takes the hex up to the next one, or to the end, listing "al" and then "bob". A bare
        // "ok" lists nothing.
        std::string_view Rest = std::string_view(Answer).substr(2);
        std::string Listed;
        while (Rest.size() > 1) {
            Rest.remove_prefix(1);
            const std::size_t End = std::min(Rest.find(' '), Rest.size());
            std::string N;
            if (TAdminSocket::FromHex(Rest.substr(0, End), N))
                Listed += N + "\n";
            Rest.remove_prefix(End);
        }
        std::fwrite(Listed.data(), 1, Listed.size(), stdout);
    }
    return 0;
}
} // namespace

bool TAdmin::IsCommand(int argc, char** argv)
{
    // Looks at the first argument only, so the command word must come before any option.
    return argc > 1 && (std::strcmp(argv[1], "account") == 0 || std::strcmp(argv[1], "backup") == 0);
}

int TAdmin::Main(int argc, char** argv)
{
    // Must exist before arguments() is read and before HashOf runs its event loop.
    QCoreApplication App(argc, argv);
    QCoreApplication::setApplicationName("voxlin-server");
    // A change made here rather than by a server is the command's own answer.
    TLog::SetLevel(TLog::TLevel::Error);
    QCommandLineParser Parser;
    Parser.setApplicationDescription(
        "Manage the accounts of a Voxlin server, or back up its database, also while it runs:\n"
        "  voxlin-server account add NAME      make an account (the password is asked for)\n"
        "  voxlin-server account passwd NAME   give an account a new password\n"
        "  voxlin-server account remove NAME   remove an account, its roster and its mail\n"
        "  voxlin-server account list          list the accounts\n"
        "  voxlin-server backup DEST           copy the database to DEST (owner-only)\n"
        "The password is read from the terminal without echo, or as one line of standard input.\n"
        "On a PostgreSQL database the change is made in the database; every node holds it from the account's\n"
        "next login.");
    Parser.addHelpOption();
    const QCommandLineOption DatabaseOption(
        "database",
        "The server's SQLite file <PATH> (default " + TStore::DefaultPath() +
            "), or a PostgreSQL database (a postgresql:// URI or key=value connection string) several nodes share.",
        "PATH");
    Parser.addOption(DatabaseOption);
    Parser.addPositionalArgument("command", "account or backup, and its arguments");
    if (!Parser.parse(QCoreApplication::arguments()))
        return BadCommandLine(Parser.errorText());
    // parse(), unlike process(), does not act on --help itself; showHelp ends the process here.
    if (Parser.isSet("help"))
        Parser.showHelp(0);
    // An explicitly empty path is refused, so that it does not pass for the default database.
    if (Parser.isSet(DatabaseOption) && Parser.value(DatabaseOption).isEmpty())
        return BadCommandLine("empty path for --database");
    const QString Database = Parser.isSet(DatabaseOption) ? Parser.value(DatabaseOption) : TStore::DefaultPath();
    const QStringList Words = Parser.positionalArguments();
    if (Words.value(0) == "account")
        return Account(Words, Database);
    // With account dealt with, backup is the one other word that IsCommand accepts.
    if (Words.size() != 2 || Words[1].isEmpty())
        return BadCommandLine("usage: voxlin-server backup [--database PATH] DEST");
    if (TPgAdmin::IsPostgres(Database))
        return Failed("backup copies a SQLite database only; back up a PostgreSQL database with its own dump tool (pg_dump)");
    const QString Error = TBackup::Make(Database, Words[1]);
    // An empty string from Make means success.
    return Error.isEmpty() ? 0 : Failed(Error.toStdString());
}
