// The display form of an identifier: a sender's address, a nickname, a
// roster line's user or group. An identifier comes from a peer and may carry
// characters that reorder or hide what surrounds it (bidi controls) or break
// a one-line label (CR, LF). Its display form shows each such character as a
// visible mark and lays the value out as one isolated run. The value itself
// is never changed: copying and sending use the original.
#pragma once

#include <QString>

// Whether the display form of Value is wrapped in an isolate pair: when
// Value holds a right-to-left character (bidi class R, AL or AN) or a bidi
// control (the embeddings, overrides, isolates and their pops, LRM, RLM and
// ALM; shown as marks, but a sign that the value means to reorder). Any other
// value holds nothing that could reorder the text around it, so it shows as
// plain characters.
bool IsIsolated(const QString& Value);

// Value as shown in a one-line label or list row, laid out as one isolated
// run: wrapped in U+2068 FIRST STRONG ISOLATE ... U+2069 POP DIRECTIONAL
// ISOLATE when IsIsolated, so that it cannot reorder the text around it; a
// plain address or name ("alice@example") shows exactly as it is. Every
// control character (category Cc:
// CR, LF, tab, DEL, the C1 controls ...), format character (category Cf:
// the bidi embedding, override and isolate controls U+202A-U+202E and
// U+2066-U+2069, LRM, RLM, zero-width characters, the BOM ...), line or
// paragraph separator and unpaired surrogate shows as a visible escape
// "<U+XXXX>" (four hex digits or more), which every font can draw (the
// Control Pictures signs are missing from the usual desktop fonts); everything
// else is kept as it is.
QString ShownIdentifier(const QString& Value);

// Value as shown in a one-line label that holds no identifier (a subject, a
// thread): the same marks as ShownIdentifier for controls, line and paragraph
// separators and unpaired surrogates, so that the value keeps to one line;
// format characters (bidi controls included) and the direction of the text
// are left as they are, and there is no isolate pair.
QString ShownOnOneLine(const QString& Value);

// The part of Value that the characters [Start, Start + Length) of its
// display form (ShownIdentifier(Value) when Identifier, ShownOnOneLine(Value)
// otherwise) show. A mark selected in part counts whole; an isolate pair
// around an identifier shows nothing and maps to nothing. Out-of-range
// positions are clamped, so any selection of the shown text maps.
QString OriginalOfShown(const QString& Value, qsizetype Start, qsizetype Length, bool Identifier = true);
