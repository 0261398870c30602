"""axe-core finds no serious violation on any page kind in the light theme
in a 1,400 px window: test_accessibility.py's daemon and pages.
"""

import unittest

from test_accessibility import AxeOnEveryPage, Readers


class AxeWideLight(AxeOnEveryPage, Readers):
    axe_theme = "light"
    narrow_layout = False


if __name__ == "__main__":
    unittest.main()
