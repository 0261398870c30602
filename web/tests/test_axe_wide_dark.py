"""axe-core finds no serious violation on any page kind in the dark theme
in a 1,400 px window: test_accessibility.py's daemon and pages.
"""

import unittest

from test_accessibility import AxeOnEveryPage, Readers


class AxeWideDark(AxeOnEveryPage, Readers):
    axe_theme = "dark"
    narrow_layout = False


if __name__ == "__main__":
    unittest.main()
