"""Repository metadata (manifests, languages) and dependency matching across repositories."""
from __future__ import annotations

import json

import pytest

import quillomar_core_py as core

MANIFESTS = {
    "package.json": '{"name": "@acme/web", "dependencies": {"@acme/ui": "^1", "react": "18"}, '
                    '"devDependencies": {"acme-testkit": "1"}}',
    "services/api/pyproject.toml": '[project]\nname = "acme-api"\ndependencies = ["Acme_Core>=1", "fastapi"]\n',
    "services/api/main.py": "import fastapi\n",
    "services/api/util.py": "pass\n",
    "engine/Cargo.toml": '[package]\nname = "acme-engine"\n[dependencies]\nserde = "1"\n',
    "engine/src/lib.rs": "pub fn f() {}\n",
    "go/go.mod": "module github.com/acme/tool\nrequire github.com/acme/lib v1.0.0\n",
    "java/pom.xml": "<project><groupId>com.acme</groupId><artifactId>billing</artifactId></project>",
    "broken/package.json": "{not json",
    "node_modules/leftpad/package.json": '{"name": "leftpad", "dependencies": {"evil": "1"}}',
    "node_modules/leftpad/index.js": "module.exports = 1\n",
    "web/app.ts": "export {}\n",
    "vendor/skip.py": "pass\n",
    ".gitignore": "vendor/\n",
}


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "mono"
    for relative, text in MANIFESTS.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text(text)
    yield root
    core.invalidate_ignore_cache(str(root))


def scan(root, config):
    return json.loads(core.scan_repo_metadata(json.dumps({"repo_path": str(root), "scan_config": config})))


def test_scan_reads_manifests_and_counts_languages(repo, make_scan_config):
    reply = scan(repo, make_scan_config(repo, replace_builtin_patterns=False))
    assert reply["package_names"] == ["@acme/web", "acme-engine", "github.com/acme/tool", "com.acme:billing", "acme-api"]
    assert reply["package_types"] == ["npm", "cargo", "go", "maven", "python"]
    assert reply["language_counts"] == {"json": 2, "python": 2, "rust": 1, "toml": 2, "typescript": 1, "xml": 1}
    assert reply["language_types"] == ["json", "python", "toml", "rust", "typescript", "xml"]
    assert {(d["name"], d["package_type"], d["scope"]) for d in reply["dependencies"]} == {
        ("@acme/ui", "npm", "runtime"), ("react", "npm", "runtime"), ("acme-testkit", "npm", "dev"),
        ("serde", "cargo", "runtime"), ("github.com/acme/lib", "go", "runtime"),
        ("Acme_Core", "python", "runtime"), ("fastapi", "python", "runtime"),
    }
    assert reply["manifest_errors"][0]["manifest"] == "broken/package.json"
    assert "node_modules/leftpad/package.json" not in reply["manifests"]


def test_missing_repository_is_an_os_error(tmp_path, make_scan_config):
    with pytest.raises(FileNotFoundError):
        scan(tmp_path / "nope", make_scan_config(tmp_path / "nope"))


def match(from_repo, metadata, all_repos):
    request = {"from_repo": from_repo, "repo_metadata": metadata, "all_repos": all_repos}
    return json.loads(core.find_repo_dependencies(json.dumps(request)))


def test_dependencies_match_other_repositories_packages(repo, make_scan_config):
    metadata = scan(repo, make_scan_config(repo, replace_builtin_patterns=False))
    all_repos = [
        {"name": "mono", "package_names": ["@acme/web", "react"]},          # itself: never a target
        {"name": "ui", "package_names": ["@acme/ui"]},
        {"name": "core", "package_names": ["acme.core"]},                  # python names compare normalised
        {"name": "testkit", "package_names": ["acme-testkit"]},
        {"name": "lib", "package_names": ["github.com/acme/lib"]},
        {"name": "empty", "package_names": []},
        {"name": "unknown", "package_names": None},
    ]
    assert match("mono", metadata, all_repos) == [
        {"from_repo": "mono", "to_repo": "ui", "edge_type": "depends_on", "via": "npm", "package": "@acme/ui"},
        {"from_repo": "mono", "to_repo": "testkit", "edge_type": "dev_depends_on", "via": "npm", "package": "acme-testkit"},
        {"from_repo": "mono", "to_repo": "lib", "edge_type": "depends_on", "via": "go", "package": "github.com/acme/lib"},
        {"from_repo": "mono", "to_repo": "core", "edge_type": "depends_on", "via": "python", "package": "Acme_Core"},
    ]


def test_plain_dependency_names_and_no_metadata():
    assert match("a", {"dependencies": ["shared"]}, [{"name": "b", "package_names": ["shared"]}]) == [
        {"from_repo": "a", "to_repo": "b", "edge_type": "depends_on", "via": "unknown", "package": "shared"}]
    assert match("a", {}, [{"name": "b", "package_names": ["x"]}]) == []


@pytest.mark.parametrize("request_text", [
    "[]", '{"repo_metadata": {}, "all_repos": []}', '{"from_repo": "a", "repo_metadata": {}, "all_repos": {}}',
    '{"from_repo": "a", "repo_metadata": {"dependencies": [1]}, "all_repos": []}',
    '{"from_repo": "a", "repo_metadata": {}, "all_repos": [{"package_names": []}]}',
])
def test_malformed_dependency_requests(request_text):
    with pytest.raises(ValueError):
        core.find_repo_dependencies(request_text)
