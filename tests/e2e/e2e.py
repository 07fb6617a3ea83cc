"""End-to-end scenarios: the built program runs one installation in a sandbox agent tree.

    e2e.py BINARY SCENARIO
"""

import base64
import hashlib
import json
import os
import secrets
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agenttree  # noqa: E402
from agenttree import AgentService, AgentTree, Listener, md5  # noqa: E402

COMPLETION = (b"POST /installcomplete HTTP/1.1\r\nHost: \r\nUser-Agent: Tovrin-http-client/1.1\r\n"
              b"Content-Length: 21\r\n\r\n{\"Name\":\"\",\"Type\":\"\"}")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def add_op(name, path, digest="", restore=False):
    return {"type": "File", "action": "Add", "name": name, "installationPath": path, "fileHash": digest,
            "restoreOnFailure": restore}


def manifest(name, operations, backup=None):
    return {"manifest_version": "1.0", "name": name, "minimumAgentVersion": "1.0.0.0",
            "operations": operations, "backup": backup or []}


def scenario_plain(tree):
    tree.installation()
    tree.package("good", manifest("good", [add_op("hello.txt", "apps/hello", md5("hello\n"))]),
                 {"hello.txt": "hello\n"})
    tree.write("apps/keep/data.txt", "original\n")
    tree.package("bad", manifest("bad", [add_op("new.txt", "apps/keep"),
                                         add_op("data.txt", "apps/keep", "0" * 32, restore=True)],
                                 backup=["apps/keep/data.txt"]),
                 {"new.txt": "new\n", "data.txt": "changed\n"})
    tree.package("absent", archive=False)
    tree.write("tovrin/platform_tovrin_passphrase", "0123456789abcdef\n", 0o600)
    listener = Listener()
    listener.start()
    result = tree.run()
    check(result.returncode == 0, "exit status %d" % result.returncode)
    check("Pass phrase file" not in tree.log(), "no pass-phrase warning")
    rows = tree.rows()
    check(rows["good"]["status"] == "INSTALL_SUCCESS", "good: %s" % rows["good"])
    with open(os.path.join(tree.root, "apps/hello/hello.txt")) as f:
        check(f.read() == "hello\n", "delivered file")
    check(rows["bad"]["status"] == "INSTALL_FAILURE", "bad: %s" % rows["bad"])
    check(not os.path.exists(os.path.join(tree.root, "apps/keep/new.txt")), "added file rolled back")
    with open(os.path.join(tree.root, "apps/keep/data.txt")) as f:
        check(f.read() == "original\n", "backup copy put back")
    check(rows["absent"]["status"] == "INSTALL_FAILURE", "absent: %s" % rows["absent"])
    check(rows["absent"]["error_code"] == "Err_Tovrin_Internal", "absent codes")
    check(rows["absent"]["sub_error_code"] == "Err_Tovrin_InstallFailure", "absent sub code")
    check(tree.service_calls() == ["stop", "start"], "service calls %s" % tree.service_calls())
    check(tree.run_status() == 1, "run status")
    check(listener.requests == [COMPLETION], "completion %r" % listener.requests)
    check(result.stdout.startswith(b"TQInitialization: Starting Tovrin with args : ["), "start line")


def scenario_vendor(tree):
    tree.installation()
    tree.package("vendor", manifest("vendor", [add_op("v.txt", "apps/vendor")]), {"v.txt": "v\n"},
                 ptype="package-vendor")
    listener = Listener()
    listener.start()
    result = tree.run()
    check(result.returncode == 0, "exit status")
    check(tree.rows()["vendor"]["status"] == "INSTALL_SUCCESS", "vendor row %s" % tree.rows()["vendor"])
    check(tree.service_calls() == ["stop", "start", "stop", "start"], "service calls %s" % tree.service_calls())
    check(len(listener.requests) == 1, "one completion")


