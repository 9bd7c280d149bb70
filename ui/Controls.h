// Helpers shared by the three windows: fonts, labels, the labels that show
// received values, window placement and the conversion between the wire's
// UTF-8 bytes and Qt's text.
#pragma once

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>

// "MS Sans Serif" 8 point, 11 pixels high; the nearest sans font when the
// platform lacks it.
QFont SansFont(bool Bold = false);
// "Small Fonts", 8 pixels high; the nearest sans font when missing.
QFont SmallFont();

// A plain-text label at (X, Y) that sizes itself to Caption.
QLabel* NewLabel(QWidget* Parent, const char* Name, int X, int Y, const QString& Caption, bool Bold = false);
// Sets a label's caption as plain text and sizes the label to it.
void SetCaption(QLabel* Label, const QString& Caption);

// A raised box that divides the caption column from the value column; it
// reports the role Separator to assistive technology.
class TBevel : public QFrame {
    Q_OBJECT

public:
    TBevel(QWidget* Parent, const char* Name, const QRect& Geometry);
};

// A label that shows one received value on one line: plain text that the
// mouse can select and that copies with Ctrl+C or the context menu. The label
// is as wide as its text up to MaxWidth; a longer text ends in "…" and shows
// in full as the tooltip. An identifier shows in its display form
// (ShownIdentifier), any other value with its control characters marked
// (ShownOnOneLine); copying gives the original characters of the selection,
// and a selection that reaches the "…" copies the value through its end.
// Only the first MaxShownChars characters of a value are laid out (a label
// shows far fewer), and the tooltip holds at most MaxTipChars, so that a
// hostile value of megabytes costs no more than one of a few hundred.
class TValueLabel : public QLabel {
    Q_OBJECT

public:
    static constexpr qsizetype MaxShownChars = 300;
    static constexpr qsizetype MaxTipChars = 4000;

    TValueLabel(QWidget* Parent, const char* Name, int X, int Y, int MaxWidth, const QString& Caption,
                bool Identifier = false);

    // Shows Value (kept as given) and sizes the label to it.
    void SetValue(const QString& Value);
    const QString& Value() const { return FValue; }
    bool IsIdentifier() const { return FIdentifier; }
    // The original characters of the current selection; empty when none.
    QString SelectedValue() const;
    // Puts SelectedValue() on the clipboard when something is selected.
    void CopySelection() const;

protected:
    void keyPressEvent(QKeyEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void contextMenuEvent(QContextMenuEvent* Event) override;

private:
    QString FValue;
    qsizetype FShownSize = 0; // the display form's length before eliding
    qsizetype FEllipsisAt = -1; // position of the "…" in text(), -1 when whole
    int FMaxWidth;
    bool FIdentifier;
};

// The focus ring of the three windows: a plain ring of FocusRingColour,
// 2 pixels wide, drawn in the gap around the control of Window that has the
// keyboard focus. TrackFocusRing repaints Window whenever the focus enters
// or leaves one of its controls; call PaintFocusRing from its paintEvent.
inline const QColor FocusRingColour{255, 200, 0};
void TrackFocusRing(QWidget* Window);
void PaintFocusRing(QWidget* Window);

// Gives Window a fixed client area and places it at the centre of its screen.
void PlaceCentred(QWidget* Window, int Width, int Height);
// The windows of one kind (viewers, composers) cascade from the centre of
// the screen: each a step of CascadeStep pixels down and right of the one
// made before it, wrapping inside the screen's available area. Each process
// starts at an offset of its own, drawn below one step, so that a second
// client's windows do not land exactly on the first's.
constexpr int CascadeStep = 24;
enum class TCascade { Viewers, Composers };
// Gives Window a fixed client area and the next place of Kind's cascade.
void PlaceCascaded(QWidget* Window, int Width, int Height, TCascade Kind);
// The place of the Index-th window of a cascade (from 0) of windows of the
// given size on a screen whose available area is Area, for the process's
// offset Offset (each coordinate in [0, CascadeStep)).
QPoint CascadePlace(const QRect& Area, QSize Size, int Index, QPoint Offset);
// Keeps a window that has an owner independent of it on screen: no
// transient-for hint, so the owner may be raised above it. Call before show.
void DetachFromOwner(QWidget* Window);

// The first Size characters of Value (one fewer when the cut would split a
// surrogate pair); Value itself when it is no longer.
QString LeftOf(const QString& Value, qsizetype Size);

// Received bytes as text; invalid UTF-8 shows as the replacement character.
QString FromWire(const std::string& Bytes);
// Text as UTF-8 bytes for the wire.
std::string ToWire(const QString& Text);
