// Start-up: the application object, the main window, the message loop.
// The program reads no command line: Qt sees only the program's name. Only
// --help and --version, as the first argument, are answered on standard
// output without a window.
#include "TApplication.h"
#include "Unit1.h"

#include <QElapsedTimer>
#include <QIcon>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {
// The reverse-DNS name of the desktop entry, the metainfo and the icon.
constexpr const char* ApplicationId = "org.voxlin.Voxlin";

// True when the first argument asked for the help or the version, which
// have then been printed.
bool Answered(int argc, char** argv)
{
    if (argc < 2)
        return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("voxlin " VOXLIN_VERSION "\n");
        return true;
    }
    if (std::strcmp(argv[1], "--help") != 0)
        return false;
    std::printf("Usage: voxlin\n"
                "A desktop chat client for the Voxlin messaging protocol. It takes no options:\n"
                "the user name, password, nickname and server are typed into its main window.\n"
                "  --help     Show this text.\n"
                "  --version  Show the version.\n"
                "See voxlin(1).\n");
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (Answered(argc, argv))
        return 0;
    int QtArgc = 1;
    char* QtArgv[] = {argv[0], nullptr};
    TApplication App(QtArgc, QtArgv);
    // Ties the windows to the desktop entry org.voxlin.Voxlin.desktop and so
    // to its icon.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(ApplicationId));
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
