# The other side of a SPAKE2 exchange for the live test, run by the system's python3 with
# Debian's python3-spake2: argv = side (A or B), password, identity A and identity B in hex.
# Prints its own message in hex, reads the peer's from stdin, prints the secret in hex or
# "refused <reason>".
import sys
from binascii import hexlify, unhexlify
from spake2 import SPAKE2_A, SPAKE2_B

side, password, id_a, id_b = sys.argv[1:5]
kind = SPAKE2_A if side == "A" else SPAKE2_B
me = kind(password.encode(), idA=unhexlify(id_a), idB=unhexlify(id_b))
print(hexlify(me.start()).decode(), flush=True)
peer = unhexlify(sys.stdin.readline().strip())
try:
    print(hexlify(me.finish(peer)).decode(), flush=True)
except Exception as error:
    print("refused", type(error).__name__, flush=True)
