"""The chaos harness: nesko-worker under injected faults, checked for lost
and doubled tasks. See harness.py; run it with run.py."""
import sys
from pathlib import Path

# The harness and its application use the nesko package of this tree, and
# the redis helper the test suites share.
_ROOT = Path(__file__).resolve().parents[2]
for _p in (_ROOT / "tests", _ROOT / "python"):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))
