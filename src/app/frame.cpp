/*
 * Turns command-line arguments into checked values and results into output. Bodies from files and
 * JSON input are read whole and checked for UTF-8 before use, and a refusal travels back as an
 * Error value instead of being printed on the spot. Output goes through buffered stdio: out_line
 * leaves its bytes in the buffer, write_out flushes them, and neither tells its caller about a
 * failed write. The note of what a command has done is state shared by the whole process, set by
 * the handlers and read by deliver_answer.
 */
#include "app/frame.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "change_url/change_url.hpp"
#include "platform/read_file.hpp"
#include "shell_words/shell_words.hpp"
#include "text/escape.hpp"
#include "utf8/utf8.hpp"

namespace korvel::app {

namespace {

// The words are taken by value, so the caller's list stays unchanged and can be used for a second
// suggestion in the same message.
std::string with_words(std::vector<std::string> words, std::string_view a, std::string_view b) {
  words.emplace_back(a);
  words.emplace_back(b);
  return shell_words::command_line(words);
}

// The whole file, or the reason it could not be read.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::string_view operation,
                                    const platform::FileKind& kind) {
  platform::FileRead file = platform::read_file(path, kind);
  if (!file.ok()) return error::io_error_owned(path.native(), operation, file.reason());
  return std::move(file.text);
}

}  // namespace

Error json_result_error(std::string_view writer_message) {
  return Error::InvalidInput("cannot serialize the result: " + std::string(writer_message));
}

Error json_result_error(const records::JsonError& e) { return json_result_error(e.display()); }

std::string command_line_with(const std::vector<std::string>& words, std::string_view option,
                              std::string_view value) {
  return with_words(words, option, value);
}

Result<std::optional<std::string>> read_body_option(const std::vector<std::string>& words,
                                                    const std::optional<std::string>& body,
                                                    const std::optional<std::filesystem::path>& body_file) {
  // Refused before the file is opened, so the user gets this message even when the file does not
  // exist.
  if (body && body_file) {
    const std::string& path = body_file->native();
    return Error::InvalidInput(
        "--body and --body-file both name the body of the change request, and it is opened with one body. Keep "
        "the one that holds it: `" +
        command_line_with(words, "--body-file", path) + "` for the body in " + path + ", or `" +
        command_line_with(words, "--body", "TEXT") + "` for the text as typed");
  }
  // Presence counts, not content: an empty --body is returned as an empty body, not as an absent
  // one.
  if (body) return std::optional<std::string>(*body);
  if (!body_file) return std::optional<std::string>();
  KORVEL_TRY_ASSIGN(std::string text, read_whole_file(*body_file, "read the change request's body from", platform::file_kinds::kBody));
  // Only text from a file is checked here; a body typed on the command line is passed on as it
  // came.
  if (!utf8::valid(text))
    return error::io_error_owned(body_file->native(), "read the change request's body from",
                                 "stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Error reply_body_missing(const std::vector<std::string>& words) {
  return Error::InvalidInput(
      "a reply needs a body, and neither --body nor --body-file names one. Hand it over as a file — `" +
      command_line_with(words, "--body-file", "PATH") + "` — or as text: `" +
      command_line_with(words, "--body", "TEXT") + "`");
}

Error description_body_missing(const std::vector<std::string>& words) {
  return Error::InvalidInput(
      "a description is the change request's body, and neither --body nor --body-file names one. Hand it over as "
      "a file — `" +
      command_line_with(words, "--body-file", "PATH") + "` — or as text: `" +
      command_line_with(words, "--body", "TEXT") + "`");
}

// The refusal quotes the typed text only after without_user_info, because a URL can carry a
// password in front of its host.
Result<url::Url> read_change_request_url(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed.ok())
    return Error::InvalidInput(change_url::without_user_info(text) + " is not a change request's URL (" +
                               std::string(parsed.reason()) +
                               "); a URL names one as https://<host>/<owner>/<name>/pull/<number>");
  return std::move(parsed).value();
}

Result<std::string> change_url_argument(const std::optional<std::string>& repo, const url::Url& change) {
  if (repo) return *repo;
  KORVEL_TRY_ASSIGN(change_url::ChangeUrl parsed, change_url::parse(change.href()));
  return parsed.host + "/" + parsed.owner + "/" + parsed.name;
}

Result<records::Value> read_json_input(const std::filesystem::path& input) {
  std::string text;
  // Only the exact text "-" means standard input; a file of that name can still be reached as
  // "./-".
  if (input.native() == "-") {
    platform::FileRead all = platform::read_descriptor(STDIN_FILENO, platform::file_kinds::kBoundaryInput);
    if (!all.ok()) return Error::InvalidInput("cannot read standard input: " + all.reason());
    text = std::move(all.text);
    if (!utf8::valid(text))
      return Error::InvalidInput("cannot read standard input: stream did not contain valid UTF-8");
  } else {
    KORVEL_TRY_ASSIGN(text, read_whole_file(input, "read", platform::file_kinds::kBoundaryInput));
    if (!utf8::valid(text)) return error::io_error_owned(input.native(), "read", "stream did not contain valid UTF-8");
  }
  // Repeated members are kept, for the reader to refuse rather than let the last one win.
  records::ParseOptions options;
  options.keep_duplicates = true;
  auto doc = records::parse_json(text, options);
  if (!doc.ok()) return Error::InvalidInput("the boundary input is not JSON: " + doc.error().display());
  return std::move(doc).value();
}

// Not flushed here, so a handler can print many lines cheaply; the bytes may stay in the buffer
// until a later flush.
void out_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Uses up the writer. The document is finished before anything is written, so a failure leaves no
// partial JSON on standard output.
Result<void> print_json(records::JsonWriter&& w) {
  auto text = std::move(w).finish();
  if (!text) return json_result_error(text.error());
  *text += '\n';
  write_out(stdout, *text);
  return ok();
}

void write_out(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::uint8_t report_error(const Error& error) {
  // The escaping covers the error's text alone; the line feed is added afterwards and so stays a
  // real one.
  write_out(stderr, "korvel: " + text::escaped_terminal_controls(error.fmt()) + "\n");
  return static_cast<std::uint8_t>(error.exit_code());
}

// The views point into the caller's text, which has to outlive them. "a\r\nb\n" gives "a" and "b";
// "a\n\nb" gives three lines, the middle one empty.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only a carriage return that belongs to a line ending is dropped: a last line without a line
    // feed keeps its own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The explicit empty scope wins over names. Giving neither option selects every private
// repository, the widest scope, not none.
boundary::TermScope term_scope(const cli::TermScopeArgs& args) {
  if (args.term_scope_empty) return boundary::TermScope::of({});
  if (!args.term_scope.empty()) return boundary::TermScope::of(args.term_scope);
  return boundary::TermScope::all_private();
}

namespace {
// A static inside the function is built on first use, so a note can be set or read at any time
// without depending on the order in which globals are initialised.
std::string& done_text() {
  static std::string text;
  return text;
}
}  // namespace

void note_done(std::string what) { done_text() = std::move(what); }
const std::string& done_note() { return done_text(); }

}  // namespace korvel::app
