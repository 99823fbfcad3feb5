#!/usr/bin/python3
"""Every route of the router's table appears in the API reference, as `pattern` in its route table.

    api_reference_test.py path/to/web/Router.cpp path/to/docs/api.md
"""

import re
import sys
import unittest

ROUTER, REFERENCE = None, None


class ApiReference(unittest.TestCase):
    def test_every_route_is_documented(self):
        with open(ROUTER) as f:
            router = f.read()
        with open(REFERENCE) as f:
            reference = f.read()
        # The table's rows: {"/api/...", &Router::route...}.
        routes = re.findall(r'\{\s*"(/api/[^"]*)"\s*,\s*&Router::', router)
        self.assertGreaterEqual(len(routes), 13, "the route table was not found in " + ROUTER)
        rows = [line for line in reference.splitlines() if line.startswith("| ")]
        for route in routes:
            with self.subTest(route=route):
                self.assertTrue(any(f"`{route}`" in row for row in rows), f"{route} is not in {REFERENCE}")


if __name__ == "__main__":
    ROUTER, REFERENCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
