"""docs/python.md against the module: its `### Class.member` headings are exactly the public
members of `WemSource` and `WemEngine`, each with the parameters (and the defaults the module
states) of the member's signature, and the page's examples run in order as one program."""

import ast
import inspect
import os
import re
import subprocess
import sys
import tempfile
import unittest

import wem._native as native

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                         "python.md")
CLASSES = ("WemSource", "WemEngine")
# `### WemSource.serve(listen='127.0.0.1:0')`, `### WemSource.endpoint`, `### WemEngine(...)`.
HEADING = re.compile(r"^### (%s)(?:\.(\w+))?(\(.*\))?$" % "|".join(CLASSES), re.M)
# The examples share one engine scraping one source; generous, since the machine may be busy.
EXAMPLES_TIMEOUT_S = 120


def read_reference():
    with open(REFERENCE) as f:
        return f.read()


def documented():
    """{(class, member or ""): parameter text or None}, failing on a member listed twice."""
    found = {}
    for cls, member, parameters in HEADING.findall(read_reference()):
        key = (cls, member)
        if key in found:
            raise AssertionError("listed twice: %s" % (key,))
        found[key] = parameters or None
    return found


def module_members():
    """{(class, member or ""): signature or None (a property)}."""
    members = {}
    for cls in CLASSES:
        type_object = getattr(native, cls)
        members[(cls, "")] = inspect.signature(type_object)
        for name in dir(type_object):
            if name.startswith("_"):
                continue
            attribute = getattr(type_object, name)
            members[(cls, name)] = inspect.signature(attribute) if callable(attribute) else None
    return members


def parameters_of(text):
    """[(name, default or inspect.Parameter.empty)] of a documented parameter list."""
    arguments = ast.parse("def f%s: pass" % text).body[0].args
    names = [a.arg for a in arguments.args]
    defaults = [ast.literal_eval(d) for d in arguments.defaults]
    defaults = [inspect.Parameter.empty] * (len(names) - len(defaults)) + defaults
    return list(zip(names, defaults))


class PythonReference(unittest.TestCase):
    def test_the_page_lists_every_member_of_both_classes(self):
        self.assertEqual(sorted(documented()), sorted(module_members()))

    def test_each_listed_signature_is_the_modules(self):
        members = module_members()
        for key, text in documented().items():
            with self.subTest(member=key):
                signature = members[key]
                if signature is None:
                    self.assertIsNone(text, "a property has no parameters")
                    continue
                self.assertIsNotNone(text, "a method is listed with its parameters")
                actual = [(p.name, p.default) for p in signature.parameters.values()
                          if p.name != "self"]
                listed = parameters_of(text)
                self.assertEqual([name for name, _ in listed], [name for name, _ in actual])
                for (name, default), (_, module_default) in zip(listed, actual):
                    # `...` is the module's way of saying "a default it does not show".
                    if module_default is not Ellipsis:
                        self.assertEqual(default, module_default, name)

    def test_the_examples_run_in_order(self):
        blocks = re.findall(r"^```python\n(.*?)^```$", read_reference(), re.M | re.S)
        # The package this test imports, wherever the program runs.
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
        env = dict(os.environ, PYTHONPATH=package_root)
        with tempfile.TemporaryDirectory() as cwd:
            done = subprocess.run([sys.executable, "-c", "\n".join(blocks)], cwd=cwd, env=env,
                                  capture_output=True, text=True, timeout=EXAMPLES_TIMEOUT_S)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
