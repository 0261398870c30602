"""docs/api.md against the daemon: the routes it lists, as `METHOD PATH`
headings, are exactly those of the route table in server/src/app/router.cpp, and
the running daemon answers each listed path with exactly the listed methods.
"""

import os
import re
import unittest

from wemd_support import DaemonTest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
API_REFERENCE = os.path.join(ROOT, "docs", "api.md")
ROUTER = os.path.join(ROOT, "server", "src", "app", "router.cpp")
ACCESS_GUARD = os.path.join(ROOT, "server", "include", "wem", "server", "access_guard.hpp")

HEADING = re.compile(r"^### ([A-Z]+) (/\S*)$", re.M)
# The router's registrations; a pattern is a literal or one of the guard's path constants.
ROUTE = re.compile(r'\br\.route\(\s*(?:"([^"]*)"|access::(\w+)),\s*"([A-Z]+)"')
STATIC_FILE = re.compile(r'\br\.any\(\s*"([^"]*)"')
STATIC_DIRECTORY = re.compile(r'\br\.service\(\s*"([^"]*)"')
GUARD_PATH = re.compile(r'inline constexpr std::string_view (\w+_path) = "([^"]*)";')
# Static services answer GET and HEAD; the reference lists them as GET, a directory's files
# as its prefix followed by /*path.
STATIC_METHOD = "GET"
# A method no route has, whose 405 answer names the methods a path has.
UNROUTED_METHOD = "DELETE"


def read(path):
    with open(path) as f:
        return f.read()


def documented_routes():
    return sorted(HEADING.findall(read(API_REFERENCE)))


def router_routes():
    guard_paths = dict(GUARD_PATH.findall(read(ACCESS_GUARD)))
    source = read(ROUTER)
    routes = [(method, literal or guard_paths[constant])
              for literal, constant, method in ROUTE.findall(source)]
    routes += [(STATIC_METHOD, path) for path in STATIC_FILE.findall(source)]
    routes += [(STATIC_METHOD, prefix + "/*path") for prefix in STATIC_DIRECTORY.findall(source)]
    return sorted(routes)


def concrete(pattern):
    """A request path that the pattern matches."""
    return re.sub(r"[:*]\w+", "x1", pattern)


class ApiReference(unittest.TestCase):
    def test_the_reference_lists_the_router_table(self):
        documented = documented_routes()
        self.assertEqual(len(documented), len(set(documented)), "a route listed twice")
        self.assertEqual(documented, router_routes())


class ApiReferenceAgainstDaemon(DaemonTest):
    def tearDown(self):
        self.assertEqual(self.d.stop(), 0)

    def test_each_listed_path_has_exactly_the_listed_methods(self):
        methods = {}
        for method, pattern in documented_routes():
            methods.setdefault(pattern, set()).add(method)
        # Same-origin, as the guard wants for the live connection's path.
        origin = {"origin": "http://%s:%d" % (self.d.host, self.d.port)}
        for pattern, listed in methods.items():
            if "GET" in listed:
                listed = listed | {"HEAD"}
            with self.subTest(pattern=pattern):
                status, headers, _ = self.d.request(UNROUTED_METHOD, concrete(pattern), headers=origin)
                self.assertEqual(status, 405)
                self.assertEqual(set(headers["allow"].split(",")), listed)


if __name__ == "__main__":
    unittest.main()
