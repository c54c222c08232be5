#!/usr/bin/env python3
# Computes the identity test fixture with an independent Ed25519 implementation
# (Python "cryptography"), so the C++ tests compare against values that our own
# code did not produce.
import base64, hashlib, struct
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization as s

def keypair(seed):
    k = Ed25519PrivateKey.from_private_bytes(seed)
    return k, k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)

def fingerprint(pub):
    b = base64.b32encode(hashlib.sha256(pub).digest()[:20]).decode().rstrip("=")
    return "-".join(b[i:i + 4] for i in range(0, len(b), 4))

b64 = lambda b: base64.b64encode(b).decode()
person, person_pub = keypair(bytes(range(0, 32)))
device, device_pub = keypair(bytes(range(32, 64)))
name, issued = "ders-pc", 1700000000
cert_sig = person.sign(device_pub + person_pub + name.encode() + struct.pack(">q", issued))
pid = fingerprint(person_pub)
to = "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH"
signable = ('{"v":1,"t":"offer","from":"%s","dev":"%s","cert":{"device_pub":"%s","person_pub":"%s",'
            '"name":"%s","issued_at":%d,"sig":"%s"},"to":"%s","room":"r1",'
            '"body":{"sdp":{"type":"offer","sdp":"v=0\\r\\n"},"token":"tok","name":"A\\u003cB"},"sig":null}') % (
    pid, b64(device_pub), b64(device_pub), b64(person_pub), name, issued, b64(cert_sig), to)
print("person id   ", pid)
print("cert sig    ", b64(cert_sig))
print("envelope sig", b64(device.sign(signable.encode())))
