#!/usr/bin/env python3
"""The built service measured from outside, beside a plain recv() loop on the same ports.

Starts tmx_orvel with a benchmark configuration (five UDP connections, a synthetic
300-signal specification stored before start, a 1,000-field measurements enumeration
published every second, Prometheus metrics on), then measures: start to ready, idle CPU
and RSS, ingest at several total rates (CPU per received frame from /proc, frames
received from udp_receive_count, frames lost), RSS under load, and SIGTERM to exit.
The plain loop (bench/plain_recv) runs beside it on ports of its own; each rate is sent to
the service and to the plain loop in turn, REPEATS times, and the medians are compared, so
that a load change during the run moves both sides alike.

Usage: bench/service_bench.py --service BIN --generator BIN --plain BIN [--json OUT]
Environment: TMX_ARTEMIS_URL (optional; without it the service publishes to nowhere).
"""
import argparse, json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time, urllib.request

CONNECTIONS = 5
SIGNALS = 300
CPU_RATES = [2000, 10000, 20000]
SEARCH_RATES = [30000, 40000, 50000, 60000, 80000]
SECONDS = 3.0
REPEATS = 3
PLAIN_OFFSET = 10  # the plain loop's ports follow the service's


def free_port_base(n):
    """A base whose n following UDP ports and two TCP ports were free a moment ago."""
    for base in range(47000, 60000, 50):
        socks = []
        try:
            for i in list(range(n)) + [PLAIN_OFFSET + i for i in range(n)]:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("0.0.0.0", base + i))
                socks.append(s)
            for i in (40, 41):
                s = socket.socket()
                s.bind(("0.0.0.0", base + i))
                socks.append(s)
            return base
        except OSError:
            pass
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free ports")


def cpu_seconds(pid):
    """CPU time of all threads of pid in seconds, at nanosecond resolution (schedstat)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total / 1e9


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def http_get(port, path, timeout=1.0):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""
    except OSError:
        return None, ""


def udp_counts(metrics_port):
    """udp_receive_count per result, summed over the connections."""
    _, text = http_get(metrics_port, "/metrics", 5)
    counts = {}
    for m in re.finditer(r'^udp_receive_count\{([^}]*)\} (\S+)$', text, re.M):
        result = re.search(r'result="([^"]*)"', m.group(1)).group(1)
        counts[result] = counts.get(result, 0.0) + float(m.group(2))
    return counts


def generate(generator, base, rate):
    out = subprocess.run([generator, "--synthetic", str(SIGNALS), "--connections", str(CONNECTIONS),
                          "--port-base", str(base), "--rate", str(rate / CONNECTIONS),
                          "--duration", str(SECONDS)], capture_output=True, text=True, check=True)
    return int(re.search(r"sent (\d+) frames", out.stdout).group(1))


def enumeration_yaml(fields):
    kinds = ["ushort", "uint", "float", "boolean", "ubyte", "short", "uint", "byte"]
    lines = ["version: 1.0.0", "header: {identifier: bench, rollingstock: ORVEL, version: \"1\"}",
             "metadata: {specification_version: \"1\"}", "fields:"]
    for n in range(fields):
        c, i = n % CONNECTIONS, 1 + n // CONNECTIONS
        lines.append(f"  - {{name: C{c}_Signal_{i}, type: {kinds[i % 8]}}}")
    return "\n".join(lines) + "\n"


class Service:
    def __init__(self, binary, generator, work, base):
        self.base, self.http, self.metrics = base, base + 40, base + 41
        os.makedirs(f"{work}/specs", exist_ok=True)
        os.makedirs(f"{work}/spool", exist_ok=True)
        subprocess.run([generator, "--synthetic", str(SIGNALS), "--connections", str(CONNECTIONS),
                        "--write-spec", f"{work}/specs/measurements.xml", "--port-base", str(base),
                        # only the specification: 0 would mean "until stopped"
                        "--duration", "0.000001"],
                       capture_output=True, check=True)
        with open(f"{work}/m.yaml", "w") as f:
            f.write(enumeration_yaml(1000))
        with open(f"{work}/c.yaml", "w") as f:
            f.write("version: 1.0.0\nheader: {identifier: c, rollingstock: ORVEL, version: \"1\"}\n"
                    "fields:\n  - {name: a, type: ushort}\n")
        url = os.environ.get("TMX_ARTEMIS_URL", "amqp://127.0.0.1:1")
        with open(f"{work}/tmx_orvel.yml", "w") as f:
            f.write(f"""logging:
  stdout_level: warning
http_port: {self.http}
udp_port_base: {base}
max_connection_id: {CONNECTIONS}
metrics:
  chainmonitoring: true
  prometheus: {{port: {self.metrics}, enabled: true}}
amqp:
  url: {url}
specification_storage_location: {work}/specs
chainmonitoring:
  service: tmx_orvel
  spool_directory: {work}/spool
