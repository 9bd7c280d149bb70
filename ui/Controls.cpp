#include "Controls.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace {
QFont FontOf(const QString& Family, int PixelSize, bool Bold)
{
    QFont Font;
    // Fallbacks from the closest in metrics to the one that is always there.
    Font.setFamilies({Family, QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("Sans Serif")});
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

void PlaceCentred(QWidget* Window, int Width, int Height)
{
    Window->setFixedSize(Width, Height);
    const QScreen* Screen = Window->screen() ? Window->screen() : QGuiApplication::primaryScreen();
    if (Screen) {
        const QRect Area = Screen->availableGeometry();
        Window->move(Area.x() + (Area.width() - Width) / 2, Area.y() + (Area.height() - Height) / 2);
    }
}

void DetachFromOwner(QWidget* Window)
{
    Window->winId();
    if (QWindow* Handle = Window->windowHandle())
        Handle->setTransientParent(nullptr);
}

QString FromWire(const std::string& Bytes)
{
    return QString::fromUtf8(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}

std::string ToWire(const QString& Text)
{
    return Text.toUtf8().toStdString();
}