def scenario_nothing(tree):
    tree.installation(status="INSTALL_SUCCESS")
    tree.package("good", manifest("good", []), {})
    with open(tree.db, "rb") as f:
        before = f.read()
    listener = Listener()
    listener.start()
    result = tree.run()
    check(result.returncode == 0, "exit status")
    with open(tree.db, "rb") as f:
        check(f.read() == before, "database unchanged")
    check(tree.service_calls() == [], "no service call")
    check(listener.requests == [], "nothing on the pipe")
    check("TQUpdateInstallStatusConnectionError" in tree.log(), "error line")
    # The tree has no pass-phrase file: one warning names it, written through the created logger.
    passphrase = os.path.join(tree.tovrin, "platform_tovrin_passphrase")
    warnings = [line for line in tree.log().splitlines() if "Pass phrase file" in line]
    check(len(warnings) == 1 and " WARN " in warnings[0] and
          ("Pass phrase file %s could not be read;" % passphrase) in warnings[0], "pass-phrase warning %r" % warnings)
    check(b"TQLoggerError" not in result.stdout, "logger created first")


def scenario_repair(tree):
    tree.installation()
    tree.package("breaker", manifest("breaker", [add_op("platform_kestrum_cfg.json", "config")]),
                 {"platform_kestrum_cfg.json": json.dumps({"EndpointID": ""})})
    listener = Listener()
    listener.start()
    result = tree.run()
    check(result.returncode == 0, "exit status")
    with open(os.path.join(tree.root, "config/platform_kestrum_cfg.json")) as f:
        check(json.load(f) == agenttree.CORE_CONFIG, "core file repaired")
    check(not os.path.exists(os.path.join(tree.root, "config_bkp")), "backup folder removed")
    check(tree.service_calls() == ["stop", "start", "stop", "start"], "restart %s" % tree.service_calls())


def scenario_deep(tree):
    # An entry 27,000 folders deep is legal in an archive but names a folder that the kernel
    # refuses: that package fails with TQCreateDirError and the next one still installs.
    tree.installation()
    tree.package("deep", manifest("deep", []), {"m/" * 27000 + "f": "deep\n"})
    tree.package("good", manifest("good", [add_op("hello.txt", "apps/hello")]), {"hello.txt": "hello\n"})
    listener = Listener()
    listener.start()
    result = tree.run()
    check(result.returncode == 0, "exit status %d" % result.returncode)
    rows = tree.rows()
    check(rows["deep"]["status"] == "INSTALL_FAILURE", "deep: %s" % rows["deep"]["status"])
    check("TQCreateDirError" in rows["deep"]["stack_trace"], "deep message")
    check(rows["deep"]["sub_error_code"] == "Err_Tovrin_InstallFailure", "deep sub code")
    check(rows["good"]["status"] == "INSTALL_SUCCESS", "good: %s" % rows["good"])
    check(tree.service_calls() == ["stop", "start"], "service calls %s" % tree.service_calls())
    check(len(listener.requests) == 1, "one completion")


def scenario_pipeclosed(tree):
    # The core program closes the installer pipe without reading the completion: an error to
    # log, after which the final check still repairs the core file that a package damaged.
    tree.installation()
    tree.package("breaker", manifest("breaker", [add_op("platform_kestrum_cfg.json", "config")]),
                 {"platform_kestrum_cfg.json": json.dumps({"EndpointID": ""})})
    listener = Listener(closing=True)
    listener.start()
    result = tree.run()
    check(result.returncode == 0, "exit status %d" % result.returncode)
    log = tree.log()
    check("Error sending done to Kestrum" in log, "send error logged")
    check("done sent to Kestrum" in log.split("Error sending done to Kestrum", 1)[1], "done line after it")
    with open(os.path.join(tree.root, "config/platform_kestrum_cfg.json")) as f:
        check(json.load(f) == agenttree.CORE_CONFIG, "core file repaired")
    check(not os.path.exists(os.path.join(tree.root, "config_bkp")), "backup folder removed")
    check(tree.service_calls() == ["stop", "start", "stop", "start"], "restart %s" % tree.service_calls())
    # Whether the close comes before or after the request is written is a race; that a write
    # into a closed connection cannot end the run shows in the program's signal state.
    sigpipe = 1 << (13 - 1)
    check(len(listener.peer_signals) == 1, "one connection %r" % listener.peer_signals)
    check(listener.peer_signals[0]["SigIgn"] & sigpipe, "SIGPIPE ignored %r" % listener.peer_signals)


