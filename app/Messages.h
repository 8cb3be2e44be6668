#pragma once
// Qt's messages of both programs (the command line and the application's windows).

// Sends Qt's messages to standard error, without the offscreen platform's complaint
// of a missing session runtime folder, which neither program needs. A platform that
// cannot start (no display to be had) ends the program with status 2.
void installMessageFilter();
