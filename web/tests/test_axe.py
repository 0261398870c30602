"""axe-core finds no serious violation of WCAG 2 A and AA (2.0, 2.1 and
2.2) on any page kind, in either theme, in a 1,400 px window and at 320 px
(a phone), where neither the page nor its content scrolls sideways either:
test_accessibility.py's daemon and pages. axe takes seconds a page: each
theme, width and half of the pages is a class, and each class a test of its
own (web_browser.axe.CLASS), so that each ends well within its time on a busy
machine.
"""

import unittest

from test_accessibility import NARROW, Readers

# The page kinds of the first half (Readers.pages() lists seven).
FIRST_PAGES = 4


class AxeOnEveryPage:
    """axe-core on the page kinds `pages_shown` (a slice of `pages()`) in one theme,
    `axe_theme`, in the window's width or, `narrow_layout`, at NARROW px (a
    phone), where neither the page nor its content may scroll sideways either."""

    axe_theme = None
    narrow_layout = False
    pages_shown = slice(None)

    def test_axe_finds_no_serious_violation_on_any_page(self):
        self.pick_kinds_set()
        if self.narrow_layout:
            self.narrow()
        failures, seen = [], []
        for name, theme in self.each_page_shown((self.axe_theme,), self.pages_shown):
            if self.narrow_layout:
                page, content, out = self.sideways()
                if page > 0 or content > 0 or out:
                    failures.append("%s, %s theme: the page scrolls %d px sideways, its content "
                                    "%d px: %s" % (name, theme, page, content, out))
            failures += self.axe_failures(name, theme, seen)
        print("\naxe%s: %s" % (" at %d px" % NARROW if self.narrow_layout else "",
                                "; ".join(seen)))
        self.assertEqual(failures, [])


class AxeWideLightFirst(AxeOnEveryPage, Readers):  # a test of its own
    axe_theme, narrow_layout, pages_shown = "light", False, slice(0, FIRST_PAGES)


class AxeWideLightLast(AxeOnEveryPage, Readers):  # a test of its own
    axe_theme, narrow_layout, pages_shown = "light", False, slice(FIRST_PAGES, None)


class AxeWideDarkFirst(AxeOnEveryPage, Readers):  # a test of its own
    axe_theme, narrow_layout, pages_shown = "dark", False, slice(0, FIRST_PAGES)


class AxeWideDarkLast(AxeOnEveryPage, Readers):  # a test of its own
    axe_theme, narrow_layout, pages_shown = "dark", False, slice(FIRST_PAGES, None)


class AxeNarrowLightFirst(AxeOnEveryPage, Readers):  # a test of its own
    axe_theme, narrow_layout, pages_shown = "light", True, slice(0, FIRST_PAGES)


class AxeNarrowLightLast(AxeOnEveryPage, Readers):  # a test of its own
    axe_theme, narrow_layout, pages_shown = "light", True, slice(FIRST_PAGES, None)


class AxeNarrowDarkFirst(AxeOnEveryPage, Readers):  # a test of its own
    axe_theme, narrow_layout, pages_shown = "dark", True, slice(0, FIRST_PAGES)


class AxeNarrowDarkLast(AxeOnEveryPage, Readers):  # a test of its own
    axe_theme, narrow_layout, pages_shown = "dark", True, slice(FIRST_PAGES, None)


if __name__ == "__main__":
    unittest.main()
