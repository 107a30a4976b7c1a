"""What tests of remote Qdrant clients share."""
from __future__ import annotations

import threading


def settle_version_checks() -> None:
    """Waits for the version check each remote Qdrant client makes on a thread of its own: one
    still asking when its server stops fails the session with a warning."""
    for thread in threading.enumerate():
        if "_check_compatibility" in thread.name:
            thread.join(timeout=30)
