#!/usr/bin/env python3
# Reads a plan file "P" field by field (struct), decrypts an AES-256-CBC one
# with openssl enc, inflates it with zlib and prints the plan text.
# Arguments: the file and the password.
import hashlib, struct, subprocess, sys, zlib
data = open(sys.argv[1], 'rb').read()
version, cipher, compressor, salt, iterations, plain_len = struct.unpack_from('<BBBQii', data, 0)
assert version == 1 and compressor == 1, (version, compressor)
pos = 19
n, = struct.unpack_from('<i', data, pos); pos += 4
sealed_key = data[pos:pos + n]; pos += n
m, = struct.unpack_from('<i', data, pos); pos += 4
payload = data[pos:pos + m]
assert pos + m == len(data), 'nothing follows the envelope'
if cipher == 5:
    compressed = payload
elif cipher == 1:
    key = hashlib.pbkdf2_hmac('sha256', sys.argv[2].encode(), struct.pack('<Q', salt), iterations, 32)
    def aes(k, iv, blob):
        return subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', k.hex(), '-iv', iv.hex()],
                              input=blob, stdout=subprocess.PIPE, check=True).stdout
    session = aes(key, bytes(16), sealed_key)
    compressed = aes(session, payload[:16], payload[16:])
else:
    raise SystemExit('cipher %d' % cipher)
plain = zlib.decompress(compressed)
assert len(plain) == plain_len, (len(plain), plain_len)
sys.stdout.buffer.write(plain)
