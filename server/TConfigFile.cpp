/*
 * Merges a file of "key = value" lines into a command line by parsing several times with the same
 * parser. Parse first reads the bare command line to find the file, then has Probe test each key,
 * then parses the command line again to see what it sets itself, and at last parses the merged
 * arguments. Every parse replaces the parser's earlier results, so the order matters. FTaken
 * remembers which options came from the file, and Locate later uses it to point an error at its
 * line.
 */
#include "TConfigFile.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <utility>

namespace {
// The characters that can continue an option name; Locate uses them to tell where a name ends.
bool NameChar(QChar C)
{
    return C.isLetterOrNumber() || C == '-' || C == '_';
}

// The configuration file's own option is among these because the file is already chosen when its
// lines are read.
bool Reserved(const QString& Key)
{
    return Key == "help" || Key == "help-all" || Key == "version" || Key == TConfigFile::OptionName;
}
} // namespace

TConfigFile::TConfigFile(QString DefaultPath) : FDefaultPath(std::move(DefaultPath)) {}

bool TConfigFile::Parse(QCommandLineParser& Parser, const QStringList& Arguments)
{
    // Cleared first, so a second call carries over no path, error or line from the one before.
    FError.clear();
    FPath.clear();
    FTaken.clear();
    Parser.addOption(QCommandLineOption(OptionName,
                                        "Read options from the file <FILE> (default " + FDefaultPath +
                                            ", when it exists); options on the command line win.",
                                        "FILE"));
    if (!Parser.parse(Arguments)) {
        FError = Parser.errorText();
        return false;
    }
    if (Parser.isSet(OptionName)) {
        FPath = Parser.value(OptionName);
        if (FPath.isEmpty()) {
            FError = "empty path for --" + OptionName;
            return false;
        }
    } else if (QFileInfo::exists(FDefaultPath)) {
        FPath = FDefaultPath;
    } else {
        // With no file the parser keeps the results of the parse above.
        return true;
    }

    QList<TLine> Lines;
    if (!Read(Lines))
        return false;
    const QString Program = Arguments.value(0);
    QHash<QString, int> Seen;
    QHash<QString, TKind> Kinds;
    for (const TLine& L : Lines) {
        // Duplicates are caught before the key itself is examined, so even an unknown key given
        // twice is reported as a repeat.
        if (const auto At = Seen.constFind(L.Key); At != Seen.cend())
            return Fail(L.Number, "'" + L.Key + "' is already set on line " + QString::number(*At));
        Seen.insert(L.Key, L.Number);
        if (Reserved(L.Key))
            return Fail(L.Number, "'" + L.Key + "' cannot be set in a configuration file");
        const TKind Kind = Probe(Parser, Program, L.Key);
        if (Kind == TKind::Unknown)
            return Fail(L.Number, "unknown option '" + L.Key + "'");
        if (Kind == TKind::Switch && L.Value != "true" && L.Value != "false")
            return Fail(L.Number, "'" + L.Key + "' takes true or false, not '" + L.Value + "'");
        if (Kind == TKind::Value && L.Value.isEmpty())
            return Fail(L.Number, "'" + L.Key + "' needs a value");
        Kinds.insert(L.Key, Kind);
    }

    // The probes left the parser in their state: the command line again, to
    // see what it sets itself.
    if (!Parser.parse(Arguments)) {
        FError = Parser.errorText();
        return false;
    }
    QStringList Merged{Program};
    for (const TLine& L : Lines) {
        // The command line wins. With "port = 5222" in the file and --port 6000 typed, the file's
        // line is skipped and stays out of FTaken, so Locate will not blame the file for 6000.
        if (Parser.isSet(L.Key))
            continue;
        // Key and value are joined in one argument, so a value that begins with a dash is not read
        // as another option.
        if (Kinds.value(L.Key) == TKind::Value)
            Merged << "--" + L.Key + "=" + L.Value;
        else if (L.Value == "true")
            Merged << "--" + L.Key;
        else
            continue;
        FTaken.insert(L.Key, L.Number);
    }
    // The file's options go before the typed arguments, where a typed "--" cannot turn them into
    // positional ones.
    Merged += Arguments.mid(1);
    if (!Parser.parse(Merged)) {
        FError = FPath + ": " + Parser.errorText();
        // No option counts as taken from the file after a failed merge.
        FTaken.clear();
        return false;
    }
    return true;
}

