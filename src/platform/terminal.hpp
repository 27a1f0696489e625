#pragma once
// Whether this process stands at a terminal's foreground.

namespace korvel::platform {

// True when this process has a controlling terminal and its process group is that terminal's
// foreground group (a child in a group of its own could not read a prompt from it).
bool in_terminal_foreground();

}  // namespace korvel::platform
