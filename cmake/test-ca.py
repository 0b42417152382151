#!/usr/bin/env python3
"""The test certificate authority of the TLS tests.

  test-ca.py install DIR   make a fresh authority and the test server's certificates in DIR,
                           and make the authority trusted by the system
  test-ca.py remove DIR    take that authority out of the system's trust again

The authority's private key exists only in this process: it signs the server certificates and
is never written anywhere, so nobody can sign anything else with an authority the machine
trusts. DIR gets ca.crt and, for the server, four certificates with their keys:
  good       127.0.0.1 and localhost, signed by the authority, valid now
  self       the same names, but signed by its own key
  expired    signed by the authority, valid only until 30 days ago
  wronghost  signed by the authority, valid now, for wrong-host.kelvaro-test.invalid only

Trust (Debian): the authority goes to /usr/local/share/ca-certificates/ under a name made from
DIR, and update-ca-certificates rebuilds /etc/ssl/certs, which libcurl (OpenSSL) and Wine's
crypt32 read. Runs of several build trees at once are serialised by a lock file.
"""
import datetime
import fcntl
import hashlib
import ipaddress
import os
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

ANCHORS = "/usr/local/share/ca-certificates"
LOCK = "/run/lock/kelvaro-test-ca.lock"


def anchor_path(out_dir):
    tag = hashlib.sha256(os.path.realpath(out_dir).encode()).hexdigest()[:12]
    return os.path.join(ANCHORS, f"kelvaro-test-ca-{tag}.crt")


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Kelvaro tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def leaf(subject_key, issuer_name, issuer_key, cn, sans, not_before, not_after):
    b = (x509.CertificateBuilder()
         .subject_name(name(cn)).issuer_name(issuer_name)
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(not_before).not_valid_after(not_after)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.KeyUsage(digital_signature=True, key_encipherment=True, content_commitment=False,
                                      data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                      crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
         .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
         .add_extension(x509.SubjectAlternativeName(sans), critical=False))
    return b.sign(issuer_key, hashes.SHA256())


def write(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def refresh_trust():
    os.makedirs(os.path.dirname(LOCK), exist_ok=True)
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run(["/usr/sbin/update-ca-certificates"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def install(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    ca_key = new_key()
    ca_name = name("Kelvaro test authority " + now.strftime("%Y%m%d%H%M%S"))
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - day).not_valid_after(now + 7 * day)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, key_encipherment=False, content_commitment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    local = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
    plans = {
        "good": (ca_name, local, now - day, now + 7 * day),
        "self": (None, local, now - day, now + 7 * day),
        "expired": (ca_name, local, now - 60 * day, now - 30 * day),
        "wronghost": (ca_name, [x509.DNSName("wrong-host.kelvaro-test.invalid")], now - day, now + 7 * day),
    }
    for label, (issuer, sans, nb, na) in plans.items():
        key = new_key()
        cn = "localhost" if label != "wronghost" else "wrong-host.kelvaro-test.invalid"
        if issuer is None:
            cert = leaf(key, name(cn), key, cn, sans, nb, na)
        else:
            cert = leaf(key, ca_name, ca_key, cn, sans, nb, na)
        write(os.path.join(out_dir, label + ".key"), pem_key(key), 0o600)
        write(os.path.join(out_dir, label + ".crt"), pem_cert(cert))
    del ca_key
    write(os.path.join(out_dir, "ca.crt"), pem_cert(ca))
    os.makedirs(ANCHORS, exist_ok=True)
    write(anchor_path(out_dir), pem_cert(ca))
    refresh_trust()


def remove(out_dir):
    try:
        os.remove(anchor_path(out_dir))
    except FileNotFoundError:
        return
    refresh_trust()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("install", "remove"):
        sys.exit(__doc__)
    (install if sys.argv[1] == "install" else remove)(sys.argv[2])