QString TConfigFile::Locate(const QString& Message) const
{
    qsizetype First = -1;
    int Line = 0;
    // The hash has no useful order, so the position of each name found is compared to keep the
    // earliest in Message.
    for (auto It = FTaken.cbegin(); It != FTaken.cend(); ++It) {
        const QString Name = "--" + It.key();
        for (qsizetype At = Message.indexOf(Name); At >= 0; At = Message.indexOf(Name, At + 1)) {
            const qsizetype End = At + Name.size();
            // Skips a longer name that merely begins with this one: "--port" does not match inside
            // "--port-file". The search then goes on behind it.
            if (End < Message.size() && NameChar(Message[End]))
                continue;
            if (First < 0 || At < First) {
                First = At;
                Line = It.value();
            }
            break;
        }
    }
    return First < 0 ? Message : FPath + ":" + QString::number(Line) + ": " + Message;
}

bool TConfigFile::Read(QList<TLine>& Lines)
{
    QFile File(FPath);
    if (!File.open(QIODevice::ReadOnly)) {
        FError = "cannot read " + FPath + ": " + File.errorString();
        return false;
    }
    // Asking for one byte over the limit reveals a file that is too large without reading all of
    // it.
    const QByteArray Text = File.read(MaxFileBytes + 1);
    if (Text.size() > MaxFileBytes) {
        FError = "cannot read " + FPath + ": larger than " + QString::number(MaxFileBytes) + " bytes";
        return false;
    }
    int Number = 0;
    for (const QByteArray& Raw : Text.split('\n')) {
        // Blank and comment lines are counted too, so the number matches what an editor shows.
        ++Number;
        // A new decoder for each line ties a decoding error to that line. Splitting the bytes
        // first is sound, as no multi-byte UTF-8 character contains a newline byte.
        QStringDecoder Decoder(QStringDecoder::Utf8);
        const QString Line = QString(Decoder(Raw)).trimmed();
        if (Decoder.hasError())
            return Fail(Number, "not UTF-8 text");
        if (Line.isEmpty() || Line.startsWith('#'))
            continue;
        // Only the first '=' separates, so "a = b=c" has the key "a" and the value "b=c".
        const qsizetype Equals = Line.indexOf('=');
        if (Equals < 0)
            return Fail(Number, "expected 'key = value', not '" + Line + "'");
        TLine L{Number, Line.left(Equals).trimmed(), Line.mid(Equals + 1).trimmed()};
        if (L.Key.isEmpty())
            return Fail(Number, "no option name before '='");
        Lines.push_back(std::move(L));
    }
    return true;
}

bool TConfigFile::Fail(int Line, const QString& Reason)
{
    FError = FPath + ":" + QString::number(Line) + ": " + Reason;
    return false;
}

// Learns an option's kind from which spelling parses: a switch is accepted bare, while an option
// with a value fails bare and is accepted with "=x". An unknown name fails both ways. It
// overwrites the parser's results, so the caller must parse again afterwards.
TConfigFile::TKind TConfigFile::Probe(QCommandLineParser& Parser, const QString& Program, const QString& Key)
{
    // One-letter names are the short options; the file names the long ones.
    if (Key.size() < 2)
        return TKind::Unknown;
    if (Parser.parse({Program, "--" + Key}))
        return TKind::Switch;
    if (Parser.parse({Program, "--" + Key + "=x"}))
        return TKind::Value;
    return TKind::Unknown;
}
