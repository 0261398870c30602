"""Workspace sets stored through the UI state endpoints for a browser, as the
page would store them: for the pictures and the bench, which need a set in
place before the page opens."""

import json
import uuid

from selenium.webdriver.support.wait import WebDriverWait

# How long the page may take to be given its browser cookie (its first reads set it).
COOKIE_WAIT_S = 30


def pick_set(d, browser, experiment, workspace_set):
    """Stores `workspace_set` (when no set of its id is stored) and picks it in
    `experiment` for `browser`'s cookie; None picks the catalog's charts. The
    browser must have opened a page of `d` (which gives it its cookie)."""
    # The page's first reads set the cookie: on a busy machine they may still be on their way.
    cookie = WebDriverWait(browser, COOKIE_WAIT_S).until(
        lambda b: b.get_cookie("wem_browser"), "the page's browser cookie")
    headers = {"cookie": "wem_browser=" + cookie["value"],
               "content-type": "application/json"}
    state = json.loads(answer(d, "GET", "/api/ui/state", None, headers))
    workspaces = state["workspaces"]
    if workspace_set and all(s["id"] != workspace_set["id"] for s in workspaces["sets"]):
        save = {"revision": workspaces["revision"],
                "mutation_id": uuid.uuid4().hex,
                "sets": workspaces["sets"] + [workspace_set]}
        answer(d, "PUT", "/api/ui/workspaces", save, headers)
    preferences = dict(state["browser"])
    preferences["selected"] = {experiment: workspace_set["id"]} if workspace_set else {}
    # A fresh id for every save: a save that changes nothing keeps the revision, and an id used
    # before with another body is refused.
    preferences["mutation_id"] = uuid.uuid4().hex
    answer(d, "PUT", "/api/ui/browser", preferences, headers)


def chart_panel(panel_id, section, path, size="normal", **presentation):
    panel = {"id": panel_id, "sectionId": section, "size": size, "kind": "chart", "path": path}
    if presentation:
        panel["presentation"] = presentation
    return panel


def answer(d, method, path, body, headers):
    status, _, text = d.request(method, path, None if body is None else json.dumps(body), headers)
    if status != 200:
        raise AssertionError("%s %s answered %d %r" % (method, path, status, text))
    return text
