// TMessageMemo: the viewer's read-only memo, for a received text of any size
// the engine delivers (up to its 4 MiB receive buffer), one line or many.
//
// The document holds the text in blocks of at most MaxBlockChars characters,
// so that only the blocks on screen are ever laid out, and opening, painting
// and scrolling cost about the same for one line of 4 MiB as for a million
// short lines:
// - a line longer than MaxBlockChars is shown as several blocks, cut after a
//   blank where one lies near the cut and never inside a character or a
//   grapheme cluster of up to ClusterWindow characters; each block wraps at
//   the memo's width, and the cuts show as line breaks on screen only;
// - short lines that hold no right-to-left letter and no bidi control share
//   a block, ended by line separators (U+2028), which lays them out as the
//   same lines; any other line keeps a block of its own, so its direction is
//   found as in a paragraph of its own.
// Text(), toPlainText() and every copy (Ctrl+C, the context menu, dragging)
// give the text exactly as added: each character of it is one position of the document,
// and the cuts are the only positions added.
#pragma once

#include <QPlainTextEdit>
#include <QTextBlock>

#include <functional>

#include <vector>

// Lays the lines of each right-to-left paragraph on screen against the right
// edge (a plain text document aligns every paragraph by its default option,
// hence to the left): the blocks from First while Top(block), the top of a
// block on screen, is at most Bottom. A memo calls it before it paints.
void AlignRightToLeft(QTextBlock First, const std::function<qreal(const QTextBlock&)>& Top, qreal Bottom);

// The composer's memo: a plain text edit whose right-to-left paragraphs
// align right.
class TComposerMemo : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void paintEvent(QPaintEvent* Event) override;
};

class TMessageMemo : public QPlainTextEdit {
public:
    // The most characters of one line that one block holds.
    static constexpr qsizetype MaxBlockChars = 2048;
    // A cut moves back to the previous blank when one lies within this many
    // characters before it.
    static constexpr qsizetype BlankWindow = MaxBlockChars / 4;
    // A cut moves back to the start of the grapheme cluster it falls in when
    // that start lies within this many characters; a longer cluster is cut
    // between two code points.
    static constexpr qsizetype ClusterWindow = 32;

    explicit TMessageMemo(QWidget* Parent = nullptr);

    // Appends Lines (lines separated by LF) as new lines after the text
    // already there, as QPlainTextEdit::appendPlainText does.
    void AppendLines(const QString& Lines);
    // The whole text as added, lines separated by LF.
    const QString& Text() const { return FText; }
    // The same as Text(). It hides QPlainTextEdit::toPlainText, which reads
    // the document: there the cuts of long lines are line ends, and line
    // separators and no-break spaces are changed. Called through a pointer
    // to the base class, the document's form is what comes back.
    QString toPlainText() const { return FText; }
    // The text between two positions of the document, as added.
    QString TextBetween(int From, int To) const;

protected:
    QMimeData* createMimeDataFromSelection() const override;
    void paintEvent(QPaintEvent* Event) override;

private:
    // The position in Text() of the document position Position.
    qsizetype OriginalPosition(int Position) const;

    QString FText;
    // Document positions of the block ends that are cuts, ascending.
    std::vector<int> FCuts;
};
