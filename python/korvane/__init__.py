"""korvane: a message bus for robotics software."""

from korvane._native import *  # noqa: F401,F403
from korvane._native import __all__, __version__  # noqa: F401
