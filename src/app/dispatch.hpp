#pragma once
// The one dispatcher: validates the time-limit settings, calls the command's handler, and is
// the only place a program error is printed.

#include "app/handler_context.hpp"
#include "app/handlers.hpp"
#include "cli/commands.hpp"

namespace korvel::app {

// Runs the handler of `command` and returns the process exit code. Never fails: an error is
// printed to standard error as "korvel: {error}" and mapped to its kind's exit code.
ExitByte dispatch_command(const cli::Command& command, const CommandContext& context);

// Turns a handler's result into the exit code, printing an error as "korvel: {error}".
ExitByte finish(const HandlerResult& result);

// Flushes standard output and checks that the whole answer reached it. A lost answer is an
// error, "korvel: cannot write the answer: {reason}" with what the command had done, and exits
// with the code of an input or output failure; a broken pipe ends the program quietly.
ExitByte deliver_answer(ExitByte code);

// The handler of a command, without the settings check and without printing.
HandlerResult run_handler(const cli::Command& command, const CommandContext& context);

}  // namespace korvel::app
