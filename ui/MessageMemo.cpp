/*
 * Lets a plain text edit hold very long texts and still give them back unchanged. AppendLines
 * reshapes incoming text into blocks of bounded size for the document, while FText keeps it as it
 * came and FCuts records where breaks were added. Selecting and copying go through
 * OriginalPosition, which uses FCuts to turn document positions into FText positions, so the
 * document, FText and FCuts have to change together. Both memos move right-to-left lines into
 * place just before the base class paints.
 */
#include "MessageMemo.h"

#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextBoundaryFinder>
#include <QTextCursor>

#include <algorithm>

// Top is passed in because the geometry functions of QPlainTextEdit are protected, so only the
// memos themselves can call them.
void AlignRightToLeft(QTextBlock First, const std::function<qreal(const QTextBlock&)>& Top, qreal Bottom)
{
    for (QTextBlock Block = First; Block.isValid(); Block = Block.next()) {
        if (Top(Block) > Bottom)
            break;
        QTextLayout* Layout = Block.layout();
        if (!Layout || Block.textDirection() != Qt::RightToLeft)
            continue;
        for (int I = 0; I < Layout->lineCount(); ++I) {
            QTextLine Line = Layout->lineAt(I);
            const qreal X = std::max<qreal>(Line.width() - Line.naturalTextWidth(), 0);
            if (Line.x() != X)
                Line.setPosition(QPointF(X, Line.y()));
        }
    }
}

void TComposerMemo::paintEvent(QPaintEvent* Event)
{
    AlignRightToLeft(
        firstVisibleBlock(),
        [this](const QTextBlock& Block) { return blockBoundingGeometry(Block).translated(contentOffset()).top(); },
        viewport()->height());
    // The lines are painted where their layouts put them, so the alignment has to be done by now.
    QPlainTextEdit::paintEvent(Event);
}

void TMessageMemo::paintEvent(QPaintEvent* Event)
{
    AlignRightToLeft(
        firstVisibleBlock(),
        [this](const QTextBlock& Block) { return blockBoundingGeometry(Block).translated(contentOffset()).top(); },
        viewport()->height());
    QPlainTextEdit::paintEvent(Event);
}

