#pragma once
// Ctrl-C, SIGTERM (what cron's, systemd's and CI's time limits send) and
// SIGHUP do not kill the program outright: the handler only raises a flag,
// and the places that wait (prompts, requests, retry pauses, the batch loop)
// look at it and unwind, so the progress log stays complete. A second
// Ctrl-C while the run is unwinding ends the program at once; a second
// SIGTERM or SIGHUP does not (a shutdown sends them in pairs), so the run
// still ends with its summary.
//
// A signal that was ignored when the program started (nohup ignores SIGHUP,
// a shell's background job SIGINT) stays ignored.

namespace lodestow {

void install_interrupt_handler();
bool interrupt_requested();

// Waits until fd has something to read (or its other end closed), or until
// one of these signals asks the run to end: false then. No signal can slip
// in between the look at the flag and the wait.
bool wait_until_readable(int fd);

// The exit status of a run that a signal ended: 128 + its number, so 130
// for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP; 130 when none arrived.
int interrupt_exit_status();

}  // namespace lodestow
