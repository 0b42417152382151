#!/bin/sh
# Signs the update tests' programs: a test root, our test publisher, another publisher, and an
# impostor with our publisher's very name from a root of its own, each made afresh here (nothing
# secret is kept); then the signed, unsigned and tampered copies.
# Usage: sign_test_programs.sh OUT_DIR RUNNING_PROGRAM NEW_PROGRAM OLDER_PROGRAM UNVERSIONED_PROGRAM
set -eu
out=$1 old=$2 new=$3 older=$4 unversioned=$5
mkdir -p "$out"
cd "$out"
cat > ext.cnf <<'CNF'
[codesign]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
CNF
root() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
root root "/CN=Kelvaro Test Root"
root impostor_root "/CN=Impostor Test Root"
ours="/CN=Kelvaro Test Publisher/O=Kelvaro Test/C=CN"
for who in ours other impostor; do
  case $who in
    ours) subj=$ours ca=root ;;
    other) subj="/CN=Another Publisher/O=Someone Else/C=CN" ca=root ;;
    impostor) subj=$ours ca=impostor_root ;;
  esac
  openssl req -newkey rsa:2048 -nodes -keyout "$who.key" -out "$who.csr" -subj "$subj" 2>/dev/null
  openssl x509 -req -in "$who.csr" -CA "$ca.crt" -CAkey "$ca.key" -CAcreateserial -out "$who.crt" -days 3650 \
    -extfile ext.cnf -extensions codesign 2>/dev/null
done
sign() { rm -f "$3"; osslsigncode sign -certs "$1.crt" -key "$1.key" -in "$2" -out "$3" >/dev/null; }
sign ours "$old" running_ours.exe
cp "$old" running_unsigned.exe
sign ours "$new" update_ours.exe
sign other "$new" update_other.exe
sign impostor "$new" update_impostor.exe
sign ours "$older" update_older.exe
sign ours "$old" update_same.exe
sign ours "$unversioned" update_unversioned.exe
cp "$new" update_unsigned.exe
# One byte changed after signing: the digest no longer matches.
cp update_ours.exe update_tampered.exe
python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[2000] ^= 0xFF; open(p, "wb").write(b)' update_tampered.exe
rm -f ./*.key ./*.csr
