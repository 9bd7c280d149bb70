// Start-up: the application object, the main window, the message loop.
// The program reads no command line: Qt sees only the program's name.
#include "TApplication.h"
#include "Unit1.h"

#include <QElapsedTimer>
#include <QIcon>

#include <exception>

int main(int, char** argv)
{
    int QtArgc = 1;
    char* QtArgv[] = {argv[0], nullptr};
    TApplication App(QtArgc, QtArgv);
    // Ties the windows to the desktop entry voxlin.desktop and so to its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("voxlin"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/voxlin.svg")));
    try {
        TForm1 Window;
        Form1 = &Window;
        Window.show();
        App.exec();
        // The window has closed (and logged out); the program ends once the
        // text written has left, or after the connection's time limit.
        Window.TCP1.OnDrain = nullptr;
        QElapsedTimer Waited;
        Waited.start();
        while (Window.TCP1.Draining() && Waited.elapsed() < TTCPClient::CloseFlushTimeout)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    } catch (const std::exception& E) {
        TApplication::ShowException(E);
    }
    return 0;
}
