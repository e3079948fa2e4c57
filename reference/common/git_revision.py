"""The commit of a git clone a checkpoint was fetched with, which names its revision as a Hugging
Face cache snapshot's folder does."""
import os
import pathlib
import re
import subprocess


def clone_commit(path):
    """The commit checked out in the git clone whose top folder is `path` (a folder), or which
    tracks `path` (a file); None when there is no such clone or git cannot tell."""
    path = pathlib.Path(os.path.abspath(path))
    folder = path if path.is_dir() else path.parent
    # The caller's GIT_DIR or GIT_WORK_TREE would name another repository than the folder's own.
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}

    def git(*args):
        try:
            done = subprocess.run(["git", "-C", str(folder)] + list(args), capture_output=True, text=True,
                                  env=env, timeout=60)
        except (OSError, subprocess.SubprocessError):
            return None
        return done.stdout.strip() if done.returncode == 0 else None

    if path.is_dir():
        # A checkpoint folder inside some other repository is not that repository's revision.
        top = git("rev-parse", "--show-toplevel")
        if top is None or pathlib.Path(top).resolve() != path.resolve():
            return None
    elif git("ls-files", "--error-unmatch", "--", path.name) is None:
        return None
    commit = git("rev-parse", "--verify", "--quiet", "HEAD^{commit}")
    return commit if commit and re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", commit) else None
