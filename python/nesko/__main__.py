"""`python3 -m nesko`: the `nesko` operator command."""

from .cli import run

if __name__ == "__main__":
    run()
