#pragma once
// Whether this user may remove a workspace: probes that write and remove a scratch entry in a
// directory, leaving its times as they were.

#include <filesystem>

namespace korvel::workspace {

// True when a probe directory and a probe file ".sweep-probe-…" could be created and removed
// in the directory, and its access and write times set back.
bool probe_writable(const std::filesystem::path& dir);

// probe_writable on the directory and every directory under it (links are not followed; a
// path that is not a directory, or is a link, answers true); false when anything fails.
bool probe_tree_writable(const std::filesystem::path& path);

// Whether `entry` is a probe that a prober killed between making and removing it left: named as
// probes are, by a process that no longer runs, and holding nothing (an empty directory or an
// empty file of this user's). Such a one is removed; true when it was (or, `dry_run`, would be).
bool finish_left_probe(const std::filesystem::path& entry, bool dry_run);

}  // namespace korvel::workspace
