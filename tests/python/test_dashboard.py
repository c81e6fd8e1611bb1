"""The Grafana dashboard (docs/grafana/nesko-worker.json) and the example
Prometheus alerting rules (docs/prometheus/nesko-worker-alerts.yml): their
structure, and that every PromQL expression in them names only metrics,
labels and label values the worker's /metrics endpoint exposes. With
promtool on PATH, the rules are also checked and unit-tested by it."""

import json
import pathlib
import re
import shutil
import subprocess

import pytest
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
DASHBOARD = ROOT / "docs" / "grafana" / "nesko-worker.json"
RULES = ROOT / "docs" / "prometheus" / "nesko-worker-alerts.yml"
RULE_TESTS = ROOT / "docs" / "prometheus" / "nesko-worker-alerts.test.yml"

OUTCOMES = {"ok", "failed", "retried", "dead_lettered", "expired", "duplicate", "lost"}

# Metric name -> {label: allowed values, or None for any value}. Every
# series may also carry job and instance (added by the scraper) and pid
# (per-process series under a supervisor).
METRICS = {
    "nesko_build_info": {"version": None, "commit": None},
    "nesko_tasks_total": {"queue": None, "task": None, "outcome": OUTCOMES},
    "nesko_task_run_seconds": {"lane": {"sync", "async", "cpu"}},
    "nesko_queue_wait_seconds": {"queue": None},
    "nesko_tasks_in_flight": {"lane": {"io", "cpu"}},
    "nesko_queue_oldest_waiting_seconds": {"queue": None},
    "nesko_queue_stream_length": {"queue": None},
    "nesko_queue_pending": {"queue": None},
    "nesko_queue_lag": {"queue": None},
    "nesko_cpu_backlog": {},
    "nesko_sync_threads_live": {},
    "nesko_sync_threads_abandoned_total": {},
    "nesko_async_rejections_total": {},
    "nesko_asyncio_loop_lag_seconds": {},
    "nesko_redis_connected": {"connection": {"shared", "fetch"}},
    "nesko_redis_reconnections_total": {"connection": {"shared", "fetch"}},
    "nesko_live": {},
    "nesko_ready": {},
    "nesko_worker_processes": {},
    "nesko_worker_restarts_total": {},
    "process_cpu_seconds_total": {},
    "process_resident_memory_bytes": {},
    "process_virtual_memory_bytes": {},
    "process_open_fds": {},
    "process_max_fds": {},
    "process_start_time_seconds": {},
    "up": {},
}
HISTOGRAMS = {"nesko_task_run_seconds", "nesko_queue_wait_seconds"}
COMMON_LABELS = {"job", "instance", "pid"}
ALL_LABELS = COMMON_LABELS | {"le"} | {label for labels in METRICS.values() for label in labels}

FUNCTIONS = {
    "abs", "absent", "absent_over_time", "avg", "avg_over_time", "bottomk", "ceil", "changes",
    "clamp", "clamp_max", "clamp_min", "count", "count_over_time", "count_values", "delta",
    "deriv", "floor", "group", "histogram_quantile", "idelta", "increase", "irate",
    "label_replace", "last_over_time", "max", "max_over_time", "min", "min_over_time",
    "predict_linear", "quantile", "quantile_over_time", "rate", "resets", "round", "scalar",
    "sort", "sort_desc", "stddev", "sum", "sum_over_time", "time", "timestamp", "topk", "vector",
}
KEYWORDS = {"and", "or", "unless", "bool", "offset", "inf", "nan"}
GROUPING = ("by", "without", "on", "ignoring", "group_left", "group_right")

STRING = r'"(?:[^"\\]|\\.)*"' + r"|'(?:[^'\\]|\\.)*'"
SELECTOR = re.compile(r"([A-Za-z_:][A-Za-z0-9_:]*)?\s*\{([^{}]*)\}")
MATCHER = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*(" + STRING + r")\s*(?:,|$)")
GROUP_CLAUSE = re.compile(r"\b(" + "|".join(GROUPING) + r")\s*\(([^()]*)\)")
TOKEN = re.compile(r"(\d[\w.]*)|([A-Za-z_:][A-Za-z0-9_:]*)(\s*\()?")


