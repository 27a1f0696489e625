// A stand-in for `ssh`, named by core.sshCommand (with ssh.variant "ssh"), that serves git's ssh
// transport from local bare repositories instead of reaching any host: git runs it as
//   ssh_standin [-o OPTION] [-p PORT] [USER@]HOST "git-receive-pack 'PATH'"
// and it runs `git receive-pack` (or upload-pack) on SSH_STANDIN_ROOT/HOST/PATH, the leading "/"
// and a "~" of PATH dropped. Each connection is appended to SSH_STANDIN_ROOT/connections as
// "HOST<TAB>VERB<TAB>PATH". A host or repository that is not laid out there fails as ssh would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "ssh_standin: %s\n", why.c_str());
  std::exit(255);
}

// The words of a command line as git writes it for the remote shell: bare words and
// single-quoted ones ('\'' for a quote inside).
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\'') quoted = false;
      else word += c;
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) fail("unterminated quote in " + line);
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("SSH_STANDIN_ROOT");
  if (!root || !*root) fail("SSH_STANDIN_ROOT is not set");
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string option = argv[i];
    // The options OpenSSH takes a value with, as separate words.
    if (option == "-o" || option == "-p" || option == "-i" || option == "-l" || option == "-F") ++i;
  }
  if (argc - i != 2) fail("expected a host and one command");
  std::string host = argv[i];
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  const std::vector<std::string> command = words_of(argv[i + 1]);
  if (command.size() != 2) fail(std::string("not a git command: ") + argv[i + 1]);
  std::string verb = command[0];
  if (verb != "git-receive-pack" && verb != "git-upload-pack") fail("not a git transport command: " + verb);
  std::string path = command[1];
  while (!path.empty() && (path.front() == '/' || path.front() == '~')) path.erase(0, 1);
  if (host.empty() || path.empty() || host.find('/') != std::string::npos || path.find("..") != std::string::npos)
    fail("no repository for " + host + ":" + command[1]);
  const std::string dir = std::string(root) + "/" + host + "/" + path;
  if (::access(dir.c_str(), F_OK) != 0) fail("Could not resolve hostname " + host + " or repository " + command[1]);
  std::ofstream(std::string(root) + "/connections", std::ios::app) << host << '\t' << verb << '\t' << command[1] << '\n';
  const std::string sub = verb.substr(4);  // receive-pack, upload-pack
  char* args[] = {const_cast<char*>("git"), const_cast<char*>(sub.c_str()), const_cast<char*>(dir.c_str()), nullptr};
  ::execvp("git", args);
  fail("cannot run git");
}
