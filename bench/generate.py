#!/usr/bin/env python3
"""A generated repository the shape of a large, nearly linear public history, made in seconds.

Usage: bench/generate.py DIR [COMMITS [FILES [PULLS [TAGS]]]]   (40000, 100000, 17000, 225)

DIR becomes a bare repository (DIR must not exist) whose main holds COMMITS commits: the first adds
FILES small files in folders of 1,000, each later one changes one line of one file. Pull-request
heads are refs/pull/N/head, PULLS of them, each one commit off main where it was opened: one in ten
is merged into main by a merge commit, the others stay beside main (as squashed pull requests leave
them). TAGS annotated tags are spread along main. Commit times rise by ten minutes a commit; the
author and committer are fixed, so the same arguments give the same ids.

The stream goes to `git fast-import`; git's own `pack-refs` and `commit-graph write` follow, as a
hosted repository keeps them.
"""
import os
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    target = sys.argv[1]
    commits, files, pulls, tags = (int(a) for a in (sys.argv[2:] + ["40000", "100000", "17000", "225"][len(sys.argv) - 2:])[:4])
    if os.path.exists(target):
        sys.exit(f"{target} exists")
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", target], check=True)
    fi = subprocess.Popen(["git", "-C", target, "fast-import", "--quiet", "--done"], stdin=subprocess.PIPE)
    out = fi.stdin
    start = 1262304000  # 2010-01-01

    def w(text):
        out.write(text.encode())

    def data(payload):
        b = payload.encode()
        out.write(b"data %d\n" % len(b))
        out.write(b)
        out.write(b"\n")

    def path(i):
        return "src/d%03d/f%06d.c" % (i // 1000, i)

    mark = 0
    when = start
    main_marks = []
    # The pull requests opened between two main commits, and which of them main merges.
    every = max(1, commits // max(1, pulls)) if pulls else 0
    opened = 0
    pending_merge = None
    for n in range(commits):
        when += 600
        stamp = f"{when} +0000"
        if n > 0 and pulls and opened < pulls and n % every == 0:
            opened += 1
            mark += 1
            w(f"commit refs/pull/{opened}/head\nmark :{mark}\n")
            w(f"author Contributor <c{opened % 97}@example.com> {stamp}\n")
            w(f"committer Contributor <c{opened % 97}@example.com> {stamp}\n")
            data(f"Pull request {opened}\n\nThe change of pull request {opened}.\n")
            w(f"from :{main_marks[-1]}\n")
            w(f"M 100644 inline pulls/p{opened:05d}.txt\n")
            data(f"pull request {opened}\n")
            w("\n")
            if opened % 10 == 0:
                pending_merge = (opened, mark)
        mark += 1
        w(f"commit refs/heads/main\nmark :{mark}\n")
        w(f"author Maintainer <m{n % 13}@example.com> {stamp}\n")
        w(f"committer Maintainer <m{n % 13}@example.com> {stamp}\n")
        if n == 0:
            data("Initial import\n")
            for i in range(files):
                w(f"M 100644 inline {path(i)}\n")
                data(f"/* file {i} */\nint f{i}(void) {{ return {i}; }}\n")
        else:
            if pending_merge:
                data(f"Merge pull request #{pending_merge[0]}\n")
            else:
                data(f"Change {n} of file {n % max(1, files)} (#{opened})\n\nLine {n}.\n")
            w(f"from :{main_marks[-1]}\n")
            if pending_merge:
                w(f"merge :{pending_merge[1]}\n")
                pending_merge = None
            i = (n * 7919) % max(1, files)
            w(f"M 100644 inline {path(i)}\n")
            data(f"/* file {i} */\nint f{i}(void) {{ return {n}; }}\n")
        w("\n")
        main_marks.append(mark)
    for t in range(tags):
        at = main_marks[min(len(main_marks) - 1, (t + 1) * len(main_marks) // (tags + 1))]
        w(f"tag v{t // 25}.{t % 25}.0\nfrom :{at}\n")
        w(f"tagger Maintainer <m0@example.com> {start + 600 * (at + 1)} +0000\n")
        data(f"Release {t // 25}.{t % 25}.0\n")
    w("done\n")
    out.close()
    if fi.wait() != 0:
        sys.exit("git fast-import failed")
    subprocess.run(["git", "-C", target, "pack-refs", "--all"], check=True)
    subprocess.run(["git", "-C", target, "commit-graph", "write", "--reachable"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