def metric_labels(name):
    """The labels a series name may carry (with its suffix), or None when
    the name is not one the worker exposes."""
    if name in METRICS and name not in HISTOGRAMS:
        return METRICS[name]
    for base in HISTOGRAMS:
        for suffix in ("_bucket", "_sum", "_count"):
            if name == base + suffix:
                return dict(METRICS[base], **({"le": None} if suffix == "_bucket" else {}))
    return None


def check_promql(expr):
    """The list of problems found in one PromQL expression; fills in
    Grafana's $variables as a user would, then checks every series name,
    label matcher and grouping label against METRICS."""
    problems = []
    expr = expr.replace("$__rate_interval", "5m").replace("$__interval", "1m")
    for variable in re.findall(r"\$\{?(\w*)", expr):
        if variable not in ("job", "queue"):
            problems.append(f"unknown Grafana variable ${variable} in {expr!r}")
    if expr.count("(") != expr.count(")"):
        problems.append(f"cannot parse: unbalanced parentheses in {expr!r}")
    names = []

    def selector(match):
        name, body = match.group(1), match.group(2)
        labels = metric_labels(name) if name else {}
        if name and labels is None:
            problems.append(f"unknown metric {name!r}")
            labels = {}
        consumed = 0
        for m in MATCHER.finditer(body):
            if m.start() != consumed:
                break
            consumed = m.end()
            label, op, value = m.group(1), m.group(2), m.group(3)[1:-1]
            if name is None:
                if label != "__name__":
                    problems.append(f"selector without a metric name: {{{body}}}")
                continue
            if label not in labels and label not in COMMON_LABELS:
                problems.append(f"{name} has no label {label!r}")
                continue
            allowed = labels.get(label)
            if allowed is None or "$" in value:
                continue
            values = value.split("|") if op in ("=~", "!~") else [value]
            for v in values:
                if v not in allowed:
                    problems.append(f"{name}{{{label}}} never has the value {v!r}")
        if body[consumed:].strip():
            problems.append(f"cannot parse label matchers {body!r}")
        if name:
            names.append(name)
        return " " + (name or "") + " "

    rest = SELECTOR.sub(selector, expr)
    rest = re.sub(STRING, " ", rest)
    if re.search(r"[{}]", rest):
        problems.append(f"cannot parse: a brace outside a selector in {expr!r}")
    rest = re.sub(r"\[[^\[\]]*\]", " ", rest)

    def grouping(match):
        for label in filter(None, (s.strip() for s in match.group(2).split(","))):
            if label not in ALL_LABELS:
                problems.append(f"{match.group(1)} ({label}): no series has that label")
        return " "

    rest = GROUP_CLAUSE.sub(grouping, rest)
    for number, ident, call in TOKEN.findall(rest):
        if number or not ident:
            continue
        if call:
            if ident not in FUNCTIONS:
                problems.append(f"unknown function {ident!r}")
        elif ident in KEYWORDS or ident in GROUPING:
            continue
        elif metric_labels(ident) is None:
            problems.append(f"unknown metric {ident!r}")
        else:
            names.append(ident)
    if not names:
        problems.append(f"no metric of the worker in {expr!r}")
    if "histogram_quantile" in expr:
        if not any(n.endswith("_bucket") for n in names):
            problems.append("histogram_quantile over something other than a _bucket series")
        if not re.search(r"\bby\s*\([^)]*\ble\b", expr):
            problems.append("histogram_quantile without le kept in the aggregation")
    return problems


def all_panels(dashboard):
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", [])


def load_rules():
    with open(RULES, encoding="utf-8") as f:
        return yaml.safe_load(f)


def all_rules():
    return [rule for group in load_rules()["groups"] for rule in group["rules"]]


@pytest.fixture(scope="module")
def dashboard():
    with open(DASHBOARD, encoding="utf-8") as f:
        return json.load(f)


