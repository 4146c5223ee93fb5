#!/usr/bin/env python3
"""Soak run of the whole bridge: the real zelktavo with its own mosquitto and zelkora-sim on free
loopback ports, under a steady mix of bus commands and core-service events, with the broker and
the simulated core service restarted periodically. At the end it prints the commands answered,
the events published, the reconnections, resident memory after warm-up and at the end, and the
number of error lines.

    scripts/soak.sh [minutes=10]
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZELK_BUILD_DIR", os.path.join(ROOT, "build"))
EVENT_TOPIC = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1"
COMMAND_TOPIC = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1"

COMMAND_INTERVAL = 0.05     # one command every 50 ms
EVENT_INTERVAL = 0.5        # one house-mode change every 500 ms
BROKER_RESTART_EVERY = float(os.environ.get("ZELK_SOAK_BROKER_EVERY", 120))  # seconds
HUB_RESTART_EVERY = float(os.environ.get("ZELK_SOAK_HUB_EVERY", 90))         # seconds
WARM_UP = float(os.environ.get("ZELK_SOAK_WARM_UP", 30))                     # seconds before the first memory reading


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=10.0):
    until = time.time() + limit
    while time.time() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Broker:
    def __init__(self, tmp, port):
        self.conf = os.path.join(tmp, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n")
        self.port = port
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise RuntimeError("broker did not start")

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()


class Hub:
    def __init__(self, port):
        self.port = port
        self.proc = None

    def start(self):
        sim = os.path.join(BUILD, "tools", "zelkora-sim", "zelkora-sim")
        self.proc = subprocess.Popen([sim, "--site", os.path.join(ROOT, "examples", "site.json"), "--port",
                                      str(self.port)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, text=True)
        if not wait_port(self.port):
            raise RuntimeError("simulator did not start")

    def mode(self, name):
        try:
            self.proc.stdin.write(f"mode {name}\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    duration = minutes * 60
    tmp = tempfile.mkdtemp(prefix="zelktavo-soak.")
    broker = Broker(tmp, free_port())
    hub = Hub(free_port())
    broker.start()
    hub.start()
    config = os.path.join(tmp, "config.json")
    with open(config, "w") as f:
        json.dump({"mqtt_server_uri": f"tcp://127.0.0.1:{broker.port}", "mqtt_client_id_prefix": "zelktavo-soak",
                   "zelk_host": f"127.0.0.1:{hub.port}", "log_level": "info"}, f)
    err_path = os.path.join(tmp, "service.err")
    err = open(err_path, "w")
    service = subprocess.Popen([os.path.join(BUILD, "zelktavo"), "-c", config], stdout=subprocess.DEVNULL,
                               stderr=err)

    sent, answered, events = set(), set(), [0]
    lock = threading.Lock()
    stop = threading.Event()

    def listen():
        # mosquitto_sub reconnects by itself after a broker restart.
        while not stop.is_set():
            sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                                    "-t", EVENT_TOPIC], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for line in sub.stdout:
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                with lock:
                    if msg.get("corid"):
                        answered.add(msg["corid"])
                    elif msg.get("type") == "evt.mode.report":
                        events[0] += 1
                if stop.is_set():
                    break
            sub.kill()
            sub.wait()
            time.sleep(0.2)

    listener = threading.Thread(target=listen, daemon=True)
    listener.start()
    time.sleep(2)

    start = time.time()
    rss_warm = None
    next_cmd = next_event = start
    next_broker = start + BROKER_RESTART_EVERY
    next_hub = start + HUB_RESTART_EVERY
    restarts = {"broker": 0, "hub": 0}
    modes = ["home", "away", "night", "vacation"]
    n = 0
    while time.time() - start < duration and service.poll() is None:
        now = time.time()
        if rss_warm is None and now - start >= WARM_UP:
            rss_warm = rss_kb(service.pid)
        if now >= next_cmd:
            uid = str(uuid.uuid4())
            kind = ["room", "area", "thing", "device"][n % 4]
            payload = json.dumps({"type": f"cmd.{kind}.get_list", "serv": "zelk_db", "val_t": "null", "val": None,
                                  "uid": uid})
            r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t",
                                COMMAND_TOPIC, "-m", payload], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                with lock:
                    sent.add(uid)
            n += 1
            next_cmd = now + COMMAND_INTERVAL
        if now >= next_event:
            hub.mode(modes[n % len(modes)])
            next_event = now + EVENT_INTERVAL
        if now >= next_broker:
            broker.stop()
            broker.start()
            restarts["broker"] += 1
            next_broker = now + BROKER_RESTART_EVERY
        if now >= next_hub:
            hub.stop()
            hub.start()
            restarts["hub"] += 1
            next_hub = now + HUB_RESTART_EVERY
        time.sleep(0.005)

    time.sleep(3)  # let the last answers arrive
    alive = service.poll() is None
    rss_end = rss_kb(service.pid) if alive else -1
    stop.set()
    service.send_signal(signal.SIGTERM)
    try:
        service.wait(timeout=5)
    except subprocess.TimeoutExpired:
        service.kill()
    broker.stop()
    hub.stop()
    err.close()
    with open(err_path, errors="replace") as f:
        log = f.read()
    with lock:
        got = len(sent & answered)
        total = len(sent)
        ev = events[0]
    print(f"duration:             {minutes:g} min")
    print(f"service alive at end: {'yes' if alive else 'NO'}")
    print(f"broker restarts:      {restarts['broker']}")
    print(f"core-service restarts:{restarts['hub']:>3}")
    print(f"commands answered:    {got} of {total} sent")
    print(f"events published:     {ev}")
    print(f"reconnections:        broker {max(0, log.count('Connection established with MQTT broker') - 1)}, "
          f"core service {max(0, log.count('WS Client is connected') - 1)}")
    print(f"resident memory:      {rss_warm} kB after warm-up, {rss_end} kB at end")
    print(f"error lines:          {len(re.findall(r'ERRO|level=error', log))}")
    print(f"log:                  {err_path}")
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
