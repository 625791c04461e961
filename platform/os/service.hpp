#pragma once
#include <chrono>

namespace kestrin::os {

// Started by the Windows service manager, the program becomes its service: it reports
// start-pending, takes its data folder as working directory (a service starts in the system
// folder) and sends what would go to standard error to kestrin-daemon.log in that folder, as a
// service has no console (see openServiceLog). The data folder is the DataFolder value of the service's Parameters
// key, which the installer writes, or else the program's own folder. A log that cannot be
// opened stops the service at once with the service-specific exit code 3. STOP and SHUTDOWN run
// the stop action, then end the process. Started any other way (from a console, or on a system
// without such a manager) it does nothing and the program runs as before. Called first thing in
// main.
void attachToServiceManager();

// Whether the program runs as a service (attachToServiceManager found the service manager).
bool runningAsService() noexcept;

// A start that takes long (the listener's address still taken): a service reports that it is
// still starting, and that its next report comes within the given time.
void reportStartProgress(std::chrono::milliseconds nextReportWithin) noexcept;

// The listener is open and serving begins: a service reports itself running.
void reportServing() noexcept;

// What a service's STOP or SHUTDOWN does before the service reports itself stopped (the server
// closes its listener and resets its connections). Set once, before serving begins.
void onServiceStop(void (*action)() noexcept) noexcept;

// Ends the process with the status. A service first reports itself stopped, with a non-zero
// status as its service-specific exit code, so the service manager shows why it ended.
[[noreturn]] void exitProcess(int status) noexcept;

}  // namespace kestrin::os
