"""Commit history from the native core, checked against git log on the same repository."""
from __future__ import annotations

import json
import subprocess

import pytest
from git_repos import GIT_ENV

import quillomar_core_py as core


def git_log(g, *args: str) -> list[dict]:
    """git log's commits, newest first, with the names it lists for each (-c: a merge lists the
    paths that differ from every parent)."""
    out = g.git("log", "-c", "--name-only", "--format=%x01%H%x02%an%x02%ae%x02%ct%x02%P", *args)
    commits = []
    for block in out.split("\x01")[1:]:
        header, _, names = block.partition("\n")
        sha, name, email, ct, parents = header.split("\x02")
        commits.append({"sha": sha, "author_name": name, "author_email": email, "committed_date": int(ct),
                        "parent_shas": parents.split(), "changed_files": sorted(filter(None, names.split("\n")))})
    return commits


def scan(repo, **fields) -> list[dict]:
    reply = json.loads(core.scan_commits(json.dumps({"repo_path": str(repo), **fields})))
    return reply["commits"]


def history(repo, file_path, limit=None) -> list[dict]:
    return json.loads(core.file_history(json.dumps({"repo_path": str(repo), "file_path": file_path, "limit": limit})))


def without_message(commits):
    return [{k: v for k, v in c.items() if k != "message"} for c in commits]


def test_scan_commits_matches_git_log(history_repo):
    commits = scan(history_repo.root, limit=1000)
    assert without_message(commits) == git_log(history_repo)
    assert any(len(c["parent_shas"]) == 2 for c in commits)


def test_messages_are_raw_and_unicode(history_repo):
    commits = scan(history_repo.root, limit=1000)
    for commit in commits[::5] + commits[-1:]:
        raw = history_repo.git("cat-file", "commit", commit["sha"])
        assert commit["message"] == raw.split("\n\n", 1)[1]
    assert commits[-1]["message"] == "initial import\n\nwith a body\n"
    assert any(c["message"].startswith("docs: Überblick 修正") for c in commits)
    assert commits[0]["author_name"] == "Ada Zoë"


@pytest.mark.parametrize("author", [
    "Ifiok Jr. <jr@example.org>", "J. R. R. <j.r.r.@example.org.>", ".Dot 'Quoted' Name. <dot@example.org>",
    "Zoë 修正. <zoë@example.org>", "Semi; Colon, <;semi@example.org;>", " Spaced  <  spaced@example.org >",
])
def test_authors_are_reported_as_stored(new_git, author):
    # git commit trims punctuation from the ends of names it is given, but other tools store
    # them as typed: the commit object is written by hand.
    g = new_git()
    g.write("a.txt", "a\n")
    g.git("add", "-A")
    tree = g.git("write-tree").strip()
    raw = f"tree {tree}\nauthor {author} 1600000000 +0000\ncommitter C <c@example.org> 1600000000 +0000\n\none\n"
    sha = g.git("hash-object", "-t", "commit", "-w", "--stdin", input=raw).strip()
    g.git("update-ref", "HEAD", sha)
    [commit] = scan(g.root, limit=1)
    assert without_message([commit]) == git_log(g)
    name, _, email = author.rstrip(">").rpartition("<")
    assert (commit["author_name"], commit["author_email"]) == (name.rstrip(" "), email)


def test_renames_and_merges_list_what_git_lists(history_repo):
    by_message = {c["message"].splitlines()[0]: c for c in scan(history_repo.root, limit=1000)}
    assert by_message["rename module 0"]["changed_files"] == ["src/renamed0.py"]
    assert by_message["move util to helpers"]["changed_files"] == ["lib/helpers.py"]
    assert by_message["drop module 3"]["changed_files"] == ["src/mod3.py"]
    assert by_message["make run.sh executable"]["changed_files"] == ["run.sh"]
    assert by_message["merge feature"]["changed_files"] == []
    assert by_message["merge conflict"]["changed_files"] == ["README.md", "src/mod2.py"]


@pytest.mark.parametrize("limit", [0, 1, 7])
def test_limit_takes_the_newest(history_repo, limit):
    assert [c["sha"] for c in scan(history_repo.root, limit=limit)] == [c["sha"] for c in git_log(history_repo)][:limit]


def test_since_sha_gives_what_git_log_range_gives(history_repo):
    log = git_log(history_repo)
    cursor = log[12]["sha"]
    expected = [c["sha"] for c in git_log(history_repo, f"{cursor}..HEAD")]
    assert [c["sha"] for c in scan(history_repo.root, limit=1000, since_sha=cursor)] == expected
    assert [c["sha"] for c in scan(history_repo.root, limit=1000, since_sha=cursor[:10])] == expected
    assert scan(history_repo.root, limit=1000, since_sha=log[0]["sha"]) == []


def test_since_unix_ts_keeps_later_commits_only(history_repo):
    log = git_log(history_repo)
    bound = log[5]["committed_date"]
    assert [c["sha"] for c in scan(history_repo.root, limit=1000, since_unix_ts=bound)] == [c["sha"] for c in log[:5]]
    both = scan(history_repo.root, limit=1000, since_unix_ts=bound, since_sha=log[2]["sha"])
    assert [c["sha"] for c in both] == [c["sha"] for c in log[:2]]


@pytest.mark.parametrize("since_sha", [
    "HEAD", "main", "not-hex", "abc", "$(touch /tmp/quillomar-pwned)", "--all", "0" * 41,
    "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef",  # well-formed, but no such commit
])
def test_unusable_since_sha_is_a_value_error(history_repo, since_sha):
    with pytest.raises(ValueError):
        scan(history_repo.root, limit=10, since_sha=since_sha)


