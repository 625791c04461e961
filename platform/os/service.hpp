#pragma once

namespace kestrin::os {

// Started by the Windows service manager, the program becomes its service: it reports
// start-pending, takes its own folder as working directory (a service starts in the system
// folder) and sends what would go to standard error to kestrin-daemon.log in that folder, as a
// service has no console. STOP and SHUTDOWN then end the process at once. Started any other way
// (from a console, or on a system without such a manager) it does nothing and the program runs as
// before. Called first thing in main.
void attachToServiceManager();

// The listener is open and serving begins: a service reports itself running.
void reportServing() noexcept;

// Ends the process with the status. A service first reports itself stopped, with a non-zero
// status as its service-specific exit code, so the service manager shows why it ended.
[[noreturn]] void exitProcess(int status) noexcept;

}  // namespace kestrin::os
