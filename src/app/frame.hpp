#pragma once
// What the handlers share for their arguments: the body option, the repository of a change
// request's URL, JSON input from a file or standard input, and a failed JSON answer.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/derive/terms.hpp"
#include "cli/commands.hpp"
#include "error/error.hpp"
#include "records/json.hpp"
#include "url/url.hpp"

namespace korvel::app {

// The invalid-input error of a JSON answer that could not be built.
Error json_result_error(const records::JsonError& writer_error);
Error json_result_error(std::string_view writer_message);

// The command words with the option and value appended, printed ready to paste.
std::string command_line_with(const std::vector<std::string>& words, std::string_view option,
                              std::string_view value);

// `--body` or the text of the `--body-file`; absent when neither is given; both is refused.
// `words` is the caller's command as it would be typed again without its body options.
Result<std::optional<std::string>> read_body_option(const std::vector<std::string>& words,
                                                    const std::optional<std::string>& body,
                                                    const std::optional<std::filesystem::path>& body_file);

// The refusals of a command whose body is required, naming both ways to hand one over.
Error reply_body_missing(const std::vector<std::string>& words);
Error description_body_missing(const std::vector<std::string>& words);

// A change request's URL as the user typed it, read as a URL.
Result<url::Url> read_change_request_url(const std::string& text);

// The repository a change-request verb works in: the `--repo` text when given, else the
// identity key of the repository the URL names.
Result<std::string> change_url_argument(const std::optional<std::string>& repo, const url::Url& change);

// One JSON document from the file at `input`, or from standard input for "-".
Result<records::Value> read_json_input(const std::filesystem::path& input);

// The writer's document and a line feed on standard output, flushed; the writer's failure as
// json_result_error's error.
Result<void> print_json(records::JsonWriter&& w);

// One line on standard output.
void out_line(std::string_view line);
// The text as it is, flushed at once: what was said stands even when the process ends next.
void write_out(std::FILE* to, std::string_view text);
// "korvel: " and the error's text, no control sequence of it left to drive a terminal, on standard
// error; the error's exit code.
std::uint8_t report_error(const Error& error);

// What a command has done to the state before it writes its answer ("the session s-… was
// opened …"), said on standard error when the answer cannot be written, so that nothing done
// goes unreported. The last note stands.
void note_done(std::string what);
const std::string& done_note();

// Lines split at each line feed, a carriage return before it dropped; a final line feed adds
// no empty line and an empty body has none.
std::vector<std::string_view> body_lines(std::string_view body);

// The term scope the options ask for: none, the named repositories, or every private one.
boundary::TermScope term_scope(const cli::TermScopeArgs& args);

}  // namespace korvel::app
