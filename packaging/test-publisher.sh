#!/usr/bin/env bash
# Makes a test publisher for the release tests in DIR (private to its user): a root
# (root.crt) and a code-signing certificate under it with its key as PKCS#12 (publisher.p12),
# locked with a random password (password). The same shape as the update tests' publisher.
# Usage: test-publisher.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
chmod 700 "$dir"
cd "$dir"
umask 077
printf '[cs]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n' >ext.cnf
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -days 30 -subj "/CN=Kelvaro Release Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout publisher.key -out publisher.csr \
  -subj "/CN=Kelvaro Release Test Publisher/O=Kelvaro Test/C=CN" 2>/dev/null
openssl x509 -req -in publisher.csr -CA root.crt -CAkey root.key -CAcreateserial -out publisher.crt -days 30 \
  -extfile ext.cnf -extensions cs 2>/dev/null
openssl rand -hex 12 | tr -d '\n' >password
openssl pkcs12 -export -inkey publisher.key -in publisher.crt -certfile root.crt -passout file:password -out publisher.p12
rm -f root.key publisher.key publisher.csr ext.cnf root.srl