INSTALLER = """#!/usr/bin/env python3
import json, sys
head = b""
while not head.endswith(b"\\r\\n\\r\\n"):
    c = sys.stdin.buffer.read(1)
    if not c:
        break
    head += c
length = 0
for line in head.split(b"\\r\\n"):
    if line.lower().startswith(b"content-length:"):
        length = int(line.split(b":", 1)[1])
body = sys.stdin.buffer.read(length)
answer = json.dumps({"installed": body.decode(), "mode": "quiet"}).encode()
sys.stdout.buffer.write(b"HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n" % len(answer) + answer)
sys.stdout.flush()
"""


def scenario_execute(tree):
    tree.installation()
    op = {"type": "File", "action": "Execute", "name": "install.py", "readResult": True, "input": "hello"}
    tree.package("runner", manifest("runner", [op]), {"install.py": (INSTALLER, 0o755)})
    listener = Listener()
    listener.start()
    result = tree.run()
    check(result.returncode == 0, "exit status")
    row = tree.rows()["runner"]
    check(row["status"] == "INSTALL_SUCCESS", "runner row %s" % row)
    check(row["installation_variables"] == b'{"installed":"hello","mode":"quiet"}',
          "variables %r" % row["installation_variables"])


ENDPOINT = "0123abcd-4567-89ef-0a1b-2c3d4e5f6789"
SETTINGS = '{"zeta": 1, "level": "package", "nested": {"b": [1, 2], "a": "\\u00e9"}}'
SETTINGS_AFTER = ('{\n    "fromPartner": true,\n    "level": "endpoint",\n    "nested": {\n        "b": [\n'
                  '            1,\n            2\n        ],\n        "a": "\\u00e9"\n    },\n    "zeta": 1\n}')


def scenario_profiles(tree):
    # A "v2" installation: both profile passes rebuild the package's settings from its archive,
    # the endpoint profile last although it is the older one and the first row.
    tree.installation(type_version="v2")
    settings = "apps/app/settings.json"
    tree.package("app", manifest("app", [add_op(settings, "")]), {settings: SETTINGS})
    replace_level = lambda value: {"op": "replace", "path": "/level", "value": value}
    tree.profile("endpoint-profile", {
        "id": "aaaaaaaa-0000-0000-0000-000000000001", "modifiedTime": "2026-03-01T08:00:00Z",
        "targets": [{"partnerID": "p", "clientID": "c", "siteID": "s", "endpointID": ENDPOINT}],
        "configurations": [{"packageName": "app", "fileName": settings,
                            "patch": [replace_level("endpoint")]}]})
    tree.profile("partner-profile", {
        "id": "AAAAAAAA000000000000000000000002", "modifiedTime": "2026-03-01T10:00:00Z",
        "targets": [{"partnerID": "p"}],
        "configurations": [
            {"packageName": "app", "fileName": settings,
             "patch": [replace_level("partner"), {"op": "add", "path": "/fromPartner", "value": True}]},
            {"packageName": "app", "fileName": "config/platform_kestrum_cfg.json",
             "patch": [{"op": "add", "path": "/FromProfile", "value": "yes"}]}]})
    tree.profile("broken-profile", {"id": "not-a-uuid", "configurations": []})
    listener = Listener()
    listener.start()
    result = tree.run()
    check(result.returncode == 0, "exit status %d" % result.returncode)
    check(tree.rows()["app"]["status"] == "INSTALL_SUCCESS", "app row %s" % tree.rows()["app"])
    check(tree.service_calls() == ["stop", "start", "stop", "start"], "service calls %s" % tree.service_calls())
    with open(os.path.join(tree.root, settings)) as f:
        got = f.read()
    check(got == SETTINGS_AFTER, "settings %r" % got)
    with open(os.path.join(tree.root, "config/platform_kestrum_cfg.json")) as f:
        core = json.load(f)
    check(core == dict(agenttree.CORE_CONFIG, FromProfile="yes"), "core file %r" % core)
    rows = {r["profile_id"]: r for r in tree.profile_rows()}
    for name in ("endpoint-profile", "partner-profile"):
        check(rows[name]["status"] == "SUCCESS" and rows[name]["timestamp_utc"], "%s: %s" % (name, rows[name]))
    broken = rows["broken-profile"]
    check(broken["status"] == "FAILURE" and broken["timestamp_utc"], "broken: %s" % broken)
    check(broken["stack_trace"].startswith("ErrUnmarshling, reason : "), "broken trace %r" % broken["stack_trace"])
    check(not os.path.exists(os.path.join(tree.root, "packages/app")), "archive folder removed")
    check(os.path.exists(os.path.join(tree.root, "packages/app.zip")), "archive kept")
    log = tree.log()
    check(log.count("Processing profiles started") == 2, "two passes started")
    check(log.count("Processing profiles ended") == 2, "two passes ended")
    check(tree.run_status() == 1, "run status")
    check(len(listener.requests) == 1, "one completion")