@pytest.mark.parametrize("expr,fault", [
    ('sum(rate(nesko_task_total[5m]))', "unknown metric 'nesko_task_total'"),
    ('sum(rate(nesko_tasks_total{outcome="dead_letter"}[5m]))', "never has the value 'dead_letter'"),
    ('sum(rate(nesko_tasks_total{outcome=~"ok|fail"}[5m]))', "never has the value 'fail'"),
    ('sum(rate(nesko_tasks_total{lane="sync"}[5m]))', "nesko_tasks_total has no label 'lane'"),
    ('sum(rate(nesko_task_run_seconds_bucket{queue="a"}[5m]))', "has no label 'queue'"),
    ('sum(nesko_tasks_in_flight{lane="sync"})', "never has the value 'sync'"),
    ('rate(nesko_tasks_total_bucket[5m])', "unknown metric 'nesko_tasks_total_bucket'"),
    ('nesko_task_run_seconds', "unknown metric 'nesko_task_run_seconds'"),
    ('histogram_quantile(0.9, sum by (lane) (rate(nesko_task_run_seconds_bucket[5m])))',
     "without le"),
    ('histogram_quantile(0.9, sum by (lane, le) (rate(nesko_task_run_seconds_sum[5m])))',
     "other than a _bucket"),
    ('sum by (queues) (nesko_queue_lag)', "by (queues)"),
    ('max(nesko_queue_lag) > 0 and on (job, queu) nesko_live', "on (queu)"),
    ('rates(nesko_tasks_total[5m])', "unknown function 'rates'"),
    ('process_resident_memory > 0', "unknown metric 'process_resident_memory'"),
    ('nesko_live{job=~"$jobs"}', "unknown Grafana variable"),
    ('vector(1)', "no metric of the worker"),
    ('sum(rate(nesko_tasks_total[5m])', "unbalanced parentheses"),
    ('up{job=~"$job"} == 0 or nesko_live{job="x"', "cannot parse"),
])
def test_the_checker_finds_faults(expr, fault):
    problems = check_promql(expr)
    assert any(fault in p for p in problems), problems


def test_the_checker_accepts_sound_expressions():
    for expr in [
        'histogram_quantile(0.99, sum by (lane, le) (rate(nesko_task_run_seconds_bucket{job=~"$job"}[$__rate_interval])))',
        'sum by (job, queue) (rate(nesko_tasks_total{outcome=~"failed|dead_lettered"}[15m])) / 2 > 0.05',
        'max by (instance, pid) (process_open_fds / process_max_fds)',
        'up{job="nesko-worker"} == 0',
        'increase(nesko_redis_reconnections_total{connection="fetch"}[1h]) > 1e3',
    ]:
        assert check_promql(expr) == [], expr


def test_dashboard_shape(dashboard):
    assert 36 <= dashboard["schemaVersion"] <= 41
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    assert variables["datasource"]["type"] == "datasource"
    assert variables["datasource"]["query"] == "prometheus"
    for name in ("job", "queue"):
        query = variables[name]["query"]
        query = query["query"] if isinstance(query, dict) else query
        m = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", query)
        assert m and m.group(2) == name, query
        assert check_promql(m.group(1)) == [], query


def test_panel_ids_unique(dashboard):
    ids = [p["id"] for p in all_panels(dashboard)]
    assert len(ids) == len(set(ids)), sorted(ids)


def test_grid_positions_do_not_overlap(dashboard):
    boxes = []
    for panel in all_panels(dashboard):
        g = panel["gridPos"]
        assert g["w"] > 0 and g["h"] > 0 and g["x"] >= 0 and g["y"] >= 0, panel["title"]
        assert g["x"] + g["w"] <= 24, panel["title"]
        for title, o in boxes:
            overlap = (g["x"] < o["x"] + o["w"] and o["x"] < g["x"] + g["w"]
                       and g["y"] < o["y"] + o["h"] and o["y"] < g["y"] + g["h"])
            assert not overlap, f"{panel['title']!r} overlaps {title!r}"
        boxes.append((panel["title"], g))


