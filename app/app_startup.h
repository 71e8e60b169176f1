// The entry point's steps, in this order:
//  1. the toolkit's binding to the engine exists (the host made the application object);
//  2. the root log level is warning and each record prints as "<name> <LEVEL> <message>";
//  3. the cloud client is initialised and awaited: a failure ends start-up there, before
//     the hook of step 5, so it reaches the runtime's plain report;
//  4. errors the toolkit reports keep their default presentation (QML warnings and errors
//     on the console);
//  5. the hook for uncaught errors prints "Uncaught error: <error>\nStack: <trace>";
//  6. the prompts are initialised and awaited; a failure prints
//     "Failed to initialize Remote Config: <error>" and start-up goes on;
//  7. the sticky immersive mode is asked for, without waiting (no effect on the desktop);
//  8. the speech models' preparation starts without waiting; its failure prints
//     "Sherpa preload: <error>";
//  9. the provider tree and the root view are built and shown.
#pragma once

#include <exception>
#include <functional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/platform/async.h"

namespace lumro {

struct StartupSteps {
    std::function<Task<>()> initializeCloud;   // step 3
    std::function<Task<>()> initializePrompts; // step 6
    std::function<Task<>()> preloadModels;     // step 8
    std::function<void()> showApp;             // step 9
};

namespace startup {
// Step 2.
void configureLogging();
// Step 5.
void installUncaughtErrorHook();
// The hook's text for a failure.
[[nodiscard]] QString uncaughtErrorText(const std::exception_ptr& error, const QString& stackTrace);
} // namespace startup

// Runs the steps; returns early, doing nothing more, once owner is gone.
Task<> runStartup(StartupSteps steps, QPointer<QObject> owner);

} // namespace lumro
