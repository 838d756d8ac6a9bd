#!/usr/bin/env bash
# Makes a throw-away self-signed certificate for the local object store:
#   make_cert.sh DIR [DNS-NAME...]
# writes DIR/cert.pem and DIR/key.pem, valid for two days for 127.0.0.1 to
# 127.0.0.4, ::1, localhost and any extra DNS names given (wildcards such as
# "*.kob.region.example.test" included). The certificate is its own CA:
# clients trust it by pointing their CA file at DIR/cert.pem.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [DNS-NAME...]" >&2
  exit 2
fi
dir=$1
shift
mkdir -p "$dir"
san="IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:::1,DNS:localhost"
for name in "$@"; do
  san="$san,DNS:$name"
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -days 2 -subj "/CN=kobstore test" \
  -addext "subjectAltName=$san" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
chmod 600 "$dir/key.pem"
