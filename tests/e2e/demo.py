"""One real installation in a sandbox agent tree, shown step by step.

    demo.py BINARY
"""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agenttree  # noqa: E402
from agenttree import AgentTree, Listener, md5  # noqa: E402


def show_rows(tree, title):
    print("== %s" % title)
    for name, r in tree.rows().items():
        print("  %-8s status=%-16s error_code=%s sub_error_code=%s" %
              (name, r["status"], r["error_code"] or "", r["sub_error_code"] or ""))


def main():
    binary = sys.argv[1]
    binary = agenttree.sandbox([os.path.abspath(__file__)] + sys.argv[1:], binary)
    with tempfile.TemporaryDirectory(dir="/tmp") as top:
        tree = AgentTree(top, binary)
        tree.installation()
        op = {"type": "File", "action": "Add", "name": "hello.txt", "installationPath": "apps/hello",
              "fileHash": md5("hello from the demo\n")}
        tree.package("hello", {"manifest_version": "1.0", "name": "hello", "minimumAgentVersion": "1.0.0.0",
                               "operations": [op]}, {"hello.txt": "hello from the demo\n"})
        bad = dict(op, name="broken.txt", fileHash="0" * 32, restoreOnFailure=True)
        tree.package("broken", {"manifest_version": "1.0", "name": "broken", "minimumAgentVersion": "1.0.0.0",
                                "operations": [bad]}, {"broken.txt": "x\n"})
        print("Agent tree: %s (program in Nuvarra/tovrin, database in Nuvarra/db)" % tree.root)
        show_rows(tree, "package rows before the run")
        listener = Listener()
        listener.start()
        result = tree.run()
        print("== the run")
        print("  exit status %d; standard output: %s" % (result.returncode, result.stdout.decode()))
        show_rows(tree, "package rows after the run")
        print("== core service calls: %s" % " ".join(tree.service_calls()))
        print("== requests on the installer pipe: %d" % len(listener.requests))
        delivered = os.path.join(tree.root, "apps/hello/hello.txt")
        print("== delivered file %s: %s" % (delivered, "present" if os.path.exists(delivered) else "missing"))
        print("== the log, last lines")
        for line in tree.log().splitlines()[-25:]:
            print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
