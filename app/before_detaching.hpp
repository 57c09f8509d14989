#pragma once

struct Options;

// The checks of a start that only look, made before a daemon detaches (and at the same point in
// the foreground), so that a start they refuse leaves every existing file as it found it: no log
// line written, no PID file taken and emptied again. Each refuses with the text of the step that
// would otherwise fail later:
// - the decoder programs of a run with decoders, where the decoder pool will find them ("Cannot
//   find decoder executable: " and the program, with the mode's hint);
// - in the runs that serve --audio-control: a path that fits a socket address ("Audio control
//   path is too long"), its directory private to the user when it exists ("Audio control
//   directory must be private to this user"), its lock file, when there is one, the user's own
//   regular file that no receiver holds ("Audio control socket is already owned by a
//   receiver"), and nothing but a socket of the user at the path ("Unsafe existing audio control
//   path").
// What needs a connection, a thread or a file of its own is left to the run: the receiver (an
// rtl_tcp server, a device), the outputs, the control socket itself.
void check_before_detaching(Options const& options);
