// TConfigFile: the server's configuration file. Every long option of the
// command line can also be given in a file of lines
//
//     # a comment
//     port = 5222
//     memory = true
//
// one option a line, named as the long option without its dashes. Blank
// lines and lines whose first character other than spaces and tabs is '#'
// are skipped; a '#' after a value is part of the value. Spaces and tabs
// around the key and the value are dropped. An option that takes a value
// needs a non-empty one; an option without a value (a switch) takes "true"
// (as if given) or "false" (as if left out).
//
// The file is the one --config names, or else the default path given to the
// constructor when a file is there. An option given on the command line wins
// over the file: the file's line for it is checked, then left out.
//
// Generic over the parser: which keys exist, and which of them take a value,
// is asked of the QCommandLineParser itself, so an option added to it is
// read from the file with no further work. Keys that cannot be set from a
// file: help, help-all, version and config.
//
// Refused, naming the file and the line ("FILE:LINE: reason"): a line
// without '=', an unknown key, a switch with another value than true or
// false, an empty value, and a key given twice. A value the program itself
// later finds wrong (a port out of range) is located through Locate.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

class QCommandLineParser;

class TConfigFile {
public:
    // A larger file is refused whole.
    static constexpr qint64 MaxFileBytes = 1024 * 1024;
    // The name of the option that names the file.
    static inline const QString OptionName = QStringLiteral("config");

    explicit TConfigFile(QString DefaultPath);

    // Adds the --config option to Parser, parses Arguments (program name
    // first), reads the file and parses again with the file's options placed
    // before the command line's own. Afterwards Parser answers as if the
    // file's options had been typed. False on any error, with ErrorText.
    bool Parse(QCommandLineParser& Parser, const QStringList& Arguments);
    // Why Parse failed: the parser's own text for a bad command line, or
    // "FILE:LINE: reason" for the file, or "cannot read FILE: reason".
    const QString& ErrorText() const { return FError; }
    // The file that was read; empty when none was.
    const QString& Path() const { return FPath; }

    // Message with "FILE:LINE: " in front when it names an option ("--port")
    // whose value Parse took from the file; the first such name counts.
    // Otherwise Message as it is.
    QString Locate(const QString& Message) const;

private:
    struct TLine {
        int Number = 0;
        QString Key, Value;
    };
    enum class TKind { Unknown, Switch, Value };

    bool Read(QList<TLine>& Lines);
    bool Fail(int Line, const QString& Reason);
    static TKind Probe(QCommandLineParser& Parser, const QString& Program, const QString& Key);

    QString FDefaultPath;
    QString FPath;
    QString FError;
    QHash<QString, int> FTaken; // key -> line, for the options the file supplied
};