@pytest.mark.parametrize("request_text, error", [
    ("not json", ValueError),
    ('{"limit": 1}', ValueError),
    ('{"repo_path": "/nonexistent/repo", "limit": 1}', RuntimeError),
    ('{"repo_path": "REPO", "limit": -1}', ValueError),
    ('{"repo_path": "REPO", "limit": "ten"}', ValueError),
])
def test_bad_requests(history_repo, request_text, error):
    with pytest.raises(error):
        core.scan_commits(request_text.replace("REPO", str(history_repo.root)))


def test_not_a_repository_and_empty_repository(tmp_path, new_git):
    with pytest.raises(RuntimeError, match="cannot open repository"):
        scan(tmp_path, limit=5)
    empty = new_git("empty")
    assert scan(empty.root, limit=5) == []
    assert history(empty.root, "x.py") == []


@pytest.mark.parametrize("path", ["README.md", "src/mod1.py", "src/mod0.py", "src/renamed0.py", "src/mod3.py",
                                  "lib/util.py", "lib/helpers.py", "src/mod2.py", "run.sh", "lib/feature.py"])
def test_file_history_matches_git_log(history_repo, path):
    expected = [c["sha"] for c in git_log(history_repo, "--no-renames") if path in c["changed_files"]]
    assert expected
    found = history(history_repo.root, path)
    assert [c["sha"] for c in found] == expected
    assert found == [c for c in scan(history_repo.root, limit=1000) if c["sha"] in expected]


def test_commits_landed_together_keep_the_order_of_their_parents(new_git):
    # A rebase that lands a branch gives its commits one commit time: only the parent links order them.
    g = new_git()
    shas = []
    for n in range(6):
        shas.append(g.commit(f"step {n}", {"notes.md": f"step {n}\n", f"f{n}.py": "x\n"}))
        g.clock -= 60
    assert [c["sha"] for c in scan(g.root, limit=10)] == g.history() == shas[::-1]
    assert [c["sha"] for c in history(g.root, "notes.md")] == shas[::-1]


def test_file_history_limit_and_path_forms(history_repo):
    full = [c["sha"] for c in history(history_repo.root, "src/mod1.py")]
    assert [c["sha"] for c in history(history_repo.root, "src/mod1.py", limit=3)] == full[:3]
    assert [c["sha"] for c in history(history_repo.root, "./src//mod1.py")] == full
    assert [c["sha"] for c in history(history_repo.root, str(history_repo.root / "src/mod1.py"))] == full
    assert history(history_repo.root, "never/existed.py") == []


@pytest.mark.parametrize("file_path", ["../outside.py", "src/../../outside.py", "/etc/passwd", "", "."])
def test_file_history_paths_stay_inside(history_repo, file_path):
    with pytest.raises(ValueError):
        history(history_repo.root, file_path)


def test_commit_diff_stat_counts_changes(history_repo):
    commits = {c["message"].splitlines()[0]: c["sha"] for c in scan(history_repo.root, limit=1000)}
    stat = core.commit_diff_stat(str(history_repo.root), commits["late change 5"])
    assert "src/renamed0.py" in stat and "1 file changed, 1 insertion(+)" in stat
    root_stat = core.commit_diff_stat(str(history_repo.root), commits["initial import"][:7])
    assert "7 files changed" in root_stat


@pytest.mark.parametrize("sha", ["HEAD", "abc", "; rm -rf /", "0123456789abcdef0123456789abcdef01234567"])
def test_commit_diff_stat_rejects_bad_ids(history_repo, sha):
    with pytest.raises(ValueError):
        core.commit_diff_stat(str(history_repo.root), sha)


class Clone:
    """A clone of a repository, read with the git command as GitRepo is."""

    def __init__(self, root):
        self.root = root

    def git(self, *args: str) -> str:
        return subprocess.run(["git", *args], cwd=self.root, env=GIT_ENV, capture_output=True, text=True,
                              check=True).stdout


def test_a_shallow_clone_gives_the_commits_it_holds_as_git_log_lists_them(history_repo, tmp_path):
    clone = Clone(tmp_path / "shallow")
    subprocess.run(["git", "clone", "-q", "--depth", "2", f"file://{history_repo.root}", str(clone.root)],
                   env=GIT_ENV, check=True, capture_output=True)
    commits = scan(clone.root, limit=100)
    # The oldest commit kept is a root as far as the clone knows: no parent, every file added.
    assert without_message(commits) == git_log(clone)
    assert len(commits) == 2 and commits[-1]["parent_shas"] == []
    assert [c["sha"] for c in history(clone.root, "src/renamed0.py")] == [c["sha"] for c in commits]
    assert scan(clone.root, limit=100, since_sha=commits[-1]["sha"]) == commits[:1]


def test_message_and_author_are_read_in_the_encoding_the_commit_names(new_git):
    g = new_git()
    g.git("config", "i18n.commitEncoding", "latin1")
    g.write("a.txt", "one\n")
    g.git("add", "-A")
    env = {**{key.encode(): value.encode() for key, value in GIT_ENV.items()},
           b"GIT_AUTHOR_NAME": "Jürgen".encode("latin1")}
    subprocess.run(["git", "commit", "-q", "-F", "-"], cwd=g.root, env=env, input="café crème\n".encode("latin1"),
                   check=True, capture_output=True)
    [commit] = scan(g.root, limit=10)
    assert (commit["message"], commit["author_name"]) == ("café crème\n", "Jürgen")
    assert g.git("-c", "i18n.logOutputEncoding=UTF-8", "log", "-1", "--format=%an %s") == "Jürgen café crème\n"
