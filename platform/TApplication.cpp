/*
 * Keeps exceptions out of Qt's event loop by catching them around event delivery and around
 * handlers run directly, and showing both through the same modal box. The title that captions the
 * box lives in a function-local static, so it exists without an application object.
 */
#include "TApplication.h"

#include <QMessageBox>

TApplication* Application = nullptr;

namespace {
std::string& TitleStorage()
{
    static std::string Value;
    return Value;
}
} // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    Application = this;
}

TApplication::~TApplication()
{
    // A later instance may have taken over the pointer, and its entry must survive.
    if (Application == this)
        Application = nullptr;
}

bool TApplication::notify(QObject* Receiver, QEvent* Event)
{
    try {
        return QApplication::notify(Receiver, Event);
    } catch (const std::exception& E) {
        ShowException(E);
        return true;
    }
}

const std::string& TApplication::Title()
{
    return TitleStorage();
}

void TApplication::SetTitle(std::string Value)
{
    TitleStorage() = std::move(Value);
}

void TApplication::ShowException(const std::exception& E)
{
    QMessageBox Box(QMessageBox::Critical, QString::fromStdString(Title()),
                    QString::fromUtf8(E.what()) + QLatin1Char('.'), QMessageBox::Ok);
    Box.setObjectName(QStringLiteral("ExceptionBox"));
    // Plain text keeps markup characters in a message from being rendered.
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
}

void TApplication::Run(const std::function<void()>& Handler)
{
    try {
        Handler();
    } catch (const std::exception& E) {
        ShowException(E);
    }
}