def test_every_panel_queries_the_datasource_variable(dashboard):
    for panel in all_panels(dashboard):
        if panel["type"] == "row":
            continue
        assert panel["datasource"]["uid"] == "${datasource}", panel["title"]
        assert panel["targets"], panel["title"]
        ref_ids = [t["refId"] for t in panel["targets"]]
        assert len(ref_ids) == len(set(ref_ids)), panel["title"]
        for t in panel["targets"]:
            assert t["datasource"]["uid"] == "${datasource}", panel["title"]


def test_dashboard_expressions_use_only_exposed_metrics(dashboard):
    seen = set()
    for panel in all_panels(dashboard):
        for t in panel.get("targets", []):
            problems = check_promql(t["expr"])
            assert problems == [], (panel["title"], t["expr"], problems)
            seen.update(re.findall(r"\b(?:nesko|process)_[a-z_]+", t["expr"]))
    # The rows the dashboard promises: throughput, latency, queues, lanes,
    # Redis, the supervisor, health and process resources.
    for name in ("nesko_tasks_total", "nesko_task_run_seconds_bucket", "nesko_queue_wait_seconds_bucket",
                 "nesko_queue_oldest_waiting_seconds", "nesko_queue_lag", "nesko_queue_pending",
                 "nesko_queue_stream_length", "nesko_tasks_in_flight", "nesko_cpu_backlog",
                 "nesko_sync_threads_live", "nesko_sync_threads_abandoned_total",
                 "nesko_async_rejections_total", "nesko_asyncio_loop_lag_seconds",
                 "nesko_redis_connected", "nesko_redis_reconnections_total", "nesko_worker_processes",
                 "nesko_worker_restarts_total", "nesko_live", "nesko_ready",
                 "process_cpu_seconds_total", "process_resident_memory_bytes"):
        assert name in seen, name


def test_rules_shape():
    rules = all_rules()
    names = [r["alert"] for r in rules]
    assert len(names) == len(set(names)), names
    for rule in rules:
        assert re.fullmatch(r"\d+[smh]", str(rule["for"])), rule["alert"]
        assert rule["labels"]["severity"] in ("warning", "critical"), rule["alert"]
        assert rule["annotations"]["summary"].strip(), rule["alert"]
        assert rule["annotations"]["description"].strip(), rule["alert"]


def test_rule_expressions_use_only_exposed_metrics():
    for rule in all_rules():
        problems = check_promql(rule["expr"])
        assert problems == [], (rule["alert"], problems)
        assert "$" not in rule["expr"], rule["alert"]


PROMTOOL = shutil.which("promtool")


@pytest.mark.skipif(PROMTOOL is None, reason="promtool is not installed")
def test_promtool_checks_the_rules():
    done = subprocess.run([PROMTOOL, "check", "rules", str(RULES)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.skipif(PROMTOOL is None, reason="promtool is not installed")
def test_promtool_unit_tests_the_alerts():
    # Every alert has at least one case in which it fires.
    with open(RULE_TESTS, encoding="utf-8") as f:
        cases = yaml.safe_load(f)["tests"]
    fired = {t["alertname"] for case in cases for t in case["alert_rule_test"] if t["exp_alerts"]}
    assert fired == {r["alert"] for r in all_rules()}
    done = subprocess.run([PROMTOOL, "test", "rules", RULE_TESTS.name], cwd=RULE_TESTS.parent,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.skipif(PROMTOOL is None, reason="promtool is not installed")
def test_promtool_parses_the_dashboard_expressions(dashboard, tmp_path):
    # promtool parses PromQL only inside rule files: every query becomes a
    # recording rule, with Grafana's variables filled in.
    records = []
    for panel in all_panels(dashboard):
        for t in panel.get("targets", []):
            expr = (t["expr"].replace("$__rate_interval", "5m")
                    .replace("$job", "nesko-worker").replace("$queue", ".*"))
            records.append({"record": f"dashboard:panel_{panel['id']}_{t['refId']}", "expr": expr})
    assert records
    rules = tmp_path / "dashboard-queries.yml"
    rules.write_text(yaml.safe_dump({"groups": [{"name": "dashboard", "rules": records}]}))
    done = subprocess.run([PROMTOOL, "check", "rules", str(rules)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{len(records)} rules found" in done.stdout, done.stdout
