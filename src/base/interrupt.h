#pragma once
// Ctrl-C does not kill the program outright: the handler only raises a flag,
// and the places that wait (prompts, requests, retry pauses, the batch loop)
// look at it and unwind, so the progress log stays complete.

namespace lodestow {

void install_interrupt_handler();
bool interrupt_requested();

}  // namespace lodestow