enumerations:
  base_directory: {work}
  files:
    - {{name: m.yaml, tmx_type: measurements, frequency: 1s}}
    - {{name: c.yaml, tmx_type: counters}}
""")
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TAVI_RSU_TYPE": "ORVEL", "TAVI_RSU_NR": "4711"}
        self.log = open(f"{work}/service.log", "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, "-config", f"{work}/tmx_orvel.yml"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def wait_ready(self, limit=30):
        while time.monotonic() - self.started < limit:
            if self.proc.poll() is not None:
                raise RuntimeError("the service ended at start")
            if http_get(self.http, "/readyz", 0.5)[0] == 200:
                return time.monotonic() - self.started
            time.sleep(0.005)
        raise RuntimeError("the service never became ready")

    def stop(self):
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(30)
        return time.monotonic() - t0, status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def ingest(pid, count, generator, base, rate):
    """CPU per received frame (µs), frames received and lost at one rate."""
    time.sleep(0.3)
    before, cpu0 = count(), cpu_seconds(pid)
    sent = generate(generator, base, rate)
    time.sleep(0.3)  # the last frames through
    cpu1 = cpu_seconds(pid)  # before the count: a scrape costs the service CPU
    received = count() - before
    return {"rate": rate, "sent": sent, "received": received, "lost": sent - received,
            "cpu_us_per_frame": 1e6 * (cpu1 - cpu0) / max(received, 1)}


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def compare(sides, generator, rate):
    """One rate sent to each side in turn, REPEATS times: per side, the row of median CPU."""
    runs = {name: [] for name in sides}
    for _ in range(REPEATS):
        for name, (pid, count, base) in sides.items():
            runs[name].append(ingest(pid, count, generator, base, rate))
    out = {}
    for name, rows in runs.items():
        row = dict(rows[0])
        row["cpu_us_per_frame"] = median([r["cpu_us_per_frame"] for r in rows])
        for key in ("sent", "received", "lost"):
            row[key] = sum(r[key] for r in rows)
        out[name] = row
    return out


def loss_free(sides, generator, best):
    """Per side, the highest rate up to which it lost nothing (best: so far, None once it
    lost), going on with the search rates; and the rows of the search."""
    rows = {name: [] for name in sides}
    live = {name: side for name, side in sides.items() if best[name] is not None}
    for rate in SEARCH_RATES:
        for name, (pid, count, base) in list(live.items()):
            row = ingest(pid, count, generator, base, rate)
            rows[name].append(row)
            if row["lost"] != 0:
                del live[name]
            else:
                best[name] = rate
        if not live:
            break
    return {name: rate or 0 for name, rate in best.items()}, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--generator", required=True)
    ap.add_argument("--plain", required=True)
    ap.add_argument("--json")
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tmx_service_bench_")
    base = free_port_base(CONNECTIONS)
    result = {}
    svc = plain = None
    try:
        svc = Service(args.service, args.generator, work, base)
        result["start_to_ready_ms"] = 1000 * svc.wait_ready()
        time.sleep(2)
        cpu0 = cpu_seconds(svc.proc.pid)
        time.sleep(args.idle_seconds)
        result["idle_cpu_pct"] = 100 * (cpu_seconds(svc.proc.pid) - cpu0) / args.idle_seconds
        result["rss_idle_mb"] = rss_mb(svc.proc.pid)

        def service_count():
            c = udp_counts(svc.metrics)
            return c.get("success", 0.0)

        plain = subprocess.Popen([args.plain, str(base + PLAIN_OFFSET), str(CONNECTIONS)],
                                 stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)

        def plain_count():
            plain.send_signal(signal.SIGUSR1)
            return float(plain.stdout.readline().split()[0])
        sides = {"service": (svc.proc.pid, service_count, base),
                 "plain": (plain.pid, plain_count, base + PLAIN_OFFSET)}
        result["service"], result["plain"] = [], []
        best = {name: 0 for name in sides}
        for rate in CPU_RATES:
            rows = compare(sides, args.generator, rate)
            for name, row in rows.items():
                result[name].append(row)
                if best[name] is not None:
                    best[name] = rate if row["lost"] == 0 else None
        best, rows = loss_free(sides, args.generator, best)
        result["service"] += rows["service"]
        result["plain"] += rows["plain"]
        result["service_loss_free"], result["plain_loss_free"] = best["service"], best["plain"]
        result["rss_load_mb"] = rss_mb(svc.proc.pid)
        result["kernel_dropped"] = udp_counts(svc.metrics).get("dropped", 0.0)
        time.sleep(1)
        took, status = svc.stop()
        result["sigterm_to_exit_ms"], result["exit_status"] = 1000 * took, status
    finally:
        if svc:
            svc.kill()
        if plain and plain.poll() is None:
            plain.terminate()
            plain.wait()
        shutil.rmtree(work, ignore_errors=True)
    text = json.dumps(result, indent=1)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text)
    print(text)


if __name__ == "__main__":
    main()
