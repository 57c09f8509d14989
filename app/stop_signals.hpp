#pragma once

// The SIGINT/SIGTERM/SIGHUP handler: stores the signal's number in stop_signal when no signal
// came before, then 1 in stop_requested, and returns; the owner of the run does the orderly
// shutdown and tells which signal asked for it (core/tell_stop_request.hpp).
void request_stop(int signal);

// Points SIGINT and SIGTERM at request_stop, and SIGHUP too (unblocked, as the two others are
// already) when it still has its default action and the run is not about to detach. A foreground run whose terminal or remote session
// goes away then ends in order, its files finished, as it does on SIGTERM. A run started with
// SIGHUP ignored (nohup) was asked to outlive its terminal: SIGHUP stays ignored. A run that
// detaches leaves SIGHUP alone: daemonize ignores it in the child, and a hang-up of the starting
// terminal must not leave a stop request in the flag that the daemon inherits.
void install_stop_signals(bool detaching);

// Unblocks SIGINT and SIGTERM, which a starter may have left blocked in the mask the program
// inherits: a stop would wait for ever, and --kill give up after ten seconds. Called first thing
// in main, before any thread exists, since every thread takes the mask of the one that starts it.
// Until install_stop_signals they have their default effect.
void unblock_stop_signals();

// Gives SIGCHLD back its default action. A starter that ignored it (to be rid of zombies) hands
// that down through exec, and the kernel then reaps our children itself: every wait for a
// decoder, curl or the JTTY decoder fails with ECHILD and the run falls over at its first
// interval. Called first thing in main. Children get every signal at its default action anyway.
void restore_child_signal();

// Ignores SIGPIPE and SIGXFSZ for the whole process, so that a write that cannot go fails with an
// error where the caller can report it, instead of killing the daemon: EPIPE for a closed pipe
// or socket, EFBIG for a file that reached the file size limit (ulimit -f, LimitFSIZE=), where
// ALL.TXT and the journals take back the part of a record that went and tell the failure.
// Called first thing in main.
void ignore_write_signals();
