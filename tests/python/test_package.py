"""Task registration checks of the nesko package."""

import pytest

import nesko


@pytest.mark.parametrize(
    "settings, error",
    [
        ({"kind": "gpu"}, ValueError),
        ({"timeout_ms": 0}, ValueError),
        ({"timeout_ms": 86_400_001}, ValueError),
        ({"timeout_ms": 1.5}, TypeError),
        ({"max_retries": True}, TypeError),
        ({"max_retries": -1}, ValueError),
        ({"max_retries": 2**32}, ValueError),
        ({"soft_timeout_ms": 0}, ValueError),
        ({"backoff_factor": float("nan")}, ValueError),
        ({"backoff_factor": "2"}, TypeError),
        ({"jitter": 1}, TypeError),
        ({"queue": ""}, ValueError),
        ({"queue": "a:b"}, ValueError),
        ({"retries": 1}, TypeError),
    ],
)
def test_bad_task_settings_are_refused(settings, error):
    app = nesko.Nesko()
    with pytest.raises(error):
        app.task(**settings)(lambda: None)
    assert app._tasks == {}


def test_registration_names_and_duplicates():
    app = nesko.Nesko()

    @app.task
    async def fetch():
        return 1

    @app.task(name="custom", kind="cpu")
    def crunch(x):
        return x * 2

    assert set(app._tasks) == {__name__ + ".test_registration_names_and_duplicates.<locals>.fetch", "custom"}
    assert fetch.is_async is True and crunch.is_async is False
    assert crunch(4) == 8 and app._tasks["custom"].fn(4) == 8
    with pytest.raises(ValueError, match="already registered"):
        app.task(name="custom")(lambda: None)
