#pragma once
// Standard output whose failures are kept. The program's answer is written through stdio's
// `stdout`; this puts a stream in its place that writes to descriptor 1 and remembers the first
// write that failed, so that the end of the program can tell a lost answer from a delivered one,
// as git and the core utilities do, whatever the writer did with the failure itself.

namespace korvel::platform {

// Puts the watched stream in place of `stdout` (line-buffered on a terminal, else fully
// buffered). Called once, before anything is written.
void watch_standard_output();

// Flushes standard output; 0 when everything written so far reached descriptor 1, else the
// errno value of the first write that failed.
int flush_standard_output();

// The errno value of the first failed write so far (0: none), without flushing.
int standard_output_error();

// Ends the program the way a broken pipe ends any command-line tool: by SIGPIPE, quietly.
[[noreturn]] void end_by_broken_pipe();

}  // namespace korvel::platform
