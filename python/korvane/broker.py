"""``python -m korvane.broker``: run a broker until Ctrl+C or SIGTERM."""

from korvane._native import run_broker

if __name__ == "__main__":
    run_broker()
