"""Live training-run state: the snapshot source `WemSource` that training code embeds."""

from wem._native import *  # noqa: F401,F403
