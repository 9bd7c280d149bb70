/*
 * Builds the shared widgets and places their windows, and keeps a value label's visible text tied
 * to the value behind it. SetValue makes the display form, elides it to the width and records
 * where the "…" stands; SelectedValue uses that record to map a selection back to original
 * characters. Keyboard, menu and mouse copying all go through SelectedValue, so the marks shown
 * don't reach the clipboard. The cascade's counters and offset are static and last as long as the
 * process.
 */
#include "Controls.h"

#include "Identifiers.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QKeyEvent>
#include <QMenu>
#include <QRandomGenerator>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <limits>

namespace {
QFont FontOf(const QString& Family, int PixelSize, bool Bold)
{
    QFont Font;
    // Fallbacks from the closest in metrics to the one that is always there;
    // the colour emoji face comes before DejaVu Sans, whose emoji are plain.
    Font.setFamilies({Family, QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"), QStringLiteral("Noto Color Emoji"),
                      QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    Font.setStyleHint(QFont::SansSerif);
    Font.setPixelSize(PixelSize);
    Font.setBold(Bold);
    return Font;
}
} // namespace

QFont SansFont(bool Bold)
{
    return FontOf(QStringLiteral("MS Sans Serif"), 11, Bold);
}

QFont SmallFont()
{
    return FontOf(QStringLiteral("Small Fonts"), 8, false);
}

QLabel* NewLabel(QWidget* Parent, const char* Name, int X, int Y, const QString& Caption, bool Bold)
{
    auto* Label = new QLabel(Parent);
    Label->setObjectName(QString::fromLatin1(Name));
    Label->setTextFormat(Qt::PlainText);
    // The font comes before the caption, because SetCaption sizes the label with the font in
    // force.
    Label->setFont(SansFont(Bold));
    Label->move(X, Y);
    SetCaption(Label, Caption);
    return Label;
}

void SetCaption(QLabel* Label, const QString& Caption)
{
    Label->setText(Caption);
    Label->adjustSize();
}

TBevel::TBevel(QWidget* Parent, const char* Name, const QRect& Geometry) : QFrame(Parent)
{
    setObjectName(QString::fromLatin1(Name));
    setGeometry(Geometry);
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setAccessibleName(QStringLiteral("Divider"));
}

TValueLabel::TValueLabel(QWidget* Parent, const char* Name, int X, int Y, int MaxWidth, const QString& Caption,
                         bool Identifier)
    : QLabel(Parent), FMaxWidth(MaxWidth), FIdentifier(Identifier)
{
    setObjectName(QString::fromLatin1(Name));
    setTextFormat(Qt::PlainText);
    setFont(SansFont());
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::ClickFocus); // so that Ctrl+C reaches a selection
    setContextMenuPolicy(Qt::DefaultContextMenu);
    move(X, Y);
    // Comes last: SetValue measures with font() and ends by resizing the label.
    SetValue(Caption);
}

QString LeftOf(const QString& Value, qsizetype Size)
{
    if (Value.size() <= Size)
        return Value;
    // Half a pair would show as an escape. With "ab" and an emoji (4 units) and Size 3, unit 2 is
    // a high surrogate, so only "ab" is kept.
    if (Size > 0 && Value[Size - 1].isHighSurrogate())
        --Size;
    return Value.left(Size);
}

namespace {
// The display form of the start of Value, isolated as the whole value's is.
QString ShownStart(const QString& Value, qsizetype Size, bool Identifier)
{
    const QString Start = LeftOf(Value, Size);
    if (!Identifier)
        return ShownOnOneLine(Start);
    // OriginalOfShown decides on the isolate pair from the whole value, so a start must be wrapped
    // whenever the whole is. If 300 Latin letters precede the first Hebrew one, the start alone
    // would go unwrapped and each position would be off by one; the pair is then added here.
    if (Start.size() == Value.size() || IsIsolated(Start) || !IsIsolated(Value))
        return ShownIdentifier(Start);
    return QChar(0x2068) + ShownIdentifier(Start) + QChar(0x2069);
}
} // namespace

void TValueLabel::SetValue(const QString& Value)
{
    FValue = Value;
    const bool Cut = Value.size() > MaxShownChars;
    const QString Shown = ShownStart(Value, MaxShownChars, FIdentifier);
    // The display length of a cut value isn't computed; a number beyond any real position stands
    // in for "to the end". Half the maximum leaves headroom for adding to it.
    FShownSize = Cut ? std::numeric_limits<qsizetype>::max() / 2 : Shown.size();
    FEllipsisAt = -1;
    const QFontMetrics Metrics(font());
    QString Text = Shown;
    if (Cut || Metrics.horizontalAdvance(Shown) > FMaxWidth) {
        // Elided inside an isolate pair, so the "…" stays in the run.
        const bool Isolated = FIdentifier && IsIsolated(Value);
        const QString Inner = Isolated ? Shown.mid(1, Shown.size() - 2) : Shown;
        const int Room = FMaxWidth - (Isolated ? Metrics.horizontalAdvance(Shown.left(1) + Shown.right(1)) : 0);
        QString Elided = Metrics.elidedText(Inner, Qt::ElideRight, Room);
        // elidedText returns the text unchanged when it fits, as a cut value's start may. The last
        // character then gives way to "…", so the cut still shows and FEllipsisAt points at a real
        // ellipsis.
        if (!Elided.endsWith(QChar(0x2026)))
            Elided = Inner.left(std::max<qsizetype>(Elided.size() - 1, 0)) + QChar(0x2026);
        // An index into text(), so the opening isolate counts. For an isolated "abc…" it is 1 + 4
        // - 1 = 4.
        FEllipsisAt = (Isolated ? 1 : 0) + Elided.size() - 1;
        Text = Isolated ? Shown.left(1) + Elided + Shown.right(1) : Elided;
        setToolTip(Value.size() > MaxTipChars ? ShownStart(Value, MaxTipChars, FIdentifier) + QChar(0x2026)
                                              : ShownStart(Value, MaxTipChars, FIdentifier));
    } else {
        setToolTip({});
    }
    setText(Text);
    adjustSize();
    if (width() > FMaxWidth)
        resize(FMaxWidth, height());
}

QString TValueLabel::SelectedValue() const
{
    if (!hasSelectedText())
        return {};
    const qsizetype Start = selectionStart();
    qsizetype End = Start + selectedText().size();
    // End is exclusive: with the "…" at 10, a selection ending at 10 stops before it, while one
    // ending at 11 includes it and is stretched to the value's end.
    if (FEllipsisAt >= 0 && End > FEllipsisAt)
        End = FShownSize; // the elided rest
    return OriginalOfShown(FValue, Start, End - Start, FIdentifier);
}

void TValueLabel::CopySelection() const
{
    if (hasSelectedText())
        QGuiApplication::clipboard()->setText(SelectedValue());
}

void TValueLabel::keyPressEvent(QKeyEvent* Event)
{
    // Handled before QLabel sees the key, since QLabel would copy the visible text with its marks
    // and "…".
    if (Event->matches(QKeySequence::Copy)) {
        CopySelection();
        Event->accept();
        return;
    }
    QLabel::keyPressEvent(Event);
}

void TValueLabel::mouseReleaseEvent(QMouseEvent* Event)
{
    // The base class goes first: it finishes the selection and may put the visible text on the
    // selection clipboard, which the write below then replaces.
    QLabel::mouseReleaseEvent(Event);
    // The selection clipboard gets the original too, not the marks.
    QClipboard* Clipboard = QGuiApplication::clipboard();
    if (Clipboard->supportsSelection() && hasSelectedText())
        Clipboard->setText(SelectedValue(), QClipboard::Selection);
}

void TValueLabel::contextMenuEvent(QContextMenuEvent* Event)
{
    QMenu Menu(this);
    QAction* Copy = Menu.addAction(QStringLiteral("&Copy"), this, [this] { CopySelection(); });
    Copy->setEnabled(hasSelectedText());
    // Selects the visible text including any "…", so a copy afterwards yields the whole value.
    Menu.addAction(QStringLiteral("Select &All"), this, [this] { setSelection(0, static_cast<int>(text().size())); });
    Menu.exec(Event->globalPos());
}

void PlaceCentred(QWidget* Window, int Width, int Height)
{
    Window->setFixedSize(Width, Height);
    const QScreen* Screen = Window->screen() ? Window->screen() : QGuiApplication::primaryScreen();
    if (Screen) {
        const QRect Area = Screen->availableGeometry();
        Window->move(Area.x() + (Area.width() - Width) / 2, Area.y() + (Area.height() - Height) / 2);
    }
}

void TrackFocusRing(QWidget* Window)
{
    // Window is also the context object, so the connection ends with it and the captured pointer
    // isn't used after its destruction.
    QObject::connect(qApp, &QApplication::focusChanged, Window, [Window](QWidget* Old, QWidget* Now) {
        if ((Old && Old->parentWidget() == Window) || (Now && Now->parentWidget() == Window))
            Window->update();
    });
}

void PaintFocusRing(QWidget* Window)
{
    QWidget* Focus = Window->focusWidget();
    // focusWidget() still names a child while the window is inactive; hasFocus() keeps the ring to
    // the real keyboard focus. Only direct children count, as geometry() is relative to the
    // parent.
    if (!Focus || Focus->parentWidget() != Window || !Focus->hasFocus())
        return;
    QPainter Painter(Window);
    Painter.setPen(QPen(FocusRingColour, 2));
    // The pen is centred on the rectangle, so the ring covers 1 to 3 pixels outside the control,
    // where the control doesn't paint over it.
    Painter.drawRect(QRectF(Focus->geometry()).adjusted(-2, -2, 2, 2));
}

QPoint CascadePlace(const QRect& Area, QSize Size, int Index, QPoint Offset)
{
    // Each coordinate runs from the centre in steps and wraps within the
    // room the window leaves (the area's size less its own, plus one).
    auto Along = [&](int Start, int Length, int Own, int Shift) {
        // For a length of 1920 and a window of 600, Room is 1321 and the start 660. Without a
        // shift, index 27 lands at 1308 and index 28 at 1332 % 1321 = 11. A window larger than the
        // area gets Room 1, hence the area's own edge.
        const int Room = std::max(Length - Own, 0) + 1;
        const long long From = (Length - Own) / 2 + Shift + static_cast<long long>(Index) * CascadeStep;
        return Start + static_cast<int>(((From % Room) + Room) % Room);
    };
    return {Along(Area.x(), Area.width(), Size.width(), Offset.x()),
            Along(Area.y(), Area.height(), Size.height(), Offset.y())};
}

void PlaceCascaded(QWidget* Window, int Width, int Height, TCascade Kind)
{
    // One counter for each TCascade value, used as the index; a new kind needs another element.
    // Counters only grow, so closing a window doesn't free its place.
    static int Made[2] = {0, 0};
    static const QPoint Offset(QRandomGenerator::global()->bounded(CascadeStep),
                               QRandomGenerator::global()->bounded(CascadeStep));
    Window->setFixedSize(Width, Height);
    const int Index = Made[static_cast<int>(Kind)]++;
    const QScreen* Screen = Window->screen() ? Window->screen() : QGuiApplication::primaryScreen();
    if (Screen)
        Window->move(CascadePlace(Screen->availableGeometry(), QSize(Width, Height), Index, Offset));
}

void DetachFromOwner(QWidget* Window)
{
    // winId() forces the native window into being; before that windowHandle() may be null and the
    // owner link would stay.
    Window->winId();
    if (QWindow* Handle = Window->windowHandle())
        Handle->setTransientParent(nullptr);
}

QString FromWire(const std::string& Bytes)
{
    // The explicit size keeps text after an embedded NUL byte.
    return QString::fromUtf8(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}

std::string ToWire(const QString& Text)
{
    return Text.toUtf8().toStdString();
}
