"""The UI against wemd with a token: the login page lets the right password
in and back to the page asked for, refuses a wrong one, and a session ended
elsewhere sends the open page back to the login page.
"""

import json
import unittest
from urllib.parse import parse_qs, urlsplit

from browser_support import BrowserTest, origin, serious, ui_daemon

TOKEN = "browser-test-token-0123456789abcdef"


class Login(BrowserTest):
    @classmethod
    def make_daemon(cls):
        return ui_daemon(access={"WEM_API_TOKEN": TOKEN})

    @classmethod
    def populate(cls):
        headers = {"authorization": "Bearer " + TOKEN, "content-type": "application/json"}
        status, _, body = cls.d.request("POST", "/api/experiments/projects",
                                        json.dumps({"name": "vision"}), headers)
        assert status == 201, body
        status, _, body = cls.d.request(
            "POST", "/api/experiments/experiments",
            json.dumps({"project_id": json.loads(body)["id"], "name": "resnet"}), headers)
        assert status == 201, body
        cls.experiment_path = "/wem/experiments/" + json.loads(body)["id"]

    def setUp(self):
        super().setUp()
        # Each case starts logged out.
        self.open("/login")
        self.browser.delete_all_cookies()

    def log_in(self, password):
        self.send_keys('[data-testid="login-password"]', password)
        self.click('[data-testid="login-submit"]', "the login button")

    def test_the_login_page_passes_axe_in_both_palettes(self):
        """The page is served light (it may not read the browser's preferences); its style
        sheet holds both palettes, so the dark one is checked by switching the attribute."""
        self.wait_one('[data-testid="login-password"]')
        policy = self.browser.execute_script(
            "return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]')"
            "?.content")
        self.assertIn("script-src 'self';", policy or "")
        for theme in ("light", "dark"):
            self.browser.execute_script(
                "document.documentElement.setAttribute('data-theme', arguments[0])", theme)
            self.assertEqual(serious(self.axe()), [], "%s palette" % theme)

    def test_the_page_asked_for_leads_to_the_login_and_back(self):
        self.open(self.experiment_path)
        self.wait(lambda: self.path() == "/login", "the login page")
        query = parse_qs(urlsplit(self.browser.current_url).query)
        self.assertEqual(query.get("next"), [self.experiment_path])

        self.log_in(TOKEN)
        self.wait(lambda: self.path() == self.experiment_path, "the page asked for")
        self.wait_one('[data-testid="view"][data-view="experiment"]')
        self.wait_one('[data-testid="connection-status"][data-state="open"]', "the live connection")
        self.assertIsNotNone(self.browser.get_cookie("wem_session"))

        # Another client ends the session: the page goes to the login.
        cookie = self.browser.get_cookie("wem_session")["value"]
        status, _, body = self.d.request("POST", "/api/auth/logout", headers={
            "cookie": "wem_session=" + cookie, "origin": origin(self.d)})
        self.assertEqual(status, 204, body)
        self.wait(lambda: self.path() == "/login", "the login page after the session ended")
        self.wait_one('[data-testid="login-password"]')

    def test_a_wrong_password_is_refused(self):
        self.open("/wem/")
        self.wait(lambda: self.path() == "/login", "the login page")
        self.log_in("not-the-token-0123456789abcdefghij")
        self.wait(lambda: "Invalid password" in self.text('[data-testid="login-error"]'),
                  "the refusal's text")
        self.assertEqual(self.path(), "/login")
        self.assertIsNone(self.browser.get_cookie("wem_session"))

        # The form stays usable: the right password then gets in.
        self.act_on('[data-testid="login-password"]', lambda e: e.clear(), "the password box")
        self.log_in(TOKEN)
        self.wait(lambda: self.path().startswith("/wem"), "the UI after the right password")
        self.wait_one('[data-testid="view"]')

    def test_logging_out_from_the_page_ends_the_session(self):
        self.open("/wem/")
        self.log_in(TOKEN)
        self.wait_one('[data-testid="view"]')
        session = self.browser.get_cookie("wem_session")["value"]
        self.click('[data-testid="logout"]', "the logout button")
        self.wait(lambda: self.path() == "/login", "the login page after logging out")
        status, _, _ = self.d.request("GET", "/api/experiments/projects",
                                      headers={"cookie": "wem_session=" + session})
        self.assertEqual(status, 401)


if __name__ == "__main__":
    unittest.main()
