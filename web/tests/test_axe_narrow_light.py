"""axe-core finds no serious violation on any page kind in the light theme
at 320 px (a phone), where neither the page nor its content scrolls
sideways: test_accessibility.py's daemon and pages.
"""

import unittest

from test_accessibility import AxeOnEveryPage, Readers


class AxeNarrowLight(AxeOnEveryPage, Readers):
    axe_theme = "light"
    narrow_layout = True


if __name__ == "__main__":
    unittest.main()
