"""Live training-run state: the snapshot source `WemSource` that training code embeds, and
`WemEngine`, the engine that stores and reads snapshots inside a Python process."""

from wem._native import *  # noqa: F401,F403
