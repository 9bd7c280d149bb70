// Helpers shared by the three windows: fonts, labels, window placement and
// the conversion between the wire's UTF-8 bytes and Qt's text.
#pragma once

#include <QFont>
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

// Gives Window a fixed client area and places it at the centre of its screen.
void PlaceCentred(QWidget* Window, int Width, int Height);
// Keeps a window that has an owner independent of it on screen: no
// transient-for hint, so the owner may be raised above it. Call before show.
void DetachFromOwner(QWidget* Window);

// Received bytes as text; invalid UTF-8 shows as the replacement character.
QString FromWire(const std::string& Bytes);
// Text as UTF-8 bytes for the wire.
std::string ToWire(const QString& Text);
