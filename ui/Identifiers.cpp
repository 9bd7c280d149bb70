/*
 * Turns values into the text that labels show and maps positions in that text back to the value.
 * ForEachCodePoint pairs each code point with its shown form: the two display functions join the
 * shown side, while OriginalOfShown adds up its lengths to pick from the original side. Positions
 * agree only because they share this walk, so the same Identifier flag must be used in both
 * directions.
 */
#include "Identifiers.h"

#include <QChar>

#include <algorithm>

namespace {
constexpr char16_t FirstStrongIsolate = u'\u2068';
constexpr char16_t PopDirectionalIsolate = u'\u2069';

// The mark shown for the code point C, or a null string when C shows as
// itself; format characters are marked only in identifiers.
QString MarkOf(char32_t C, bool Identifier)
{
    const QChar::Category Category = QChar::category(C);
    if (Category == QChar::Other_Format && !Identifier)
        return {};
    switch (Category) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Surrogate:
        // At least four digits: a line feed gives "<U+000A>", while U+E0001 gives "<U+E0001>".
        return QStringLiteral("<U+%1>").arg(static_cast<uint>(C), 4, 16, QLatin1Char('0')).toUpper();
    default:
        return {};
    }
}

// Calls Each(Original, Shown) for each code point of Value in order: the
// code point's text in Value and its text in the display form.
template <typename F>
void ForEachCodePoint(const QString& Value, bool Identifier, F&& Each)
{
    const qsizetype Size = Value.size();
    for (qsizetype I = 0; I < Size;) {
        qsizetype Units = 1;
        char32_t C = Value[I].unicode();
        // A surrogate without its partner stays a single unit, which MarkOf then turns into an
        // escape.
        if (Value[I].isHighSurrogate() && I + 1 < Size && Value[I + 1].isLowSurrogate()) {
            C = QChar::surrogateToUcs4(Value[I], Value[I + 1]);
            Units = 2;
        }
        const QStringView Original = QStringView(Value).mid(I, Units);
        const QString Mark = MarkOf(C, Identifier);
        // Both views last only for this call, as Mark is local; Each must copy what it keeps.
        Each(Original, Mark.isNull() ? Original : QStringView(Mark));
        I += Units;
    }
}
} // namespace

bool IsIsolated(const QString& Value)
{
    for (qsizetype I = 0; I < Value.size(); ++I) {
        char32_t C = Value[I].unicode();
        if (Value[I].isHighSurrogate() && I + 1 < Value.size() && Value[I + 1].isLowSurrogate()) {
            C = QChar::surrogateToUcs4(Value[I], Value[I + 1]);
            ++I;
        }
        switch (QChar::direction(C)) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirLRE:
        case QChar::DirRLE:
        case QChar::DirLRO:
        case QChar::DirRLO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI:
            return true;
        default:
            // LRM has the direction of a Latin letter, so the cases above miss it.
            if (C == 0x200E || C == 0x200F || C == 0x061C) // LRM, RLM, ALM
                return true;
        }
    }
    return false;
}

QString ShownIdentifier(const QString& Value)
{
    const bool Isolated = IsIsolated(Value);
    QString Shown;
    Shown.reserve(Value.size() + 2);
    if (Isolated)
        Shown.append(QChar(FirstStrongIsolate));
    ForEachCodePoint(Value, true, [&](QStringView, QStringView Text) { Shown.append(Text); });
    if (Isolated)
        Shown.append(QChar(PopDirectionalIsolate));
    return Shown;
}

QString ShownOnOneLine(const QString& Value)
{
    QString Shown;
    Shown.reserve(Value.size());
    ForEachCodePoint(Value, false, [&](QStringView, QStringView Text) { Shown.append(Text); });
    return Shown;
}

QString OriginalOfShown(const QString& Value, qsizetype Start, qsizetype Length, bool Identifier)
{
    Start = std::max<qsizetype>(Start, 0);
    const qsizetype End = Length > 0 ? Start + Length : Start;
    QString Original;
    qsizetype At = Identifier && IsIsolated(Value) ? 1 : 0; // past the opening isolate
    ForEachCodePoint(Value, Identifier, [&](QStringView Text, QStringView Shown) {
        const qsizetype Next = At + Shown.size();
        // Keeps a code point whose shown range overlaps [Start, End). "a", LF, "b" shows as
        // "a<U+000A>b", with the mark at 1 to 9; selecting 3 to 5 overlaps only the mark and
        // returns the LF whole.
        if (Next > Start && At < End)
            Original.append(Text);
        At = Next;
    });
    return Original;
}
