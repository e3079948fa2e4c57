#!/usr/bin/env python3
"""Checks names against the naming rules of their folder's dialect (the .clang-tidy files).

  tidy.py [BASE]              the lines changed since BASE (the working tree against it); without
                              BASE, since the newest of .ci/tidy-base and the commits earlier passing
                              runs with --record noted (ancestors of HEAD only)
  --record                    on a pass of a clean work tree, note HEAD as checked (in --record-file,
                              by default ~/.cache/tovami/tidy-checked; TOVAMI_TIDY_RECORD names another)
  tidy.py --all [PATH...]     every C++ file of the repository (or under PATH), every line
  --export-fixes DIR          with --all: clang-tidy's renames, one YAML file a file checked, paths
                              made real (the headers are reached through build/include links) and
                              the names the engine and the ranker declare left out, for
                              clang-apply-replacements DIR

Every changed file is checked on its own: a source by its compile command, a header by the
command of a source that includes it, a header nothing includes or a source the build does not
compile (fuzz/ outside a fuzz build) by a command borrowed from a source of its folder or the
nearest folder above that has one, or else by the build's include folders all together. Exit
status: 0 every name follows, 1 a name against its rules, 2 clang-tidy could not check (its own
message shown), checked nothing of a change with C++ lines, or the base is not in the clone.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

CPP = (".cpp", ".h")
# Folders never checked: third-party code, the build's own files and the layering probes (built to
# fail); with --export-fixes, names declared in the dialects that were never renamed are kept (a
# use there of a name renamed elsewhere is still renamed).
SKIP = ("third_party/", "build/", "cmake/probes/")
KEEP_DECLARED = ("speech/", "ranker/")


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout


def is_commit(repo, rev):
    return subprocess.run(["git", "-C", repo, "rev-parse", "--verify", "--quiet", rev + "^{commit}"],
                          capture_output=True).returncode == 0


def is_ancestor(repo, older, newer):
    return subprocess.run(["git", "-C", repo, "merge-base", "--is-ancestor", older, newer],
                          capture_output=True).returncode == 0


def choose_base(repo, given, record_file):
    """(base, why) for the lines to check, or (None, why not). The base is BASE when given, else
    the newest of the commit .ci/tidy-base names (the landing a submission starts from) and the
    commits earlier passing runs recorded (each checked every line since its own base, so the
    checks chain): a base that moves with each pass instead of a fixed commit."""
    if given:
        if not is_commit(repo, given):
            return None, f"the base {given} is not a commit of this clone"
        return given, "the base asked for"
    try:
        with open(os.path.join(repo, ".ci/tidy-base")) as f:
            named = f.read().strip()
    except OSError as e:
        return None, f"no base to check from: .ci/tidy-base cannot be read ({e.strerror})"
    if not named or not is_commit(repo, named):
        return None, (f"the base {named or '(empty)'} in .ci/tidy-base is not a commit of this clone "
                      "(a shallow clone, or a commit that never landed): fetch the history, or put the "
                      "commit main had when this work began in .ci/tidy-base")
    if not is_ancestor(repo, named, "HEAD"):
        return None, f"the base {named[:12]} in .ci/tidy-base is not an ancestor of HEAD"
    base, why = named, "the landing in .ci/tidy-base"
    try:
        with open(record_file) as f:
            recorded = [line.strip() for line in f if line.strip()]
    except OSError:
        recorded = []
    for rev in recorded:
        if (rev != base and is_commit(repo, rev) and is_ancestor(repo, base, rev)
                and is_ancestor(repo, rev, "HEAD")):
            base, why = rev, "the newest commit an earlier run checked"
    return base, why


def record(repo, record_file, wanted):
    """Notes HEAD as checked, when asked and the work tree holds nothing beside it. Only a run
    from the chosen base records: one from a base given by hand may have skipped lines."""
    if not wanted or git(repo, "status", "--porcelain", "--untracked-files=no").strip():
        return
    head = git(repo, "rev-parse", "HEAD").strip()
    try:
        os.makedirs(os.path.dirname(record_file), exist_ok=True)
        with open(record_file) as f:
            kept = [line.strip() for line in f if line.strip() and line.strip() != head]
    except OSError:
        kept = []
    # Oldest first; a few hundred are plenty to find the last landing among.
    kept = (kept + [head])[-200:]
    tmp = record_file + f".{os.getpid()}"
    with open(tmp, "w") as f:
        f.write("\n".join(kept) + "\n")
    os.replace(tmp, record_file)


def changed_lines(repo, base):
    """{path: [[first, last], ...]} of the lines the working tree adds since base."""
    diff = git(repo, "diff", "-U0", "--no-color", "--no-renames", base, "--", "*.cpp", "*.h",
               ":!third_party")
    lines, path = {}, None
    for line in diff.splitlines():
        if line.startswith("+++ "):
            path = None if line[4:] == "/dev/null" or line[6:].startswith(SKIP) else line[6:]
        elif line.startswith("@@") and path:
            m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            first, count = int(m.group(1)), int(m.group(2) or 1)
            if count:
                lines.setdefault(path, []).append([first, first + count - 1])
    # Files not yet added are changed in all their lines.
    for path in git(repo, "ls-files", "-o", "--exclude-standard", "--", "*.cpp", "*.h").splitlines():
        if not path.startswith(SKIP):
            lines[path] = [[1, 1 << 30]]
    return lines


def all_files(repo, paths):
    out = git(repo, "ls-files", "--", *(paths or ["."]))
    return [p for p in out.splitlines() if p.endswith(CPP) and not p.startswith(SKIP)]


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def retarget(entry, path):
    """The entry's command compiling path instead of its own source."""
    args, out, skip = arguments(entry), [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD") or os.path.realpath(os.path.join(entry["directory"], a)) == \
                os.path.realpath(os.path.join(entry["directory"], entry["file"])):
            continue
        else:
            out.append(a)
    if path.endswith(".h"):
        out += ["-x", "c++-header"]
    return {"directory": entry["directory"], "arguments": out + ["-c", path], "file": path}


def union_entry(entries, path):
    """The first source's compiler and language with every include folder of the build."""
    first = arguments(entries[0])
    args, seen = [first[0], "-std=c++20"], set()
    for e in entries:
        a = arguments(e)
        for i, flag in enumerate(a):
            pair = None
            if flag in ("-I", "-isystem") and i + 1 < len(a):
                pair = (flag, a[i + 1])
            elif flag.startswith("-I") and len(flag) > 2:
                pair = ("-I", flag[2:])
            if pair and pair not in seen:
                seen.add(pair)
                args += [pair[0], os.path.join(e["directory"], pair[1])]
    stand_in = os.path.join(entries[0]["directory"], "x.cpp")
    entry = {"directory": entries[0]["directory"], "arguments": args + ["-c", stand_in], "file": stand_in}
    return retarget(entry, path)


def compile_commands(repo, build, paths):
    """A compilation database for exactly paths (absolute), or the paths it has none for."""
    db_path = os.path.join(build, "compile_commands.json")
    with open(db_path) as f:
        entries = json.load(f)
    by_file, by_dir = {}, {}
    for e in entries:
        real = os.path.realpath(os.path.join(e["directory"], e["file"]))
        by_file[real] = e
        by_dir.setdefault(os.path.dirname(real), []).append((real, e))
    out, missing, includers = [], [], None
    for path in paths:
        if path in by_file:
            out.append(retarget(by_file[path], path))
            continue
        # A header is checked as a source that includes it compiles it (a header may need that
        # source's definitions and include folders, which its own folder's sources may not have:
        # a header nested in another target's folder); one reached only through other headers
        # borrows from the nearest source that includes one of those; one no compiled source
        # reaches borrows from its folder.
        if path.endswith(".h"):
            if includers is None:
                includers, header_includers = {}, {}
                for real, e in sorted(by_file.items()):
                    try:
                        with open(real, errors="replace") as f:
                            text = f.read()
                    except OSError:
                        continue
                    for inc in re.findall(r'^#include "([^"]+)"', text, re.M):
                        includers.setdefault(inc, []).append(e)
                for header in git(repo, "ls-files", "-co", "--exclude-standard", "--", "*.h").splitlines():
                    if header.startswith(SKIP):
                        continue
                    try:
                        with open(os.path.join(repo, header), errors="replace") as f:
                            text = f.read()
                    except OSError:
                        continue
                    for inc in re.findall(r'^#include "([^"]+)"', text, re.M):
                        header_includers.setdefault(inc, []).append(header)
            rel = os.path.relpath(path, repo)
            seen, wave, through = {rel}, [rel], None
            while wave and through is None:
                above = []
                for header in wave:
                    if header in includers:
                        through = includers[header][0]
                        break
                    for up in sorted(header_includers.get(header, [])):
                        if up not in seen:
                            seen.add(up)
                            above.append(up)
                wave = above
            if through is not None:
                out.append(retarget(through, path))
                continue
        stem = os.path.splitext(os.path.basename(path))[0]
        folder, chosen = os.path.dirname(path), None
        while chosen is None and folder.startswith(repo) and len(folder) >= len(repo):
            near = sorted(by_dir.get(folder, []),
                          key=lambda re_: (os.path.basename(re_[0]) not in (stem + ".cpp", stem + "_test.cpp"),
                                           not re_[0].endswith("_test.cpp"), re_[0]))
            if near:
                chosen = near[0][1]
            folder = os.path.dirname(folder)
        if chosen is not None:
            out.append(retarget(chosen, path))
        elif entries:
            out.append(union_entry([e for e in entries if not
                                    os.path.realpath(e["file"]).startswith(os.path.join(repo, "third_party"))]
                                   or entries, path))
        else:
            missing.append(path)
    return out, missing


def link_rules(repo, build):
    """Puts each folder's .clang-tidy beside its headers in the build's include folders: clang-tidy
    takes a header's naming rules from the folders above the path it was included by."""
    include = os.path.join(build, "include")
    if not os.path.isdir(include):
        return
    folders = [os.path.relpath(d, repo) for d, subs, names in os.walk(repo)
               if ".clang-tidy" in names and d != repo and not os.path.relpath(d, repo).startswith(SKIP)
               for _ in [subs.clear() if os.path.relpath(d, repo).startswith(SKIP) else None]]
    for view in os.listdir(include):
        for folder in folders:
            there = os.path.join(include, view, folder)
            link = os.path.join(there, ".clang-tidy")
            if os.path.isdir(there) and not os.path.lexists(link):
                os.symlink(os.path.join(repo, folder, ".clang-tidy"), link)


def canonical_fixes(yaml_path, repo):
    """Makes the paths of an exported fixes file real, and drops the renames of names declared
    where the rename does not reach."""
    import yaml  # Debian's python3-yaml; only --export-fixes needs it.
    with open(yaml_path) as f:
        doc = yaml.safe_load(f) or {}
    kept = []
    for d in doc.get("Diagnostics", []):
        msg = d.get("DiagnosticMessage", {})
        where = os.path.realpath(msg.get("FilePath", "")) if msg.get("FilePath") else ""
        rel = os.path.relpath(where, repo) if where else ""
        if not where or rel.startswith("..") or rel.startswith(SKIP + KEEP_DECLARED):
            continue
        msg["FilePath"] = where
        reps = []
        for r in msg.get("Replacements", []):
            real = os.path.realpath(r["FilePath"])
            rrel = os.path.relpath(real, repo)
            if rrel.startswith("..") or rrel.startswith(SKIP):
                continue
            r["FilePath"] = real
            reps.append(r)
        msg["Replacements"] = reps
        kept.append(d)
    doc["Diagnostics"] = kept
    doc["MainSourceFile"] = os.path.realpath(doc.get("MainSourceFile", "")) if doc.get("MainSourceFile") else ""
    with open(yaml_path, "w") as f:
        yaml.safe_dump(doc, f, sort_keys=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("base", nargs="?")
    ap.add_argument("paths", nargs="*")
    ap.add_argument("--repo", default=os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    ap.add_argument("--build", default=os.environ.get("TOVAMI_TIDY_BUILD", "build/release"))
    ap.add_argument("--clang-tidy", default=shutil.which("clang-tidy-14") or shutil.which("clang-tidy") or "clang-tidy")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("TOVAMI_JOBS", os.cpu_count() or 1)))
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--export-fixes")
    ap.add_argument("--record", action="store_true",
                    help="on a pass of a clean work tree, note HEAD as checked (CI does)")
    ap.add_argument("--record-file", default=os.environ.get("TOVAMI_TIDY_RECORD") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
        "tovami", "tidy-checked"))
    a = ap.parse_args()
    repo = os.path.realpath(a.repo)
    build = os.path.join(repo, a.build) if not os.path.isabs(a.build) else a.build
    if not os.path.isfile(os.path.join(build, "compile_commands.json")):
        print(f"tidy: {a.build} has no compile_commands.json; configure it first (bash scripts/test does)",
              file=sys.stderr)
        return 2

    if a.all:
        files = {p: None for p in all_files(repo, ([a.base] if a.base else []) + a.paths)}
        print(f"tidy: every name of {len(files)} files…")
    else:
        base, why = choose_base(repo, a.base, a.record_file)
        if base is None:
            print(f"tidy: {why}; nothing was checked", file=sys.stderr)
            return 2
        files = changed_lines(repo, base)
        short = git(repo, "rev-parse", "--short", base).strip()
        print(f"tidy: the names on the lines changed since {short} ({why})…")
        if not files:
            print("tidy: no C++ line changed")
            record(repo, a.record_file, a.record and not a.base)
            return 0

    paths = {os.path.join(repo, p): lines for p, lines in files.items()}
    entries, missing = compile_commands(repo, build, sorted(paths))
    if missing:
        print("tidy: cannot check " + ", ".join(os.path.relpath(p, repo) for p in missing) +
              f": {a.build}'s compile_commands.json has no command to borrow", file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp(prefix="tidy.")
    try:
        with open(os.path.join(scratch, "compile_commands.json"), "w") as f:
            json.dump(entries, f)
        if a.export_fixes:
            os.makedirs(a.export_fixes, exist_ok=True)
            link_rules(repo, build)

        def check(i, path):
            cmd = [a.clang_tidy, "-p", scratch, "--quiet", "-extra-arg=-Wno-unknown-warning-option"]
            if paths[path] is not None:
                cmd.append("-line-filter=" + json.dumps([{"name": path, "lines": paths[path]}]))
            if a.export_fixes:
                # The uses of a header's name are renamed in every file that includes it.
                cmd += ["-header-filter=^" + re.escape(repo) + "/",
                        "-export-fixes=" + os.path.join(a.export_fixes, f"{i:05d}.yaml")]
            try:
                run = subprocess.run(cmd + [path], capture_output=True, text=True, cwd=repo)
            except OSError as e:
                return path, 127, "", str(e)
            if a.export_fixes and os.path.exists(os.path.join(a.export_fixes, f"{i:05d}.yaml")):
                canonical_fixes(os.path.join(a.export_fixes, f"{i:05d}.yaml"), repo)
            return path, run.returncode, run.stdout, run.stderr

        with concurrent.futures.ThreadPoolExecutor(max(1, a.jobs)) as pool:
            results = list(pool.map(lambda ip: check(*ip), enumerate(sorted(paths))))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    failed, wrong = [], []
    for path, rc, out, err in results:
        rel = os.path.relpath(path, repo)
        if rc != 0:
            failed.append((rel, rc, (out + err).strip()))
        block = []
        for line in out.splitlines():
            if re.match(r"^/.*:\d+:\d+: (warning|error): ", line):
                block = [line] if "[readability-identifier-naming]" in line else []
                if block:
                    wrong.append(block)
            elif block and len(block) < 3:
                block.append(line)
    for block in wrong:
        print("\n".join(block), file=sys.stderr)
    for rel, rc, text in failed:
        print(f"tidy: clang-tidy cannot run on {rel} (status {rc}):\n{text[-4000:]}", file=sys.stderr)
    if failed:
        print(f"tidy: cannot run: {len(failed)} of {len(results)} files not checked", file=sys.stderr)
        return 2
    if not results:
        print("tidy: the change has C++ lines but no file was checked", file=sys.stderr)
        return 2
    if wrong:
        print(f"tidy: {len(wrong)} names against their folder's rules (see the .clang-tidy beside them)",
              file=sys.stderr)
        return 1
    print(f"tidy: every name of the {len(results)} files checked follows its folder's rules")
    if not a.all:
        record(repo, a.record_file, a.record and not a.base)
    return 0


if __name__ == "__main__":
    sys.exit(main())
