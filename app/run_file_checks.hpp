#pragma once

#include "core/options.hpp"
#include "core/run_file.hpp"

// The start-up checks of the files a run touches, before anything is opened:
// - no file of run_files may be named through a descriptor of the process that was closed at
//   start, nor with --daemon through any of its descriptors (descriptor_path_refusal): what such
//   a path names by the time it is opened is a file the program opened itself;
// - --iq-file must be an existing regular file ("IQ input must be an existing regular file")
//   of whole PCM16 I,Q pairs, a multiple of 4 bytes long ("Invalid PCM16 IQ input" in the
//   wideband modes, "IQ file ends with an incomplete PCM16 I,Q pair" in the audio mode);
// - no two of run_files (the files the run reads, set by take_input_files, among them) may
//   clash (run_files_clash): be the same file (same device and inode when it exists, the same
//   name in the same directory when it does not yet, symbolic and hard links followed; the
//   standard streams by the file they were at start), or an audio channel's output lie in the
//   picture directory. The error names both, the one listed first first. Only the pairs of
//   may_share_file may be one file: two files the run only reads never clash;
// - every WAV output (--wav in the audio mode, each enabled channel's wav= in the others) and
//   each journal the run opens must be a name a file can be written to: check_wav_output_path,
//   sig::check_journal_path;
// - the history of the decoder and hybrid modes (check_history_db) and, with --pskreporter, the
//   PSK Reporter state must be files their writers can open when they first store: the state
//   directory made or one that can be made ("PSK Reporter state directory DIR: " and why; "PSK
//   Reporter state directory: Cannot determine user's home directory" when there is no home),
//   then its two files (check_suppression_state, check_sent_batch_record).
// Every check only looks: nothing is made, emptied or changed.
void check_run_files(Options const& options);
