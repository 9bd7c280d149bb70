// The application object: the program's title and the exception box.
#pragma once

#include <QApplication>

#include <exception>
#include <functional>
#include <string>

// Every exception that escapes an event handler ends in the exception box: a
// modal message box (objectName "ExceptionBox") whose text is the exception's
// message followed by ".", whose caption is the application title, with the
// error icon and an OK button. Exceptions never propagate through the event
// loop.
//
// The title is kept here, not in Qt's application display name, which Qt
// would append to every window title. Title, ShowException and Run are
// static, so they work under any QApplication, also one that is not a
// TApplication.
class TApplication : public QApplication {
public:
    // Sets the global Application to this object.
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Delivers the event; a std::exception escaping the receiver is shown in
    // the exception box and the event counts as handled.
    bool notify(QObject* Receiver, QEvent* Event) override;

    static const std::string& Title();
    static void SetTitle(std::string Value);

    // Shows the exception box for E and returns when the user has closed it.
    static void ShowException(const std::exception& E);
    // Runs Handler; an exception escaping it is shown in the exception box.
    static void Run(const std::function<void()>& Handler);
};

// The one application object, or null when none exists.
extern TApplication* Application;