namespace {
// Whether Line holds a character that sets or changes the direction of the
// text (right-to-left letters, bidi controls): such a line keeps a block of
// its own, so that its direction is found as in a paragraph of its own.
bool HasDirection(QStringView Line)
{
    for (const QChar C : Line) {
        switch (C.direction()) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirPDF:
        case QChar::DirRLI:
        case QChar::DirLRI:
        case QChar::DirFSI:
        case QChar::DirPDI:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Where to end the block that starts at Start of Line, which goes on beyond
// Start + MaxBlockChars.
qsizetype CutAfter(const QString& Line, qsizetype Start)
{
    // With Start at 0, Limit is 2048 and the loop tests characters 2047 down to 1536. The cut
    // falls after the blank, which therefore ends the block instead of opening the next.
    const qsizetype Limit = Start + TMessageMemo::MaxBlockChars;
    for (qsizetype I = Limit; I > Limit - TMessageMemo::BlankWindow; --I)
        if (Line[I - 1].isSpace())
            return I;
    // Looking at 32 characters on either side of Limit keeps the cluster search short however long
    // the line is. Near the end of the text the window shrinks: with 2050 characters it starts at
    // 2016 and holds 34.
    const qsizetype WindowStart = Limit - TMessageMemo::ClusterWindow;
    const qsizetype WindowSize = std::min(2 * TMessageMemo::ClusterWindow, Line.size() - WindowStart);
    QTextBoundaryFinder Clusters(QTextBoundaryFinder::Grapheme, QStringView(Line).mid(WindowStart, WindowSize));
    Clusters.setPosition(TMessageMemo::ClusterWindow);
    if (!Clusters.isAtBoundary())
        Clusters.toPreviousBoundary();
    if (Clusters.position() > 0)
        return WindowStart + Clusters.position();
    // The whole window is one cluster, so the cut stays at Limit, or one before it where a
    // surrogate pair would be split. Reading Line[Limit] needs the caller's promise that the line
    // goes on beyond it.
    return Line[Limit].isLowSurrogate() && Line[Limit - 1].isHighSurrogate() ? Limit - 1 : Limit;
}
} // namespace

TMessageMemo::TMessageMemo(QWidget* Parent) : QPlainTextEdit(Parent)
{
    document()->setUndoRedoEnabled(false);
}

void TMessageMemo::AppendLines(const QString& Lines)
{
    QString Shown;
    Shown.reserve(Lines.size() + Lines.size() / MaxBlockChars + 1);
    // characterCount includes the final paragraph end, so after "hello" it is 6, which is where
    // the block inserted below begins.
    const int Base = document()->isEmpty() ? 0 : document()->characterCount();
    std::vector<int> Cuts;
    qsizetype BlockSize = 0;
    bool BlockTakesLines = false;
    // The test is <= so that an empty Lines, or the empty line after a closing LF, still counts as
    // a line.
    for (qsizetype LineStart = 0; LineStart <= Lines.size();) {
        qsizetype LineEnd = Lines.indexOf(QLatin1Char('\n'), LineStart);
        if (LineEnd < 0)
            LineEnd = Lines.size();
        const qsizetype Size = LineEnd - LineStart;
        const bool Joins = Size <= MaxBlockChars && !HasDirection(QStringView(Lines).mid(LineStart, Size));
        if (LineStart > 0) {
            // The separator counts too: a block of 2000 takes a line of 47 characters (2048 in
            // all), but one of 48 opens a new block.
            const bool Packed = BlockTakesLines && Joins && BlockSize + 1 + Size <= MaxBlockChars;
            Shown.append(Packed ? QChar(QChar::LineSeparator) : QChar(u'\n'));
            BlockSize = Packed ? BlockSize + 1 : 0;
        }
        BlockTakesLines = Joins;
        qsizetype Start = LineStart;
        while (LineEnd - Start > MaxBlockChars) {
            const qsizetype Cut = CutAfter(Lines, Start);
            Shown.append(QStringView(Lines).mid(Start, Cut - Start));
            // Taken before the break is appended, so it is the document position of the break
            // itself.
            Cuts.push_back(Base + static_cast<int>(Shown.size()));
            Shown.append(QLatin1Char('\n'));
            Start = Cut;
        }
        Shown.append(QStringView(Lines).mid(Start, LineEnd - Start));
        BlockSize += LineEnd - Start;
        LineStart = LineEnd + 1;
    }
    if (!FText.isEmpty() || !document()->isEmpty())
        FText.append(QLatin1Char('\n'));
    FText.append(Lines);
    FCuts.insert(FCuts.end(), Cuts.begin(), Cuts.end());

    QTextCursor Cursor(document());
    Cursor.movePosition(QTextCursor::End);
    if (!document()->isEmpty())
        Cursor.insertBlock();
    Cursor.insertText(Shown);
}

qsizetype TMessageMemo::OriginalPosition(int Position) const
{
    // Counts the cuts strictly before Position. With one cut at 2048, positions 2048 and 2049, on
    // either side of the break, both give 2048. The binary search relies on FCuts being ascending,
    // which appending at the end keeps true.
    const auto Before = std::lower_bound(FCuts.begin(), FCuts.end(), Position) - FCuts.begin();
    return std::clamp<qsizetype>(Position - Before, 0, FText.size());
}

QString TMessageMemo::TextBetween(int From, int To) const
{
    const qsizetype Start = OriginalPosition(std::min(From, To));
    return FText.mid(Start, OriginalPosition(std::max(From, To)) - Start);
}

QMimeData* TMessageMemo::createMimeDataFromSelection() const
{
    const QTextCursor Cursor = textCursor();
    auto* Data = new QMimeData;
    Data->setText(TextBetween(Cursor.selectionStart(), Cursor.selectionEnd()));
    return Data;
}