DOWNLOADED = bytes(range(256)) * 64 + b"\r\nend\n"
WEB_FUNCTION = "/webFunctions/endpoints/endpoint-1/providers/settings/functions/folder"


def scenario_fetch(tree):
    # Package one downloads a file, fetches a value from a web function through a proxy that
    # cannot be reached (the direct try decides) and adds a file where the value says; package
    # two downloads with a wrong checksum over a file that must stay as it was.
    tree.installation()
    tree.write("tovrin/platform_tovrin_cfg.json", json.dumps({"ServiceOpPauseTimeSeconds": 1, "LogLevel": "DEBUG"}))
    passphrase = secrets.token_hex(8)
    tree.write("tovrin/platform_tovrin_passphrase", passphrase + "\n", 0o600)
    key, signature = agenttree.agent_key(tree.top, passphrase)
    password = "pw-" + secrets.token_hex(8)
    dead = agenttree.closed_port()
    dead_port = dead.getsockname()[1]
    proxy = base64.b64encode(json.dumps({"IP": "127.0.0.1", "Port": dead_port, "UserName": "agent",
                                         "Password": password, "Protocol": "http"}).encode()).decode()
    service = AgentService({"/files/dl.bin": (200, DOWNLOADED),
                            WEB_FUNCTION: (200, b'{"dir":"fromweb"}'),
                            "/files/data.txt": (200, b"replaced\n")})
    download = {"type": "File", "action": "Download", "name": "dl.bin", "url": service.url + "/files/dl.bin",
                "fileHash": hashlib.sha256(DOWNLOADED).hexdigest(), "fileHashType": "SHA256",
                "installationPath": "../apps/dl"}
    value = {"type": "File", "action": "WebFunction",
             "webFunction": {"Provider": "settings", "Name": "folder", "EnvironmentVariable": "dir"}}
    add = dict(add_op("added.txt", "apps/{{.dir}}"), templateFields={"InstallationPath": "dir"})
    tree.package("fetch", manifest("fetch", [download, value, add]), {"added.txt": "added\n"})
    tree.write("apps/keep/data.txt", "original\n")
    mismatch = {"type": "File", "action": "Download", "name": "data.txt", "url": service.url + "/files/data.txt",
                "fileHash": "0" * 64, "fileHashType": "SHA256", "installationPath": "../apps/keep"}
    tree.package("mismatch", manifest("mismatch", [mismatch]))
    # No proxy of the environment may come between the program and the loopback server, and
    # the variable must come from the web function alone.
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "dir"}
    listener = Listener()
    listener.start()
    service.start()
    try:
        result = tree.run(timeout=120, service_url=service.url, private_key=key, proxy=proxy, env=env)
    finally:
        service.stop()
        dead.close()
    check(result.returncode == 0, "exit status %d" % result.returncode)
    rows = tree.rows()
    one, two = rows["fetch"], rows["mismatch"]
    check(one["status"] == "INSTALL_SUCCESS" and not one["error_code"], "fetch row %s" % one)
    with open(os.path.join(tree.root, "apps/dl/dl.bin"), "rb") as f:
        check(f.read() == DOWNLOADED, "downloaded content")
    with open(os.path.join(tree.root, "apps/fromweb/added.txt")) as f:
        check(f.read() == "added\n", "file added where the web function said")

    requests = service.received()
    check([r["path"] for r in requests] == ["/files/dl.bin", WEB_FUNCTION, "/files/data.txt"],
          "requests %r" % requests)
    for r in requests:
        headers = r["headers"]
        for line in ("Endpointid: endpoint-1", "Accept-Encoding: *", "Accept: */*",
                     "Halvex-Agent-Version: 1.0.1064.0", "Halvex-Agent-Payload-Sign: " + signature):
            check(line in headers, "%s: %r lacks %r" % (r["path"], headers, line))
        check(not any(h.lower().startswith("proxy-authorization:") for h in headers),
              "%s: proxy credentials reached the server %r" % (r["path"], headers))
    fetch = requests[1]
    check(fetch["line"] == "GET %s HTTP/1.1" % WEB_FUNCTION, "web-function request line %r" % fetch["line"])
    check("Halvex-Agent-Os: linux" in fetch["headers"], "OS header %r" % fetch["headers"])
    # The Debug lines show the try through the dead proxy, its failure there and then the
    # direct request that the server saw.
    log = tree.log()
    lines = log.splitlines()
    at = lambda text: next((i for i, line in enumerate(lines) if text in line), -1)
    tried, failed, direct = (at("Request With-Proxy: "), at("Request with proxy failed with error: "),
                             at("Request Without-Proxy: "))
    check(0 <= tried < failed < direct, "proxy tried, then the direct request: %d %d %d" % (tried, failed, direct))
    check("127.0.0.1:%d" % dead_port in lines[failed], "the failure names the dead proxy")

    # The failed download asks for no roll-back: the list runs on, and the row ends as a success
    # that keeps the codes and the message that the failure wrote.
    check(two["status"] == "INSTALL_SUCCESS", "mismatch row %s" % two)
    check(two["error_code"] == "Err_Tovrin_Download" and
          two["sub_error_code"] == "Err_Tovrin_ChecksumValidationFailed", "mismatch codes %s" % two)
    check("Download | ChecksumValidationFailed | Unable to Download file for configuration : " in two["stack_trace"],
          "mismatch message %r" % two["stack_trace"])
    keep = os.path.join(tree.root, "apps/keep")
    with open(os.path.join(keep, "data.txt")) as f:
        check(f.read() == "original\n", "old file unchanged")
    check(os.listdir(keep) == ["data.txt"], "beside the old file %r" % os.listdir(keep))

    with open(tree.db, "rb") as f:
        stored = f.read()
    for what, secret in (("signature", signature), ("proxy password", password), ("proxy setting", proxy)):
        check(secret not in log, what + " in the log")
        check(secret.encode() not in stored, what + " in the database")
        check(secret.encode() not in result.stdout, what + " on standard output")
    check(tree.service_calls() == ["stop", "start"], "service calls %s" % tree.service_calls())
    check(len(listener.requests) == 1, "one completion")


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in SCENARIOS:
        print("usage: e2e.py BINARY SCENARIO\nscenarios: %s" % " ".join(SCENARIOS), file=sys.stderr)
        return 2
    binary, name = sys.argv[1], sys.argv[2]
    binary = agenttree.sandbox([os.path.abspath(__file__)] + sys.argv[1:], binary)
    with tempfile.TemporaryDirectory(dir="/tmp") as top:
        tree = AgentTree(top, binary)
        try:
            SCENARIOS[name](tree)
        except Exception:
            traceback.print_exc()
            print("---- log ----")
            print(tree.log()[-6000:])
            return 1
    print("e2e %s: passed" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
