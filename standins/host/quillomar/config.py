"""The host's process-wide settings object.

Every field can be set from the environment as QUILLOMAR_<FIELD> (or a `.env` file in the working
directory). The defaults point at the embedded services: the ArangoDB stand-in and Redis on
loopback, and Qdrant in-process. The ArangoDB password has no built-in value: the services script
and the test fixture generate one and pass it through the environment.
"""
from __future__ import annotations

from pydantic import Field
from pydantic_settings import BaseSettings, SettingsConfigDict

DEFAULT_BUILTIN_IGNORE_PATTERNS = [
    ".git/", "node_modules/", "__pycache__/", ".venv/", "venv/", "build/", "dist/", "target/",
    ".mypy_cache/", ".pytest_cache/", ".tox/", ".idea/", ".vscode/", "*.pyc", "*.pyo", "*.so",
    "*.o", "*.a", "*.dll", "*.dylib", "*.exe", "*.class", "*.jar", "*.min.js", "*.lock",
    "*.png", "*.jpg", "*.jpeg", "*.gif", "*.ico", "*.pdf", "*.zip", "*.tar", "*.gz",
]


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_prefix="QUILLOMAR_", env_file=".env", extra="ignore")

    # Graph store
    arango_url: str = "http://127.0.0.1:8529"
    arango_user: str = "root"
    arango_password: str = Field(default="", repr=False)
    arango_db: str = "quillomar"
    graph_depth_limit: int = 3
    graph_results_limit: int = 100

    # Native core: sparse profile and scan configuration
    sparse_profile_version: str = "v1"
    sparse_max_text_chars: int = 8000
    code_pretokenize: bool = True
    builtin_ignore_replace: bool = False
    builtin_ignore_patterns: list[str] = Field(default_factory=lambda: list(DEFAULT_BUILTIN_IGNORE_PATTERNS))
    extra_ignore_patterns: list[str] = Field(default_factory=list)
    ignore_mode: str = "gitignore"

    # Indexer support
    ast_delta_baseline_max_file_kb: int = 256

    # Vector store
    qdrant_url: str = ":memory:"
    qdrant_collection: str = "quillomar_code"
    embedding_dimension: int = 384
    qdrant_quantization_enabled: bool = False

    # Cache and indexing lock
    redis_url: str = "redis://127.0.0.1:6379/0"
    cache_ttl: int = 3600
    lock_ttl: int = 60
    lock_wait_timeout: float = 30.0
    lock_wait_poll_interval: float = 0.5
    lock_heartbeat_interval: float = 15.0
    lock_enforcement: str = "strict"
    lock_verify_interval_seconds: float = 10.0

    # Hybrid search
    rerank_enabled: bool = False
    rerank_top_k: int = 50
    rerank_model: str = "bm25"

    # Commit history
    commit_diff_max_chars: int = 8000

    # Watcher
    extra_language_mappings: dict[str, str] = Field(default_factory=dict)


settings = Settings()
