// Ending the program from outside the window: SIGTERM/SIGINT on Unix-like
// systems, Ctrl+C / Ctrl+Break / console close on Windows. The event loop
// ends the normal way, so settings are saved and a driver we launched is
// stopped. Everything platform-specific about it lives in the .cpp.
#pragma once

class QCoreApplication;

namespace blapp {

void install_quit_on_signals(QCoreApplication& app);

// True when such a request arrived before the event loop ran: the loop must
// then not be entered at all.
bool quit_requested();

}  // namespace blapp
