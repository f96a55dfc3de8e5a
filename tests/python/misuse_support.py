"""Runs calls of the extension in child interpreters, so that a call that ends the process fails only its own case.

Cases are (function name, argument expressions); the expressions are evaluated in the child with `k` (the proxy
module) and `SELF` (the first argument, for positions that must belong to it). Snippets are Python code run in the
child after a common setup, with `refused(call)` at hand; their outcome is the repr of the name `result` they
leave. One child runs cases one
after the other and reports each before and after it; when it dies, the case it was in is recorded as a crash and a
new child goes on with the next case."""
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys
import numpy as np
import kelPython3Linux as k
import _kelPython3Linux as ext

def evaluate(expression, first):
    return eval(expression, {"k": k, "np": np, "SELF": first})

for line in sys.stdin:
    case = json.loads(line)
    print(json.dumps({"start": case["id"]}), flush=True)
    try:
        args = []
        for expression in case["args"]:
            args.append(evaluate(expression, args[0] if args else None))
        result = getattr(ext, case["function"])(*args)
        outcome = {"kind": "return", "value": repr(result) if result in (None, NotImplemented) else type(result).__name__}
    except BaseException as error:
        outcome = {"kind": "raise", "type": type(error).__name__, "text": str(error)}
    print(json.dumps({"id": case["id"], "outcome": outcome}), flush=True)
"""

# Code a child runs before its cases: refused(call) gives the class and text of what call raises, or None.
REFUSED = r"""
def refused(call):
    try:
        call()
    except Exception as error:
        return type(error).__name__, str(error)
    return None
"""

SNIPPET_CHILD = REFUSED + r"""
import gc, json, sys
import numpy as np
import kelPython3Linux as k
import _kelPython3Linux as ext

setup = json.loads(sys.stdin.readline())
exec(setup, globals())
for line in sys.stdin:
    case = json.loads(line)
    print(json.dumps({"start": case["id"]}), flush=True)
    namespace = dict(globals())
    try:
        exec(case["code"], namespace)
        outcome = {"kind": "return", "value": repr(namespace.get("result"))}
    except BaseException as error:
        outcome = {"kind": "raise", "type": type(error).__name__, "text": str(error)}
    namespace.clear()
    gc.collect()
    print(json.dumps({"id": case["id"], "outcome": outcome}), flush=True)
"""


def run_cases(cases, timeout=240):
    """cases: list of (function, [expressions]). Returns one outcome per case (a dict; kind "crash" when the child
    died in it) and the descriptions of children that failed after their last case (a corruption seen at exit)."""
    messages = [{"function": function, "args": args} for function, args in cases]
    return run_in_children(CHILD, "", messages, timeout)


def run_snippets(setup, snippets, timeout=240):
    """snippets: list of code texts, each run after setup (code run once per child). Outcomes as run_cases."""
    return run_in_children(SNIPPET_CHILD, json.dumps(setup) + "\n", [{"code": code} for code in snippets], timeout)


def run_in_children(program, first_line, messages, timeout):
    outcomes = [None] * len(messages)
    late_failures = []
    pending = list(range(len(messages)))
    while pending:
        lines = first_line + "".join(json.dumps(dict(messages[i], id=i)) + "\n" for i in pending)
        child = subprocess.run([sys.executable, "-c", program], input=lines, capture_output=True, text=True,
                               timeout=timeout, env=dict(os.environ))
        started = None
        for line in child.stdout.splitlines():
            message = json.loads(line)
            if "start" in message:
                started = message["start"]
            else:
                outcomes[message["id"]] = message["outcome"]
                started = None
        done = {i for i in pending if outcomes[i] is not None}
        if started is not None:
            outcomes[started] = {"kind": "crash", "returncode": child.returncode, "stderr": child.stderr[-2000:]}
            done.add(started)
        elif child.returncode != 0:
            late_failures.append({"returncode": child.returncode, "stderr": child.stderr[-2000:]})
        if not done:
            break
        pending = [i for i in pending if i not in done]
    return outcomes, late_failures
