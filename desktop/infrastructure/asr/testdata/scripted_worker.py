"""A stand-in speech worker for the client's tests: it does what the real one never does.

The behaviour is named by the model argument's file name; every line received is appended to
"lines.log" beside the model, and the process id is written to "pid".
"""
import base64
import json
import os
import sys
import time

model = sys.argv[2]
mode = os.path.basename(model)
folder = os.path.dirname(model)
with open(os.path.join(folder, "pid"), "w") as f:
    f.write(str(os.getpid()))


def say(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def ready(prompt=True):
    options = [{"name": "prompt", "type": "string", "steers": prompt}]
    say({"type": "progress", "anything": [1, 2]})
    say({"TYPE": "ready", "Protocol": 3, "model": {"Options": options}})
    say({"type": "ready", "protocol": 3, "model": {"options": []}})  # a second one is dropped


if mode == "protocol2":
    say({"type": "ready", "protocol": 2})
elif mode == "fatal":
    say({"type": "fatal", "error": {"code": "model_unreadable"}})
elif mode == "silent":
    pass
elif mode == "noprompt":
    ready(prompt=False)
else:
    ready()

log = open(os.path.join(folder, "lines.log"), "a")
for line in sys.stdin:
    log.write(line)
    log.flush()
    req = json.loads(line)
    if req["type"] == "chunk":
        samples = len(base64.b64decode(req["pcm"])) // 2
        continue
    rid = req["id"]
    if req["type"] == "cancel":
        if mode == "cancels":
            say({"type": "cancelled", "id": rid})
        continue
    if mode == "held":
        # Answers only once the test has written "release" beside the model.
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(folder, "release")) and time.monotonic() < deadline:
            time.sleep(0.01)
    if mode == "huge":
        sys.stdout.write('{"type":"end","id":"%s","stop":"complete","text":"%s"}\n' % (rid, "x" * (4 << 20)))
        sys.stdout.flush()
    elif mode in ("longest", "overlong"):
        # A reply line of exactly 4 MiB, or one byte more, without its line feed.
        head = '{"type":"end","id":"%s","stop":"complete","text":"' % rid
        size = (4 << 20) + (1 if mode == "overlong" else 0)
        sys.stdout.write(head + "x" * (size - len(head) - 2) + '"}\n')
        sys.stdout.flush()
    elif mode == "chunkreply":
        say({"type": "chunk", "id": rid})
    elif mode == "exit":
        sys.exit(3)
    elif mode in ("cancels", "ignorecancel"):
        pass
    elif mode == "echo" and req["prompt"]:
        say({"type": "end", "id": rid, "stop": "complete", "text": "language English<asr_text>" + req["prompt"]})
    elif mode == "error":
        say({"type": "error", "id": rid, "error": {"code": "internal"}})
    else:
        say({"type": "progress", "id": rid})
        say({"type": "end", "id": "not-pending", "stop": "complete", "text": "dropped"})
        say({"Type": "end", "ID": rid, "Stop": "complete", "Text": " language English<asr_text> heard %d " % samples})
