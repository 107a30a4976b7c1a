"""The host's LLM service, without a model.

A commit summary is the message's first line followed by the diff statistics' totals, so it is
deterministic and says something about the commit. Tests make it fail or stall through
`fail_with` and `delay`, and count its calls in `calls`.
"""
from __future__ import annotations

import asyncio
import re

_TOTALS = re.compile(r"(\d+) files? changed(?:, (\d+) insertions?\(\+\))?(?:, (\d+) deletions?\(-\))?")


class LlmService:
    def __init__(self):
        self.calls = 0
        self.fail_with: BaseException | None = None
        self.delay = 0.0

    async def summarize_commit(self, message: str, diff_text: str) -> str:
        self.calls += 1
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.fail_with is not None:
            raise self.fail_with
        first_line = next((line.strip() for line in message.splitlines() if line.strip()), "")
        totals = _diff_totals(diff_text)
        return f"{first_line} ({totals})" if totals else first_line


def _diff_totals(diff_text: str) -> str:
    match = _TOTALS.search(diff_text or "")
    if match:
        return match.group(0)
    changed = [line for line in (diff_text or "").splitlines() if "|" in line]
    return f"{len(changed)} files changed" if changed else ""


_service: LlmService | None = None


def get_llm_service() -> LlmService:
    global _service
    if _service is None:
        _service = LlmService()
    return _service
