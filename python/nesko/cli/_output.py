"""Formatting shared by the subcommands: times, durations, tables, JSON."""

import datetime as _dt
import json
import sys


def iso(ms) -> str:
    """Milliseconds since the epoch as an ISO 8601 UTC time."""
    if ms is None:
        return "-"
    t = _dt.datetime.fromtimestamp(ms / 1000, tz=_dt.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def duration(ms) -> str:
    """A short human duration: 350ms, 12.3s, 4m05s, 3h12m, 2d04h."""
    if ms is None:
        return "-"
    sign, ms = ("-" if ms < 0 else ""), abs(int(ms))
    if ms < 1000:
        text = "%dms" % ms
    elif ms < 60_000:
        text = "%.1fs" % (ms / 1000)
    elif ms < 3_600_000:
        text = "%dm%02ds" % divmod(ms // 1000, 60)
    elif ms < 86_400_000:
        text = "%dh%02dm" % divmod(ms // 60_000, 60)
    else:
        text = "%dd%02dh" % divmod(ms // 3_600_000, 24)
    return sign + text


def table(headers, rows, right=()):
    """Rows of cells as aligned text lines; columns whose index is in
    `right` are right-aligned (numbers)."""
    cells = [list(map(str, headers))] + [[str(c) for c in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    lines = []
    for row in cells:
        parts = [c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(parts).rstrip())
    return lines


def one_line(text, width=70) -> str:
    text = " ".join(str(text).split())
    return text if len(text) <= width else text[: width - 3] + "..."


def print_json(value, out=None):
    out = out or sys.stdout
    json.dump(value, out, indent=2, ensure_ascii=False)
    out.write("\n")


def pretty_json(value, indent="  ") -> str:
    text = json.dumps(value, indent=2, ensure_ascii=False)
    return "\n".join(indent + line for line in text.splitlines())


def error_summary(error) -> str:
    """"Type: message" of an error record (its text when it is not one)."""
    if error is None:
        return "-"
    if isinstance(error, dict):
        kind, message = error.get("type") or "?", error.get("message") or ""
        return "%s: %s" % (kind, message) if message else kind
    return str(error)
