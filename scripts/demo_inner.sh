#!/usr/bin/env bash
# The demo's body, run by scripts/demo.sh inside the sandbox. /tmp here is
# the demo's own folder.
set -euo pipefail
SP=$BUILD/shiftpost
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Sample logs like an upgrade leaves behind.
LOGS=/tmp/var-log-leapp
mkdir -p $LOGS/dnf
for i in $(seq 1 400); do
  echo "2026-12-16 10:$((i % 60)):00.$i INFO leapp.workflow.actor[$i]: processing actor step $i of 400"
done > $LOGS/leapp-preupgrade.log
printf '{"entries": [{"title": "kernel", "severity": "high"}]}\n' > $LOGS/leapp-report.json
head -c 300000 /dev/urandom | base64 > $LOGS/dnf/dnf.librepo.log

step "host-agent simulator"
$BUILD/agent-sim --ready-file /tmp/agent.ready --out /tmp/agent.jsonl --interval-ms 200 &
AGENT=$!
while [ ! -e /tmp/agent.ready ]; do sleep 0.05; done
echo "agent-sim running (pid $AGENT): semaphore and 10 MiB region in a private /dev/shm"

step "pipe-stdin: 400 lines piped, batches of 150"
$SP --log-row-size=150 pipe-stdin --stage=preupgrade --status=begin --uuid=demo-task \
  --logname=preupgrade < $LOGS/leapp-preupgrade.log

step "log-file: follow a file while its writer appends to it"
GROWING=/tmp/leapp-upgrade.log
: > $GROWING
( for i in 1 2 3 4 5; do echo "upgrade step $i done" >> $GROWING; sleep 0.5; done ) | \
  $SP log-file --filepath=$GROWING --stage=upgrade --status=running --uuid=demo-task

step "push-file: one report as one record"
$SP --execution=auto push-file --filepath=$LOGS/leapp-report.json --stage=precheck --uuid=demo-task

sleep 0.5
kill -TERM $AGENT
wait $AGENT || true

step "what the host agent received"
python3 - /tmp/agent.jsonl <<'PY'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    env = r["envelope"]
    for e in env["data"]:
        value = e.get("value") or ""
        lines = value.count("\n")
        first = value.split("\n", 1)[0][:60]
        print(f'record {r["record_len"]:6d} B  seq={e["seq"]:<3} name={e["name"]:<18} '
              f'lines={lines:<4} tags={len(e["tags"])} ip={env["ip"] or "-"}  first: {first}')
PY
