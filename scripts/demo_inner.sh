#!/usr/bin/env bash
# The demo's body, run by scripts/demo.sh inside the sandbox. /tmp here is
# the demo's own folder.
set -euo pipefail
SP=$BUILD/shiftpost
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# The simulator and the store must not outlive the demo, whatever happens.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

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

step "local object store on loopback"
KEY=$(head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 32)
printf '%s' "$KEY" > /tmp/kob.key
chmod 600 /tmp/kob.key
python3 $ROOT/tools/kobstore/kobstore.py --port 0 --port-file /tmp/kob.port --data-dir /tmp/kob.data \
  --secret-id AKIDdemo --secret-key-file /tmp/kob.key --log /tmp/kob.log &
STORE=$!
while [ ! -s /tmp/kob.port ]; do sleep 0.05; done
PORT=$(cat /tmp/kob.port)
# Settings: a file for what is not secret, the environment for the key.
cat > /tmp/kob.yaml <<YAML
bucket_name: upgrade-logs-1250000000
region: north-1
secret_id: AKIDdemo
endpoint: http://127.0.0.1:$PORT
YAML
export SHIFTPOST_KOB_CONFIG=/tmp/kob.yaml SHIFTPOST_KOB_SECRET_KEY="$KEY"
echo "store on 127.0.0.1:$PORT, settings in /tmp/kob.yaml, key from the environment"

step "push-dir: zip the sample logs and the report, upload the archive"
$SP push-dir --dirpath="$LOGS;/tmp/leapp-upgrade.log;/tmp/does-not-exist" --uuid=demo-task

step "push-file-kob: upload files one by one (a directory and a missing path are skipped)"
head -c $((40 * 1024 * 1024)) /dev/urandom > /tmp/big-upgrade-dump.bin
$SP push-file-kob --filepath="$LOGS/leapp-report.json;$LOGS;/tmp/nope.log;/tmp/big-upgrade-dump.bin;" \
  --uuid=demo-task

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

step "what the object store holds"
curl -s http://127.0.0.1:$PORT/_admin/objects > /tmp/objects.json
curl -s http://127.0.0.1:$PORT/_admin/log > /tmp/requests.json
python3 - <<'PY'
import json
for o in json.load(open("/tmp/objects.json")):
    print(f'{o["key"]:<62} {o["size"]:>10} B  etag {o["etag"]}  crc64 {o["crc64"]}')
parts = sum(1 for r in json.load(open("/tmp/requests.json")) if "partNumber=" in (r.get("query") or ""))
print(f"part uploads seen by the store: {parts}")
PY

step "entries of the uploaded archive"
IP=$(cut -d, -f1 /usr/local/vardin/var/machine.ip 2>/dev/null || true)
KEYQ=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' \
  "/os-migration/upgrade-logs/demo-task/$IP/shiftpost.zip")
curl -s "http://127.0.0.1:$PORT/_admin/object?key=$KEYQ" -o /tmp/fetched.zip
unzip -l /tmp/fetched.zip
