"""Runs calls of the extension in child interpreters, so that a call that ends the process fails only its own case.

Cases are (function name, argument expressions); the expressions are evaluated in the child with `k` (the proxy
module) and `SELF` (the first argument, for positions that must belong to it). One child runs cases one after the
other and reports each before and after the call; when it dies, the case it was in is recorded as a crash and a new
child goes on with the next case."""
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


def run_cases(cases, timeout=240):
    """cases: list of (function, [expressions]). Returns one outcome per case (a dict; kind "crash" when the child
    died in it) and the descriptions of children that failed after their last case (a corruption seen at exit)."""
    outcomes = [None] * len(cases)
    late_failures = []
    pending = list(range(len(cases)))
    while pending:
        lines = "".join(json.dumps({"id": i, "function": cases[i][0], "args": cases[i][1]}) + "\n" for i in pending)
        child = subprocess.run([sys.executable, "-c", CHILD], input=lines, capture_output=True, text=True,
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
