#!/usr/bin/env python3
# Room keys and tags for a fixed room ID, computed with Python's "cryptography"
# HKDF and the standard hmac module: a check of our labels and bucket rule that
# does not go through our own code.
import hmac, hashlib
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes

room = "abcdefghijklmnopqrstuvwxyz"
okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=b"kivora-room-salt", info=b"keys").derive(room.encode())
print("envelope key", okm[:32].hex())
print("tag key     ", okm[32:].hex())
for t in [0, 599, 600, 1700000000, 1700000399, 1700000400, -1]:
    print("tag at", t, hmac.new(okm[32:], str(t // 600).encode(), hashlib.sha256).hexdigest()[:32])
