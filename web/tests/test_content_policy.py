"""The page's content policy in a real browser against the real wemd, on
test_accessibility.py's daemon: the page served at /wem declares it (scripts
and styles of its own origin only), and nothing on any page kind, with its
menus and forms open, in either theme, breaks it.
"""

import unittest

from test_accessibility import Readers


class ContentPolicy(Readers):
    def test_policy_in_the_page_holds_on_every_page_with_menus_and_forms_open(self):
        self.open("/wem/")
        policy = self.browser.execute_script(
            "const m = document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]');"
            "return m && m.content")
        self.assertIsNotNone(policy, "no content policy in the page served at /wem")
        directives = dict((part.strip().split(" ", 1) + [""])[:2]
                          for part in policy.split(";") if part.strip())
        self.assertEqual(directives.get("script-src"), "'self'")
        self.assertEqual(directives.get("style-src"), "'self'")
        self.pick_kinds_set()
        for name, path, ready in self.pages():
            self.ready(name, path, ready)
            if name == "experiment":
                # Every edit form and a column menu open, the panels drawn with them.
                panels = self.read_all('[data-testid="panel"]',
                                       lambda p: p.get_attribute("data-id"))
                for panel in panels:
                    self.click('[data-testid="panel"][data-id="%s"] [data-testid="panel-edit"]'
                               % panel, "the edit button of " + panel)
                self.click('[data-testid="snapshot-table"] [data-testid="table-column-menu"]',
                           "a column menu")
                self.wait_one('[data-testid="table-menu"]')
            self.show_theme("dark")
            self.show_theme("light")
            self.assertEqual(self.browser.execute_script("return window.wem_policy_violations"),
                             [], "the policy was broken on the %s page" % name)


if __name__ == "__main__":
    unittest.main()
